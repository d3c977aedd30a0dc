// The real browser opener against a recording handler registered for http and https in a private
// home, so no browser is started and nothing leaves the machine.
#include <gtest/gtest.h>

#include <thread>

#include "gtk/GioBrowser.h"
#include "support/TestEnv.h"

using qavra::test::readFile;
using qavra::test::ScopedHome;
using qavra::test::writeFile;

namespace {

TEST(GioBrowser, OpensOnlyHttpAndHttpsWithTheDefaultHandler) {
    ScopedHome home;  // before any GLib call: GLib caches the XDG folders on first use
    auto out = home.path() / "opened.txt";
    writeFile(home.path() / ".local/share/applications/qavra-recorder.desktop",
              "[Desktop Entry]\nType=Application\nName=Recorder\nExec=/bin/sh -c 'printf \"%%s\\\\n\" \"$1\" >> " +
                  out.string() +
                  "' sh %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;x-scheme-handler/file;\n");
    writeFile(home.path() / ".config/mimeapps.list",
              "[Default Applications]\nx-scheme-handler/http=qavra-recorder.desktop\n"
              "x-scheme-handler/https=qavra-recorder.desktop\nx-scheme-handler/file=qavra-recorder.desktop\n");

    qavra::launcher::GioBrowser browser;
    EXPECT_FALSE(browser.openUrl("file:///etc/passwd"));
    EXPECT_FALSE(browser.openUrl("https://a.test/x y"));
    ASSERT_TRUE(browser.openUrl("https://support.test/en_us/article?x=1"));
    for (int i = 0; i < 2000 && readFile(out).empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(readFile(out), "https://support.test/en_us/article?x=1\n") << "only the https address was handed over";
}

}  // namespace
