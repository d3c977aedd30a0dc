// Remote configuration on the scripted platform with a scripted experimentation service: the
// values taken, refused and reset, the attributes describing the host, the crash-report identity,
// and the graphics list read from a fake device tree.
#include <gtest/gtest.h>

#include <deque>

#include "app/AppDelegate.h"
#include "app/GraphicsInfo.h"
#include "app/LauncherCrashReporting.h"
#include "log/Log.h"
#include "login/LoginTestSupport.h"
#include "platform/Folders.h"
#include "platform/ScriptedPlatform.h"
#include "support/TestEnv.h"

namespace fs = std::filesystem;
using namespace qavra::launcher;
using qavra::test::CrashReportsText;
using qavra::test::LauncherLogText;
using qavra::test::NullView;
using qavra::test::ScopedHome;
using qavra::test::TempDir;
using qavra::test::writeFile;

namespace {

// A PCI device folder of the fake tree; an empty text leaves that file out.
void pciDevice(const fs::path& root, const std::string& address, const std::string& pciClass,
               const std::string& vendor, const std::string& device) {
    // The parts after the root stay relative on purpose: joining a path that starts with a slash
    // would replace the temporary root and point the fixture at the real device tree.
    const fs::path dir = root / "sys/bus/pci/devices" / address;
    fs::create_directories(dir);
    // The values end in a newline, so the reader has to strip it before it compares or prints
    // them.
    if (!pciClass.empty()) writeFile(dir / "class", pciClass + "\n");
    if (!vendor.empty()) writeFile(dir / "vendor", vendor + "\n");
    if (!device.empty()) writeFile(dir / "device", device + "\n");
}

// Two graphics devices (one named by the id list), a network card and a device without a class.
void graphicsFixture(const fs::path& root) {
    // The devices are created out of address order, 01:00.0 before 00:02.0, so the sorted list the
    // test expects cannot come from creation order.
    pciDevice(root, "0000:01:00.0", "0x030200", "0x10de", "0x1c82");
    pciDevice(root, "0000:00:02.0", "0x030000", "0x8086", "0x5912");
    pciDevice(root, "0000:00:03.0", "0x020000", "0x8086", "0x15b8");
    pciDevice(root, "0000:00:04.0", "", "0x8086", "0x0000");
    // In the id list a vendor starts at column zero, its devices are indented by one tab and
    // subsystem lines by two. The 8086 block lists 15b8 before 5912, so the lookup must match the
    // id and not take the first device. Vendor 10de has no device line at all, which leaves its
    // card with a vendor name and a bare id.
    writeFile(root / "usr/share/misc/pci.ids",
              "# ids\n8086  Intel Corporation\n\t15b8  Ethernet Connection\n\t5912  HD Graphics 630\n"
              "\t\t1028 07a1  subsystem line\n10de  NVIDIA Corporation\n");
}

// The deviceid is the hexadecimal device file printed in decimal: 0x5912 becomes 22802 and 0x1c82
// becomes 7298. The network card (class 0x020000) and the device without a class must not appear,
// although both have a vendor and a device file.
TEST(GraphicsInfo, DisplayDevicesInAddressOrderNamedByTheIdListOrByTheirIds) {
    TempDir root;
    graphicsFixture(root.path());
    EXPECT_EQ(GetGraphicsInfo(root.path()),
              (std::vector<std::string>{"model:Intel Corporation HD Graphics 630 deviceid:22802",
                                        "model:NVIDIA Corporation 1c82 deviceid:7298"}));
    // With the id list gone, both cards fall back to "PCI vendor:device". The added device has no
    // device file, so its id reads as zero and prints as 0000 and deviceid:0 instead of dropping
    // the card from the list.
    fs::remove(root / "usr/share/misc/pci.ids");
    pciDevice(root.path(), "0000:02:00.0", "0x038000", "0x1234", "");
    EXPECT_EQ(GetGraphicsInfo(root.path()),
              (std::vector<std::string>{"model:PCI 8086:5912 deviceid:22802", "model:PCI 10de:1c82 deviceid:7298",
                                        "model:PCI 1234:0000 deviceid:0"}));
    // A root without a device folder gives an empty list rather than an exception.
    TempDir empty;
    EXPECT_TRUE(GetGraphicsInfo(empty.path()).empty());
}

// Answers with the first button at once, so a message box raised by the delegate cannot block a
// test.
class NoMessages : public MessagePresenter {
public:
    int show(const MessageBoxRequest&) override { return kAlertFirstButtonReturn; }
};

// The experimentation service as the delegate sees it: scripted answers, recorded questions.
class ScriptedRemoteConfig : public RemoteConfigSource {
public:
    // An empty optional means the service leaves that output argument untouched, which differs
    // from answering with an empty string. With answered set to false the whole request fails,
    // whatever the other fields hold.
    struct Config {
        bool answered = true;
        std::optional<std::string> exeName, exeNameSilicon, commands;
    };
    bool InitNoLogin(const std::string& server, const std::string& install) override {
        // The attempt is recorded before the result is decided, so failed initialisations count
        // too; the retry test relies on this to see two.
        inits.push_back({server, install});
        return initSucceeds;
    }
    std::string GetWEXVersion() override { return "9.8.7"; }
    std::string GetMachineID() override { return "0f1e2d3c-machine"; }
    bool GetVerCur(std::string& verCur, const Attributes& attributes) override {
        // Both questions append to the same list, answered or not, so one complete check adds two
        // entries: the version file question and the configuration question.
        asked.push_back(attributes);
        if (!verCurAnswer) return false;
        verCur = *verCurAnswer;
        return true;
    }
    bool GetConfig(std::string& exeName, std::string& exeNameSilicon, std::string& commands,
                   const Attributes& attributes) override {
        asked.push_back(attributes);
        if (!config.answered) return false;
        // Only the scripted values are written. What the caller passed in shows through for the
        // rest, so a stale value would survive here unless the delegate had cleared it first.
        if (config.exeName) exeName = *config.exeName;
        if (config.exeNameSilicon) exeNameSilicon = *config.exeNameSilicon;
        if (config.commands) commands = *config.commands;
        return true;
    }
    bool initSucceeds = true;
    std::optional<std::string> verCurAnswer;
    Config config;
    std::vector<std::pair<std::string, std::string>> inits;
    std::vector<Attributes> asked;
};

// Replaces the two steps that reach outside the delegate. Asking for the login information fills
// in fixed local addresses and counts the call; showing a page only records its address. A test
// that sets the server address beforehand should therefore see a count of zero.
struct RemoteDelegate : AppDelegate {
    using AppDelegate::AppDelegate;
    bool SetLoginURL() override {
        ++loginUrlRequests;
        QAVRA_SERVER_URL = "http://127.0.0.1:1";
        QAVRA_LOGIN_URL = "http://127.0.0.1:2/login";
        return true;
    }
    void SetWebAddress(const std::string& url) override { shown.push_back(url); }
    int loginUrlRequests = 0;
    std::vector<std::string> shown;
};

class RemoteConfigTest : public ::testing::Test {
protected:
    RemoteConfigTest() {
        Log_StartNewRunForTesting();
        StartSentry(settings);
        // The reporter is process-wide: start each test from an identity that is not the service's.
        SetSentryMachineId("none");
        app = std::make_unique<RemoteDelegate>(AppPlatform{main, view, messages, browser, power, spawner, defaults,
                                                           settings, [](int) {}, [](std::chrono::seconds) {},
                                                           [] { return true; }});
        // The delegate holds a plain pointer to the fixture's service, so a test can change the
        // script between checks, or clear the pointer to run without a service.
        app->remoteConfig = &remote;
        graphicsFixture(host.path());
        writeFile(host / "etc/os-release", "PRETTY_NAME=\"Test OS 1\"\nVERSION_ID=\"1\"\n");
        writeFile(host / "proc/cpuinfo", "model name\t: Intel(R) Core(TM) i7-8700B CPU @ 3.20GHz\n");
        writeFile(host / "sys/class/dmi/id/product_name", "Test Board\n");
        // Host facts are read below the fake root and the machine name is fixed, so the expected
        // attributes do not depend on the computer running the tests.
        app->hostSources.root = host.path();
        app->hostSources.useHost = false;
        app->hostSources.machine = "x86_64";
    }
    // Runs before the members are destroyed, so the reporter is closed while the settings it was
    // started with still exist.
    ~RemoteConfigTest() override { CloseSentry(); }
    // The machine id lands in the reports of events captured after the first initialisation.
    bool machineIdInCrashReports() {
        SentryMessage("probe", std::string("probe"));
        return CrashReportsText().find("0f1e2d3c-machine") != std::string::npos;
    }

