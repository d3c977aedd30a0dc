/*
 * Covers what the launcher keeps on disk: preferences, the installed version and the file that
 * names it, user defaults, the run's temporary folder, settings and shipped resources. Tests write
 * input into temporary folders, or point HOME and other environment variables at them, and then
 * read the result back through the launcher's own functions. Many of the rules are fallbacks in
 * which a missing, empty or unreadable file counts as no value and the next source decides.
 * Environment variables belong to the whole process, so the settings and resources overrides are
 * removed right after use.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <tinyxml2.h>
#include <unistd.h>

#include <csignal>

#include "app/HLocalization.h"
#include "app/Prefs.h"
#include "log/Log.h"
#include "platform/AtomicFile.h"
#include "platform/Folders.h"
#include "platform/Settings.h"
#include "platform/UserDefaultsStore.h"
#include "support/TestEnv.h"

namespace fs = std::filesystem;
using namespace qavra::launcher;
using qavra::test::readFile;
using qavra::test::ScopedHome;
using qavra::test::TempDir;
using qavra::test::writeFile;

namespace {

using Opt = std::optional<std::string>;

TEST(PrefsFile, ReadsTrimmedValuesAnywhereInTheDocument) {
    struct Case {
        const char* name;
        std::string xml;
        PrefsValues expected;
    };
    // A value counts only if something is left after trimming, and each one that counts replaces
    // the one before: "de" followed by a nested "it" gives "it", while "a.xml" followed by a blank
    // element stays "a.xml". A syntax error discards the whole document, even the elements that
    // were complete before it.
    std::vector<Case> cases = {
        {"all four",
         "<QAVRA><CONFIG><DL_VER_CUR>QavraBeta_ver_cur.xml</DL_VER_CUR><SERVER_URL>https://api.test</SERVER_URL>"
         "<LANGUAGE>fr</LANGUAGE><WEB_LAUNCHER_URL_OVERRIDE>https://login.test/x</WEB_LAUNCHER_URL_OVERRIDE>"
         "</CONFIG></QAVRA>",
         {"QavraBeta_ver_cur.xml", "https://api.test", "fr", "https://login.test/x"}},
        {"white space around values is trimmed",
         "<QAVRA><CONFIG>\n  <SERVER_URL>\n    https://api.test  \n  </SERVER_URL>\n</CONFIG></QAVRA>",
         {std::nullopt, "https://api.test", std::nullopt, std::nullopt}},
        // Read as-is, a line break would have become the server address.
        {"an empty element after a line break is absent",
         "<QAVRA><CONFIG>\n<SERVER_URL>\n</SERVER_URL><SERVER_URL/></CONFIG></QAVRA>",
         {}},
        {"an entity keeps the whole address",
         "<QAVRA><WEB_LAUNCHER_URL_OVERRIDE>https://l.test/?a=1&amp;b=2</WEB_LAUNCHER_URL_OVERRIDE></QAVRA>",
         {std::nullopt, std::nullopt, std::nullopt, "https://l.test/?a=1&b=2"}},
        {"nesting does not matter, the last element wins",
         "<X><LANGUAGE>de</LANGUAGE><Y><Z><LANGUAGE>it</LANGUAGE></Z></Y></X>",
         {std::nullopt, std::nullopt, "it", std::nullopt}},
        {"an empty later element does not clear an earlier value",
         "<QAVRA><DL_VER_CUR>a.xml</DL_VER_CUR><DL_VER_CUR> </DL_VER_CUR></QAVRA>",
         {"a.xml", std::nullopt, std::nullopt, std::nullopt}},
        {"names are case-sensitive", "<QAVRA><language>de</language></QAVRA>", {}},
        {"broken XML reads as nothing", "<QAVRA><LANGUAGE>de</LANGUAGE>", {}},
    };
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(dir / "prefs.xml", c.xml);
        PrefsValues v = ReadPrefsFile(dir / "prefs.xml");
        // Comparing field by field lets a failure show which value is off.
        EXPECT_EQ(v.dlVerCurOverride, c.expected.dlVerCurOverride);
        EXPECT_EQ(v.serverUrl, c.expected.serverUrl);
        EXPECT_EQ(v.language, c.expected.language);
        EXPECT_EQ(v.webLauncherURLOverrideFromPrefs, c.expected.webLauncherURLOverrideFromPrefs);
    }
    // A missing file gives the same result as an empty one: no value at all and no error.
    PrefsValues none = ReadPrefsFile(dir / "missing.xml");
    EXPECT_FALSE(none.serverUrl || none.language || none.dlVerCurOverride || none.webLauncherURLOverrideFromPrefs);
}

TEST(PrefsFile, ExistenceAndLogCopy) {
    ScopedHome home;
    Log_StartNewRunForTesting();
    fs::path prefs = GetPrefsFilePath();
    EXPECT_EQ(prefs, home.path() / "Documents/Qavra/prefs.xml");
    EXPECT_FALSE(DoesPrefsFileExist(prefs));
    // Called once without the file and once with it, so both kinds of log message are covered in a
    // single log.
    WritePrefsToLogFolder(prefs);
    // The lines end in CR LF and the last one has no line end. Each must become its own log entry
    // without the CR and with a line feed, otherwise the searches for "] <QAVRA>\n" and "]
    // </QAVRA>\n" would find nothing.
    writeFile(prefs, "<QAVRA>\r\n<CONFIG/>\r\n</QAVRA>");
    EXPECT_TRUE(DoesPrefsFileExist(prefs));
    WritePrefsToLogFolder(prefs);
    std::string log = readFile(home.path() / "Documents/Qavra/Logs/Launcher_log.txt");
    for (const char* line :
         {"] Launcher: Prefs file not found.\n", "] Launcher: prefs.xml file not found.\n",
          "] Launcher: Prefs file found.\n", "] Launcher: prefs.xml file found. Writing contents to Log file.\n",
          "] <QAVRA>\n", "] <CONFIG/>\n", "] </QAVRA>\n"})
        EXPECT_NE(log.find(line), std::string::npos) << line;
}

TEST(InstalledVersionFile, FirstQavraElementWins) {
    struct Case {
        const char* xml;
        Opt version, manifest;
    };
    // The reported version is the text of sversion, but only on an element that also has version.
    // First wins applies to each attribute separately: in the nested case the first element
    // supplies just "first.xml", so the version "2" comes from the second one.
    std::vector<Case> cases = {
        {"<Qavra version=\"1.2.3\" sversion=\"1.2.3 (beta)\" manifest=\"m.xml\"/>", "1.2.3 (beta)", "m.xml"},
        {"<Qavra version=\"1.2.3\" manifest=\"m.xml\"/>", std::nullopt, "m.xml"},
        {"<Qavra sversion=\"9\" manifest=\"m.xml\"/>", std::nullopt, "m.xml"},  // sversion needs version
        {"<qavra version=\"1\" sversion=\"1\" manifest=\"m\"/>", std::nullopt, std::nullopt},
        {"<R><Qavra manifest=\"first.xml\"/><Qavra version=\"2\" sversion=\"2\" manifest=\"second.xml\"/></R>", "2",
         "first.xml"},
        {"not xml", std::nullopt, std::nullopt},
    };
    TempDir dir;
    for (const Case& c : cases) {
        writeFile(dir / "v.xml", c.xml);
        InstalledVersionInfo info = ReadInstalledVersionFile(dir / "v.xml");
        EXPECT_EQ(info.qavraGameVersion, c.version) << c.xml;
        EXPECT_EQ(info.qavraManifest, c.manifest) << c.xml;
    }
}

TEST(VersionFileName, PrecedenceTable) {
    struct Case {
        const char* name;
        // An absent value means that the file is not written at all, which differs from a file
        // with an empty name in it.
        Opt nameFile;  // content written to Qavra_ver_cur_filename.txt (with its NUL)
        Opt prefs, remote;
        bool macExists, devExists;
        const char* expected;
    };
    // Each row takes away the source that won in the row before, so the table shows the whole
    // order step by step. With nothing installed the result is still the default name, not an
    // empty one.
    std::vector<Case> cases = {
        {"name file wins over everything", "QavraBeta_ver_cur.xml", "P.xml", "R.xml", true, true,
         "QavraBeta_ver_cur.xml"},
        {"prefs next", std::nullopt, "P.xml", "R.xml", true, true, "P.xml"},
        {"remote configuration next", std::nullopt, std::nullopt, "R.xml", true, true, "R.xml"},
        {"installed default", std::nullopt, std::nullopt, std::nullopt, true, true, "QavraMac_ver_cur.xml"},
        {"only the dev file", std::nullopt, std::nullopt, std::nullopt, false, true, "QavraDev_ver_cur.xml"},
        {"nothing installed", std::nullopt, std::nullopt, std::nullopt, false, false, "QavraMac_ver_cur.xml"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        // The lookup takes the install folder as a string, passed here with its closing slash.
        std::string install = dir.path().string() + "/";
        // Written by the launcher's own function, so the lookup is tested against the exact bytes
        // it will meet, the closing NUL included.
        if (c.nameFile) WriteFilenameForVerCur(*c.nameFile, dir / kVerCurFilenameFile);
        if (c.macExists) writeFile(dir / "QavraMac_ver_cur.xml", "<Qavra/>");
        if (c.devExists) writeFile(dir / "QavraDev_ver_cur.xml", "<Qavra/>");
        EXPECT_EQ(GetCurrentVerCurFilename(install, c.prefs, c.remote), c.expected);
    }
}

TEST(VersionFileName, NameFileBytesAndReadErrors) {
    ScopedHome home;
    Log_StartNewRunForTesting();
    TempDir dir;
    std::string install = dir.path().string() + "/";
    WriteFilenameForVerCur("QavraMac_ver_cur.xml", dir / kVerCurFilenameFile);
    // The name has 20 characters and the file 21 bytes, the last one a NUL. The length must be
    // given, because a string built from the literal alone would end before that NUL.
    EXPECT_EQ(readFile(dir / kVerCurFilenameFile), std::string("QavraMac_ver_cur.xml\0", 21));
    EXPECT_EQ(GetCurrentVerCurFromFilenameTxt(install), "QavraMac_ver_cur.xml");

    // Ten bytes, four of them NUL: one in front, one in the middle and two at the end, which
    // leaves the six characters of "Ab.xml".
    writeFile(dir / kVerCurFilenameFile, std::string("\0A\0b.xml\0\0", 10));
    EXPECT_EQ(GetCurrentVerCurFromFilenameTxt(install), "Ab.xml") << "every NUL is removed";

    // A name file that exists but cannot be read falls through to the next rules.
    fs::remove(dir / kVerCurFilenameFile);
    // A folder in place of the file exists but cannot be read as one. Unlike removed read
    // permission, this also fails when the tests run as root.
    fs::create_directory(dir / kVerCurFilenameFile);
    EXPECT_EQ(GetCurrentVerCurFromFilenameTxt(install), std::nullopt);
    EXPECT_EQ(GetCurrentVerCurFilename(install, Opt("P.xml"), std::nullopt), "P.xml");
    EXPECT_NE(readFile(home.path() / "Documents/Qavra/Logs/Launcher_log.txt").find("] Error reading file: "),
              std::string::npos);
}

// prefs.xml is rewritten by a child that is killed at random moments: whatever instant the
// kill lands, the file is the old or the new whole document, never cut or empty.
TEST(PrefsFile, SurvivesSigkillDuringWrites) {
    TempDir resources, dir;
    writeFile(resources / "messages_en.properties", "a=1\n");
    writeFile(resources / "messages_de.properties", "a=2\n");
    fs::path prefs = dir / "prefs.xml";
    // The filler brings the file to roughly 180,000 bytes, so that a write takes long enough for a
    // kill to land in the middle of one. Its last item, 3999, later shows whether the end of the
    // document survived.
    std::string filler;
    for (int i = 0; i < 4000; ++i) filler += "<ITEM n=\"" + std::to_string(i) + "\">padding padding padding</ITEM>\n";
    writeFile(prefs, "<QAVRA><CONFIG><SERVER_URL>https://keep.test</SERVER_URL><LANGUAGE>en</LANGUAGE></CONFIG>" +
                         filler + "</QAVRA>\n");
    for (int round = 0; round < 12; ++round) {
        // The child sends one byte through this pipe after its first finished write, so the parent
        // does not kill it while it is still starting up.
        int ready[2];
        ASSERT_EQ(pipe(ready), 0);
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        // The child never leaves this block: it writes until it is killed, or ends through _exit.
        // Returning would make it run the remaining tests a second time next to the parent.
        if (pid == 0) {
            close(ready[0]);
            HLocalization loc(resources.path());
            for (int i = 0;; ++i) {
                // Switching between the two languages gives each write different content from the
                // one before, so old and new documents can be told apart.
                loc.SetLanguage(i % 2 ? "de" : "en");
                loc.WriteLanguageToPrefs(prefs);
                if (i == 0) {
                    char c = 1;
                    if (write(ready[1], &c, 1) != 1) _exit(1);
                }
            }
        }
        // The parent has to give up its own write end. Otherwise a child that died early would
        // leave the read below waiting forever, where now it returns 0 and the check fails.
        close(ready[1]);
        char c;
        ASSERT_EQ(read(ready[0], &c, 1), 1);
        close(ready[0]);
        // The delay grows from 0 to 18.7 milliseconds over the twelve rounds, which spreads the
        // kills over different stages of a write.
        usleep(static_cast<useconds_t>(round * 1700));
        kill(pid, SIGKILL);
        int status = 0;
        waitpid(pid, &status, 0);
        // Shows that the child was still writing when the signal came and had not ended by itself.
        ASSERT_TRUE(WIFSIGNALED(status));

        tinyxml2::XMLDocument doc;
        ASSERT_EQ(doc.LoadFile(prefs.c_str()), tinyxml2::XML_SUCCESS) << "round " << round;
        PrefsValues v = ReadPrefsFile(prefs);
        // The address is never changed by the child, so losing it would mean that a rewrite
        // dropped content besides the language.
        EXPECT_EQ(v.serverUrl, Opt("https://keep.test"));
        ASSERT_TRUE(v.language);
        EXPECT_TRUE(*v.language == "en" || *v.language == "de") << *v.language;
        EXPECT_NE(readFile(prefs).find("<ITEM n=\"3999\">"), std::string::npos) << "round " << round;
    }
    // Temporary files of killed writers may stay behind, but never under the real name.
    for (auto& e : fs::directory_iterator(dir.path()))
        EXPECT_TRUE(e.path().filename() == "prefs.xml" || e.path().filename().string().rfind(".prefs.xml.", 0) == 0)
            << e.path();
}

TEST(AutoUpdateDefault, AbsentMeansOffAndToggleStores) {
    ScopedHome home;
    JsonFileUserDefaults defaults(GetUserDefaultsPath());
    EXPECT_EQ(GetUserDefaultsPath(), home.path() / ".config/Qavra/defaults.json");
    EXPECT_FALSE(ReadAutoUpdateDefault(defaults));
    // The menu text names what a click will do, not the present state: while updates are off it
    // offers to turn them on.
    EXPECT_STREQ(AutoUpdateMenuKey(false), "menumac.autoupdateon");
    // The toggle returns the new state, so from an absent value the first call gives true.
    EXPECT_TRUE(ToggleAutoUpdate(defaults));
    EXPECT_STREQ(AutoUpdateMenuKey(true), "menumac.autoupdateoff");

    // Another user of the store (the network library keeps MachineId there) is not disturbed.
    defaults.setString("MachineId", "abc");
    // A second object on the same path sees what the first one stored, and further down the first
    // sees the second's change. Neither may therefore answer from a copy it read earlier.
    JsonFileUserDefaults again(GetUserDefaultsPath());
    EXPECT_TRUE(ReadAutoUpdateDefault(again));
    EXPECT_EQ(again.getString("MachineId"), Opt("abc"));
    EXPECT_FALSE(ToggleAutoUpdate(again));
    EXPECT_FALSE(ReadAutoUpdateDefault(defaults));

    // Turned on once more, so that the false results below can only come from the broken file and
    // not from a stored false.
    ASSERT_TRUE(ToggleAutoUpdate(defaults));
    std::string objectsTooDeep;
    for (int i = 0; i < 1500; ++i) objectsTooDeep += "{\"bAutoUpdate\":";
    // Past the parser's nesting limit it throws instead of failing: still just a broken store.
    for (const std::string& broken : {std::string("{ not json"), std::string(1500, '['), objectsTooDeep}) {
        // Overwritten behind the back of an existing store object, which has to notice the damage
        // at its next read.
        writeFile(GetUserDefaultsPath(), broken);
        EXPECT_FALSE(ReadAutoUpdateDefault(defaults)) << "a broken store reads as empty: " << broken.substr(0, 20);
        EXPECT_EQ(defaults.getString("MachineId"), std::nullopt) << broken.substr(0, 20);
    }
}

TEST(TempFolder, PrivateRunFolderRemovedWithoutFollowingLinks) {
    ScopedHome home;
    TempDir outside;
    // Lies outside the run's folder and is reached only through the link made below; it tells
    // whether the cleanup followed that link.
    writeFile(outside / "precious.txt", "keep");
    TempFolder temp;
    auto folder = temp.GetTempFolder();
    ASSERT_TRUE(folder);
    EXPECT_EQ(folder->back(), '/');
    // The path ends in a slash, so the first parent_path removes just that slash and the second
    // removes the run folder's own name, leaving the cache folder.
    EXPECT_EQ(fs::path(*folder).parent_path().parent_path(), home.path() / ".cache/Qavra");
    struct stat st;
    ASSERT_EQ(stat(folder->c_str(), &st), 0);
    // Only the owner may enter the folder, whatever the process's umask would have allowed to
    // others.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(temp.GetTempFolder(), folder) << "created once per run";
    auto downloads = temp.GetUserDownloadFolder();
    EXPECT_EQ(downloads, *folder + "Downloads/");
    EXPECT_TRUE(fs::is_directory(*downloads));

    // The removal must delete the link itself. Descending into it would empty the folder it points
    // to.
    fs::create_directory_symlink(outside.path(), *downloads + "link");
    temp.CleanupTempFolder();
    EXPECT_FALSE(fs::exists(*folder));
    EXPECT_EQ(readFile(outside / "precious.txt"), "keep");
    auto next = temp.GetTempFolder();
    // After the cleanup the next request has to create a new folder; handing out the old path
    // would lead callers to one that no longer exists. The second cleanup removes this new one.
    EXPECT_NE(next, folder) << "a cleaned-up folder is forgotten";
    temp.CleanupTempFolder();
}

TEST(Folders, DerivedFromHomeAndXdg) {
    ScopedHome home;
    EXPECT_EQ(GetApplicationFolder(), (home.path() / ".local/share/Qavra/").string());
    EXPECT_EQ(GetUserDocQavraFolder(), (home.path() / "Documents/Qavra/").string());
    setenv("XDG_DATA_HOME", (home.path() / "data").c_str(), 1);
    // The XDG rules accept absolute paths only, so this value is passed over and the cache stays
    // below the home folder, while the absolute data folder above takes effect.
    setenv("XDG_CACHE_HOME", "relative/ignored", 1);
    EXPECT_EQ(GetApplicationFolder(), (home.path() / "data/Qavra/").string());
    EXPECT_EQ(GetCacheFolder(), home.path() / ".cache/Qavra");
}

TEST(Settings, ShippedDefaultsAndOverrideFile) {
    TempDir dir;
    // An override set in the environment of whoever runs the tests would otherwise replace the
    // shipped values checked here.
    unsetenv("QAVRA_LAUNCHER_SETTINGS");
    LauncherSettings shipped = LoadLauncherSettings();
    for (const std::string& url : {shipped.defaultServerUrl, shipped.updateRootUrl, shipped.slideshowUrl,
                                   shipped.supportSiteUrl, shipped.connectivityArticleUrl})
        EXPECT_EQ(url.rfind("https://", 0), 0u) << url;
    EXPECT_NE(shipped.defaultServerUrl.back(), '/');
    EXPECT_TRUE(shipped.crashDsn.empty()) << "no secret ships";
    EXPECT_TRUE(shipped.appsToStopBeforeLaunch.empty());
    EXPECT_FALSE(shipped.allowHttp) << "production is https only";
    EXPECT_NE(shipped.connectivityArticleUrl.find("/en_us/check-your-internet-connection-error-SJtFv63fr"),
              std::string::npos);

    // Apart from plain values this holds an unknown key, which is ignored, and an empty program
    // name, which is dropped from the list, so only "helper" remains.
    writeFile(dir / "dev.json",
              R"({"default_server_url": "http://127.0.0.1:8080", "crash_dsn": "http://k@127.0.0.1:9/1",
                                    "apps_to_stop_before_launch": ["helper", ""], "allow_http": true, "unknown": 1})");
    setenv("QAVRA_LAUNCHER_SETTINGS", (dir / "dev.json").c_str(), 1);
    LauncherSettings dev = LoadLauncherSettings();
    // Removed straight after loading, so the override does not reach later loads in the same
    // process.
    unsetenv("QAVRA_LAUNCHER_SETTINGS");
    EXPECT_EQ(dev.defaultServerUrl, "http://127.0.0.1:8080");
    EXPECT_EQ(dev.crashDsn, "http://k@127.0.0.1:9/1");
    EXPECT_EQ(dev.appsToStopBeforeLaunch, std::vector<std::string>{"helper"});
    EXPECT_TRUE(dev.allowHttp);
    EXPECT_EQ(dev.updateRootUrl, shipped.updateRootUrl) << "keys the override lacks keep the shipped value";

    std::string objectsTooDeep;
    for (int i = 0; i < 1500; ++i) objectsTooDeep += "{\"default_server_url\":";
    // Past the parser's nesting limit it throws instead of failing; such a file is as unreadable as any other.
    for (const std::string& bad : {std::string("[1,2]"), std::string("{\"default_server_url\": "),
                                   std::string(1500, '['), std::string(1500, '[') + std::string(1500, ']'),
                                   objectsTooDeep}) {
        // Starts from the shipped values, so any field the failed merge had already touched would
        // show. The same file is then tried through the environment variable, where loading must
        // fall back to the shipped settings.
        LauncherSettings untouched = shipped;
        writeFile(dir / "bad.json", bad);
        EXPECT_FALSE(MergeLauncherSettingsFile(dir / "bad.json", untouched)) << bad.substr(0, 30);
        EXPECT_EQ(untouched.defaultServerUrl, shipped.defaultServerUrl) << bad.substr(0, 30);
        setenv("QAVRA_LAUNCHER_SETTINGS", (dir / "bad.json").c_str(), 1);
        EXPECT_EQ(LoadLauncherSettings().defaultServerUrl, shipped.defaultServerUrl) << bad.substr(0, 30);
        unsetenv("QAVRA_LAUNCHER_SETTINGS");
    }
}

TEST(Resources, DefaultFilesHaveTheirFormats) {
    fs::path res = GetResourcesFolder();
    ASSERT_FALSE(res.empty());
    tinyxml2::XMLDocument ver, launcher, manifest;
    ASSERT_EQ(ver.LoadFile((res / "QavraMac_ver_cur.xml").c_str()), tinyxml2::XML_SUCCESS);
    auto* root = ver.FirstChildElement("Qavra");
    ASSERT_TRUE(root);
    int a, b, c;
    // A result of 3 means that all three parts of the version were read as numbers.
    EXPECT_EQ(sscanf(root->Attribute("version"), "%d.%d.%d", &a, &b, &c), 3);
    EXPECT_STREQ(root->Attribute("manifest"), "QavraMac_0.0.0_manifest.xml");

    ASSERT_EQ(launcher.LoadFile((res / "LauncherMac_ver_cur.xml").c_str()), tinyxml2::XML_SUCCESS);
    EXPECT_STREQ(launcher.FirstChildElement()->Attribute("version"), "1.2.0");
    EXPECT_TRUE(launcher.FirstChildElement()->Attribute("URL"));

    ASSERT_EQ(manifest.LoadFile((res / "QavraMac_0.0.0_manifest.xml").c_str()), tinyxml2::XML_SUCCESS);
    const tinyxml2::XMLNode* list = manifest.FirstChildElement()->FirstChild();
    ASSERT_TRUE(list && list->ToElement()) << "the file list is the root's first node";
    EXPECT_EQ(list->FirstChild(), nullptr) << "a fresh installation lists no files";

    EXPECT_NE(readFile(res / "data/cacert.pem").find("-----BEGIN CERTIFICATE-----"), std::string::npos);
    struct stat st;
    ASSERT_EQ(stat((res / "QavraMacCrashHandler").c_str(), &st), 0);
    // The crash handler is a program, so the execute bit of its owner has to survive being copied
    // into the resources folder.
    EXPECT_TRUE(st.st_mode & S_IXUSR);
    EXPECT_EQ(GetResourcePath("messages_en", "properties"), res / "messages_en.properties");
    EXPECT_EQ(GetResourcePath("missing", "xml"), fs::path());
    // A name that climbs out of the resources folder gives an empty path, the same answer as a
    // file that is not there.
    EXPECT_EQ(GetResourcePath("../settings", "json"), fs::path());

    TempDir other;
    writeFile(other / "settings.json", "{}");
    // The variable replaces the whole resources folder and is looked up on each call: the path
    // changes as soon as it is set and returns to the former one once it is removed.
    setenv("QAVRA_LAUNCHER_RESOURCES", other.path().c_str(), 1);
    EXPECT_EQ(GetResourcePath("settings", "json"), other / "settings.json");
    unsetenv("QAVRA_LAUNCHER_RESOURCES");
    EXPECT_EQ(GetResourcesFolder(), res);
}

TEST(AtomicFile, ReplacesWholeOrNothing) {
    TempDir dir;
    writeFile(dir / "f", "old");
    EXPECT_TRUE(WriteFileAtomically(dir / "f", "new"));
    EXPECT_EQ(readFile(dir / "f"), "new");
    // The folder of the target must already exist. The write does not create it and reports the
    // failure through its result.
    EXPECT_FALSE(WriteFileAtomically(dir / "missing-dir/f", "x"));
}

}  // namespace
