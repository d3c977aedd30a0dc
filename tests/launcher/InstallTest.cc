// `cmake --install` lays the launcher out as a desktop finds it: the program, its resources, its
// desktop entry and the icon that entry names, which the window then loads from the installed
// resources.
#include <glib.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "gtk/LauncherIcon.h"
#include "support/TestEnv.h"

namespace fs = std::filesystem;
using namespace qavra::launcher;
using qavra::test::runCommand;
using qavra::test::TempDir;

namespace {

TEST(LauncherInstall, DesktopEntryNamesTheInstalledProgramAndIcon) {
    TempDir prefix;
    ASSERT_EQ(
        runCommand({CMAKE_COMMAND, "--install", qavra::test::binaryDir().string(), "--prefix", prefix.path().string()})
            .exitCode,
        0);
    const fs::path share = prefix / "share";
    EXPECT_TRUE(fs::exists(share / "qavra-launcher" / "fonts" / "fonts.conf"));

    GKeyFile* entry = g_key_file_new();
    const fs::path desktop = share / "applications" / "com.qavra.launcher.desktop";
    ASSERT_TRUE(g_key_file_load_from_file(entry, desktop.c_str(), G_KEY_FILE_NONE, nullptr)) << desktop;
    auto value = [&](const char* key) {
        gchar* v = g_key_file_get_string(entry, G_KEY_FILE_DESKTOP_GROUP, key, nullptr);
        std::string out = v ? v : "";
        g_free(v);
        return out;
    };
    EXPECT_EQ(value(G_KEY_FILE_DESKTOP_KEY_TYPE), "Application");
    EXPECT_EQ(value(G_KEY_FILE_DESKTOP_KEY_NAME), "Qavra");
    EXPECT_EQ(value(G_KEY_FILE_DESKTOP_KEY_TERMINAL), "false");
    EXPECT_NE(value(G_KEY_FILE_DESKTOP_KEY_CATEGORIES).find("Game;"), std::string::npos);
    // The program the entry starts is the installed one, found on the prefix's bin folder.
    const fs::path program = prefix / "bin" / value(G_KEY_FILE_DESKTOP_KEY_EXEC);
    EXPECT_EQ(::access(program.c_str(), X_OK), 0) << program;
    // The window's class ties the running window to its entry.
    EXPECT_EQ(value(G_KEY_FILE_DESKTOP_KEY_STARTUP_WM_CLASS), "QavraLauncher");
    const std::string icon = value(G_KEY_FILE_DESKTOP_KEY_ICON);
    g_key_file_free(entry);
    ASSERT_FALSE(icon.empty());
    EXPECT_TRUE(fs::exists(share / "icons/hicolor/scalable/apps" / (icon + ".svg")));
    for (int size : {16, 32, 48, 64, 128, 256}) {
        const std::string dir = std::to_string(size) + "x" + std::to_string(size);
        EXPECT_TRUE(fs::exists(share / "icons/hicolor" / dir / "apps" / (icon + ".png"))) << dir;
    }

    // The installed resources lead to the installed icon, largest first.
    const auto icons = LoadLauncherIcons(share / "qavra-launcher");
    std::vector<int> widths;
    for (GdkPixbuf* p : icons) {
        widths.push_back(gdk_pixbuf_get_width(p));
        EXPECT_EQ(gdk_pixbuf_get_height(p), gdk_pixbuf_get_width(p));
        g_object_unref(p);
    }
    EXPECT_EQ(widths, (std::vector<int>{256, 128, 64, 48, 32, 16}));
}

}  // namespace