    // Declared before the defaults, whose initialiser asks for the user defaults path, so the
    // test's home is in place by then.
    ScopedHome home;
    TempDir host;
    LauncherSettings settings;
    ScriptedMainThread main;
    NullView view;
    NoMessages messages;
    RecordingBrowser browser;
    ScriptedPowerInhibitor power;
    ScriptedProcessSpawner spawner;
    JsonFileUserDefaults defaults{GetUserDefaultsPath()};
    ScriptedRemoteConfig remote;
    // Declared last and so destroyed first, while the fakes handed to it are still alive.
    std::unique_ptr<RemoteDelegate> app;
};

TEST_F(RemoteConfigTest, FirstCheckInitialisesOnceTakesEveryValueAndDescribesTheHost) {
    remote.verCurAnswer = "QavraMac_1.0.1_ver_cur.xml";
    // The fields are answered, Intel name, Silicon name and commands, in that order.
    remote.config = {true, "Game", "GameSilicon", "--a --b"};
    app->CheckExperimentation();
    EXPECT_EQ(app->loginUrlRequests, 1) << "no server address yet: the login information comes first";
    EXPECT_EQ(app->shown, (std::vector<std::string>{"http://127.0.0.1:2/login"}));
    // The recorded server address is the one SetLoginURL filled in, which shows that the login
    // step ran before initialisation and not after it.
    ASSERT_EQ(remote.inits.size(), 1u);
    EXPECT_EQ(remote.inits[0].first, "http://127.0.0.1:1");
    EXPECT_EQ(remote.inits[0].second, GetApplicationFolder());
    EXPECT_TRUE(app->bHasInitExperimentation);
    EXPECT_EQ(app->dlVerCurExperimentation, "QavraMac_1.0.1_ver_cur.xml");
    EXPECT_EQ(app->configExeName, "Game");
    EXPECT_EQ(app->configExeNameSilicon, "GameSilicon");
    EXPECT_EQ(app->configCommands, "--a --b");
    const std::string log = LauncherLogText();
    EXPECT_NE(log.find("[Info] WEX: 9.8.7"), std::string::npos) << log;
    EXPECT_NE(log.find("[Info] Machine ID: 0f1e2d3c-machine"), std::string::npos) << log;
    EXPECT_TRUE(machineIdInCrashReports());

    ASSERT_EQ(remote.asked.size(), 2u);
    EXPECT_EQ(remote.asked[0], remote.asked[1]) << "both questions carry the same attributes";
    // The processor name is shortened: "Intel(R) Core(TM) i7-8700B CPU @ 3.20GHz" is reported as
    // "Intel Core i7". The graphics devices are joined into one value with a comma and a space.
    EXPECT_EQ(remote.asked[0], (RemoteConfigSource::Attributes{
                                   {"QAVRA_LAUNCHER_OSX_OS_NAME", "Test OS 1"},
                                   {"QAVRA_LAUNCHER_OSX_PROCESSOR_NAME", "Intel Core i7"},
                                   {"QAVRA_LAUNCHER_OSX_MODEL_ID", "Test Board"},
                                   {"QAVRA_LAUNCHER_OSX_GPU", "model:Intel Corporation HD Graphics 630 deviceid:22802, "
                                                              "model:NVIDIA Corporation 1c82 deviceid:7298"},
                                   {"QAVRA_LAUNCHER_OSX_ARCH", "x86_64"}}));

    // Later checks ask again without initialising again.
    app->CheckExperimentation();
    // Two checks with two questions each make four entries, while the initialisation and login
    // counts stay at one.
    EXPECT_EQ(remote.inits.size(), 1u);
    EXPECT_EQ(remote.asked.size(), 4u);
    EXPECT_EQ(app->loginUrlRequests, 1);
}

TEST_F(RemoteConfigTest, FailedInitialisationChangesNothingAndIsTriedAgain) {
    // Setting the address here skips the login step, so the only thing that can fail is the
    // initialisation.
    app->QAVRA_SERVER_URL = "http://127.0.0.1:1";
    app->configCommands = "--old";
    remote.initSucceeds = false;
    remote.verCurAnswer = "QavraMac_1.0.1_ver_cur.xml";
    // The capture has to be closed by GetCapturedStderr before another can start, so it wraps just
    // the one failing check.
    testing::internal::CaptureStderr();
    app->CheckExperimentation();
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Error: could not initialize experimentation client"),
              std::string::npos);
    EXPECT_FALSE(app->bHasInitExperimentation);
    EXPECT_TRUE(remote.asked.empty());
    // The old arguments survive because the configuration is reset only once the service is
    // initialised. The version file likewise still holds no value, although the script had one
    // ready.
    EXPECT_EQ(app->configCommands, "--old");
    EXPECT_FALSE(app->dlVerCurExperimentation);
    EXPECT_FALSE(machineIdInCrashReports());
    EXPECT_EQ(app->loginUrlRequests, 0);

    remote.initSucceeds = true;
    app->CheckExperimentation();
    // The first failure left the flag unset, so the second check initialises again: one failed
    // attempt plus one successful one.
    EXPECT_EQ(remote.inits.size(), 2u);
    EXPECT_EQ(app->dlVerCurExperimentation, "QavraMac_1.0.1_ver_cur.xml");
}

TEST_F(RemoteConfigTest, ConfigurationIsResetEachTimeAndTheVersionFileOnlyReplaced) {
    app->QAVRA_SERVER_URL = "http://127.0.0.1:1";
    remote.verCurAnswer = "QavraMac_1.0.1_ver_cur.xml";
    remote.config = {true, "Game", "GameSilicon", "--a"};
    app->CheckExperimentation();

    // Only the Intel name now, and the roll-out says nothing.
    remote.verCurAnswer.reset();
    remote.config = {true, "Game2", std::nullopt, std::nullopt};
    app->CheckExperimentation();
    EXPECT_EQ(app->dlVerCurExperimentation, "QavraMac_1.0.1_ver_cur.xml");
    EXPECT_EQ(app->GetQavraAppFilename(), "Game2");
    // The first check had set "GameSilicon". This answer leaves the name out, so it is cleared and
    // the getter returns its built-in default; the arguments "--a" vanish in the same way. The
    // version file differs, as no answer keeps the earlier one.
    EXPECT_EQ(app->GetQavraAppSiliconFilename(), "QavraAppSilicon");
    EXPECT_EQ(app->configCommands, "");

    // A failed configuration request: the defaults and no extra arguments.
    remote.config = {false, "Ignored", "Ignored", "--ignored"};
    app->CheckExperimentation();
    // "Game2" from the previous check does not survive a failed request either.
    EXPECT_EQ(app->GetQavraAppFilename(), "QavraApp");
    EXPECT_EQ(app->configCommands, "");
}

TEST_F(RemoteConfigTest, NamesThatWouldLeaveTheInstallFolderAreRefused) {
    app->QAVRA_SERVER_URL = "http://127.0.0.1:1";
    remote.verCurAnswer = "QavraMac_1.0.1_ver_cur.xml";
    // Stores an acceptable version file first, so the loop can tell a refused name, which keeps
    // this one, from a name that was accepted or cleared.
    app->CheckExperimentation();
    // The cases are a leading parent step, an absolute path, parent steps in the middle, a
    // single-dot step and a backslash. "a/./b" would stay inside the folder but is refused as
    // well, so the rule looks at the parts of the name and not at where the path ends up.
    for (const char* bad : {"../QavraMac_ver_cur.xml", "/etc/passwd", "data/../../x", "a/./b", "..\\evil"}) {
        SCOPED_TRACE(bad);
        remote.verCurAnswer = bad;
        remote.config = {true, bad, bad, std::nullopt};
        app->CheckExperimentation();
        EXPECT_EQ(app->dlVerCurExperimentation, "QavraMac_1.0.1_ver_cur.xml");
        // A refused program name ends up empty, so the default name is used, unlike the version
        // file, which keeps its last accepted value.
        EXPECT_EQ(app->configExeName, "");
        EXPECT_EQ(app->configExeNameSilicon, "");
        EXPECT_EQ(app->GetQavraAppFilename(), "QavraApp");
    }
    EXPECT_NE(LauncherLogText().find("Launcher: Refusing remote VerCur ../QavraMac_ver_cur.xml"), std::string::npos);
    // A sub-folder inside the install folder is fine.
    remote.verCurAnswer = "rollout/QavraMac_ver_cur.xml";
    remote.config = {true, "bin/Game", std::nullopt, std::nullopt};
    app->CheckExperimentation();
    EXPECT_EQ(app->dlVerCurExperimentation, "rollout/QavraMac_ver_cur.xml");
    EXPECT_EQ(app->GetQavraAppFilename(), "bin/Game");
}

TEST_F(RemoteConfigTest, APreferenceVersionFileKeepsRemoteConfigurationOut) {
    app->QAVRA_SERVER_URL = "http://127.0.0.1:1";
    app->dlVerCurOverride = "QavraDev_ver_cur.xml";
    // The script holds values that would change the program name if the service were asked, so the
    // default name below proves that it was not.
    remote.config = {true, "Game", std::nullopt, "--a"};
    app->SetVerCurOverride();
    EXPECT_TRUE(remote.inits.empty());
    EXPECT_TRUE(remote.asked.empty());
    EXPECT_EQ(app->GetQavraAppFilename(), "QavraApp");
    EXPECT_FALSE(machineIdInCrashReports());
    EXPECT_NE(LauncherLogText().find("Launcher: Using Pref VerCur QavraDev_ver_cur.xml"), std::string::npos);
}

TEST_F(RemoteConfigTest, WithoutAServiceNothingIsAsked) {
    // The server address is still empty here, yet no login information is requested: the missing
    // service ends the check before that step.
    app->remoteConfig = nullptr;
    app->CheckExperimentation();
    EXPECT_EQ(app->loginUrlRequests, 0);
    EXPECT_FALSE(app->bHasInitExperimentation);
}

}  // namespace
