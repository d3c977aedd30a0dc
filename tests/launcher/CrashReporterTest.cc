#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "app/LauncherConstants.h"
#include "app/LauncherCrashReporting.h"
#include "crash/CrashReporter.h"
#include "log/Log.h"
#include "platform/Folders.h"
#include "platform/Settings.h"
#include "support/JsonText.h"
#include "support/PeerProcess.h"
#include "support/TestEnv.h"

namespace fs = std::filesystem;
using namespace qavra::launcher;
using qavra::crash::CrashReporter;
using qavra::test::parseJsonText;
using qavra::test::readFile;
using qavra::test::ScopedHome;
using qavra::test::TempDir;
using qavra::test::writeFile;

namespace {

// Polls for an outcome that another process or thread produces; the bound only keeps a broken
// build from hanging, it is not a speed requirement.
bool eventually(const std::function<bool()>& done) {
    for (int i = 0; i < 3000; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
}

// The capture server and where its request summaries land.
struct CaptureServer {
    TempDir out;
    qavra::test::PeerProcess peer;
    int port = 0;
    CaptureServer() {
        std::string line = peer.start({qavra::test::python(), CAPTURE_SERVER, out.path().string()});
        port = parseJsonText(line)["port"].asInt();
    }
    std::string dsn() const {
        return "http://0123456789abcdef0123456789abcdef@127.0.0.1:" + std::to_string(port) + "/42";
    }
    std::vector<Json::Value> requests() const {
        std::vector<fs::path> files;
        for (auto& e : fs::directory_iterator(out.path()))
            if (e.path().extension() == ".json") files.push_back(e.path());
        std::sort(files.begin(), files.end());
        std::vector<Json::Value> out;
        for (auto& f : files) out.push_back(parseJsonText(readFile(f)));
        return out;
    }
};

Json::Value eventOf(const Json::Value& request) {
    for (const auto& item : request["items"])
        if (item["header"]["type"] == "event") return parseJsonText(item["payload"].asString());
    ADD_FAILURE() << "no event item";
    return {};
}

std::string attachmentOf(const Json::Value& request, const std::string& name) {
    for (const auto& item : request["items"])
        if (item["header"]["type"] == "attachment" && item["header"]["filename"] == name)
            return item["payload"].asString();
    return "";
}

fs::path database(const ScopedHome& home) {
    return home.path() / "Documents/Qavra/.sentryLauncher";
}

class CrashTest : public ::testing::Test {
protected:
    void SetUp() override {
        Log_StartNewRunForTesting();
        // In sanitizer builds the runtime would take the crash child's fatal signals for its own
        // report; the children are here to exercise ours.
        setenv("TSAN_OPTIONS", "handle_segv=0:handle_sigill=0", 1);
        setenv("ASAN_OPTIONS", "handle_segv=0:handle_sigill=0", 1);
    }
    void TearDown() override { CrashReporter::instance().close(); }
    ScopedHome home;
};

// A launcher process that dies of SIGSEGV leaves a report; the next start sends it, with the
// log as it stood at the crash, and removes it once the service took it.
TEST_F(CrashTest, SegfaultReportIsSentByTheNextStart) {
    auto child = qavra::test::runCommand({CRASH_CHILD});
    ASSERT_EQ(child.exitCode, 128 + SIGSEGV) << "the child must still die of its signal";
    auto reports = qavra::crash::ListStoredReports(database(home));
    ASSERT_EQ(reports.size(), 1u);

    Json::Value stored = parseJsonText(readFile(reports[0]));
    const Json::Value& ex = stored["exception"]["values"][0];
    EXPECT_EQ(ex["type"], "SIGSEGV");
    EXPECT_EQ(ex["value"].asString().rfind("Segmentation fault at 0x10", 0), 0u) << ex["value"];
    EXPECT_EQ(ex["mechanism"]["handled"], false);
    EXPECT_GE(ex["stacktrace"]["frames"].size(), 2u);
    EXPECT_EQ(stored["level"], "fatal");
    EXPECT_EQ(stored["release"], "QavraLauncher@1.2.0+167798");
    EXPECT_EQ(stored["tags"]["machine_id"], "machine-1234");
    EXPECT_EQ(stored["user"]["id"], "machine-1234");
    EXPECT_EQ(stored["breadcrumbs"]["values"][0]["message"], "before the crash");

    CaptureServer server;
    Log("Launcher: next start\n");  // rotates the crashed run's log away, as a real start does
    LauncherSettings settings;
    settings.crashDsn = server.dsn();
    StartSentry(settings);
    ASSERT_TRUE(eventually([&] { return !server.requests().empty(); }));
    Json::Value request = server.requests()[0];
    EXPECT_EQ(request["path"], "/api/42/envelope/");
    EXPECT_NE(request["auth"].asString().find("sentry_key=0123456789abcdef0123456789abcdef"), std::string::npos);
    EXPECT_EQ(request["content_type"], "application/x-sentry-envelope");
    Json::Value sent = eventOf(request);
    EXPECT_EQ(sent["event_id"], stored["event_id"]);
    EXPECT_EQ(request["header"]["event_id"], stored["event_id"]);
    EXPECT_EQ(sent["exception"]["values"][0]["type"], "SIGSEGV");
    std::string log = attachmentOf(request, "Launcher_log.txt");
    EXPECT_NE(log.find("Launcher: about to crash"), std::string::npos) << log;
    EXPECT_EQ(log.find("next start"), std::string::npos) << "the attachment is the crashed run's log";
    EXPECT_TRUE(eventually([&] { return qavra::crash::ListStoredReports(database(home)).empty(); }));
}

// Two frames of the caller, never the reporting function itself.
__attribute__((noinline)) void reportFromHere(const std::optional<std::string>& value) {
    SentryMessage("ErrorLog: HLM01 Startup", value);
    asm volatile("" ::: "memory");  // keeps this frame from becoming a tail call
}

TEST_F(CrashTest, ErrorEventHasTheShapeAndTheScope) {
    CaptureServer server;
    Log("Launcher: before the event\n");
    LauncherSettings settings;
    settings.crashDsn = server.dsn();
    StartSentry(settings);
    AddSentryBreadCrumb("checking");
    SetSentryMachineId("m-1");
    SetSentryDeviceStorage(500.0, 12.5);
    reportFromHere(std::nullopt);
    reportFromHere(std::string("ErrorLog: HLM01 Startup Backup"));
    ASSERT_TRUE(eventually([&] { return server.requests().size() == 2; }));

    std::vector<Json::Value> events;
    for (auto& r : server.requests()) events.push_back(eventOf(r));
    std::sort(events.begin(), events.end(), [](const Json::Value& a, const Json::Value& b) {
        return a["exception"]["values"][0]["value"].asString() > b["exception"]["values"][0]["value"].asString();
    });
    for (const Json::Value& event : events) {
        ASSERT_TRUE(event["exception"]["values"].isArray());
        ASSERT_EQ(event["exception"]["values"].size(), 1u);
        const Json::Value& ex = event["exception"]["values"][0];
        EXPECT_EQ(ex["type"], "ErrorLog: HLM01 Startup");
        EXPECT_EQ(ex["level"], "warning");
        ASSERT_TRUE(ex["stacktrace"]["frames"].isArray());
        EXPECT_GE(ex["stacktrace"]["frames"].size(), 2u);
        EXPECT_EQ(event["tags"]["machine_id"], "m-1");
        EXPECT_EQ(event["user"]["id"], "m-1");
        EXPECT_EQ(event["contexts"]["Device Storage"]["storage_size"].asDouble(), 500.0);
        EXPECT_EQ(event["contexts"]["Device Storage"]["free_storage"].asDouble(), 12.5);
        EXPECT_EQ(event["breadcrumbs"]["values"][0]["message"], "checking");
        EXPECT_FALSE(event["breadcrumbs"]["values"][0].isMember("type")) << "breadcrumbs have no particular type";
        EXPECT_EQ(event["release"], "QavraLauncher@1.2.0+167798");
        EXPECT_EQ(event["event_id"].asString().size(), 32u);
    }
    EXPECT_EQ(events[0]["exception"]["values"][0]["value"], "unknown");
    EXPECT_EQ(events[1]["exception"]["values"][0]["value"], "ErrorLog: HLM01 Startup Backup");
    EXPECT_NE(attachmentOf(server.requests()[0], "Launcher_log.txt").find("before the event"), std::string::npos);
}

TEST(ErrorEvent, StackIsPresentOnlyWithTwoCallerFrames) {
    struct Case {
        std::vector<std::uintptr_t> stack;
        std::size_t frames;  // 0: no stacktrace member
    };
    for (auto [stack, frames] :
         std::vector<Case>{{{}, 0}, {{0x1}, 0}, {{0x1, 0x2}, 0}, {{0x1, 0x2, 0x3}, 2}, {{0x10, 0x20, 0x30, 0x40}, 3}}) {
        Json::Value ex = BuildErrorEvent("T", std::nullopt, stack)["exception"]["values"][0];
        EXPECT_EQ(ex.isMember("stacktrace"), frames > 0) << stack.size();
        if (frames) {
            EXPECT_EQ(ex["stacktrace"]["frames"].size(), frames);
            // Outermost first; the reporting frame (0x1 / 0x10) is gone.
            EXPECT_EQ(ex["stacktrace"]["frames"][0]["instruction_addr"], frames == 2 ? "0x3" : "0x40");
            EXPECT_EQ(ex["stacktrace"]["frames"][Json::ArrayIndex(frames - 1)]["instruction_addr"],
                      frames == 2 ? "0x2" : "0x20");
        }
    }
}

TEST(Dsn, OnlyHttpsOrLoopbackHttp) {
    struct Case {
        const char* dsn;
        const char* envelope;  // nullptr: refused
    };
    for (auto [dsn, envelope] :
         std::vector<Case>{{"https://abc@o1.ingest.example/99", "https://o1.ingest.example/api/99/envelope/"},
                           {"https://abc:legacy@host.example/sub/7", "https://host.example/sub/api/7/envelope/"},
                           {"http://abc@127.0.0.1:8080/3", "http://127.0.0.1:8080/api/3/envelope/"},
                           {"http://abc@[::1]:9/3", "http://[::1]:9/api/3/envelope/"},
                           {"http://abc@host.example/3", nullptr},
                           {"ftp://abc@host.example/3", nullptr},
                           {"https://host.example/3", nullptr},
                           {"https://abc@host.example/", nullptr},
                           {"", nullptr}}) {
        auto parsed = qavra::crash::ParseDsn(dsn);
        if (!envelope) {
            EXPECT_FALSE(parsed) << dsn;
            continue;
        }
        ASSERT_TRUE(parsed) << dsn;
        EXPECT_EQ(parsed->envelopeUrl(), envelope);
        EXPECT_EQ(parsed->publicKey, "abc") << "a secret part is never sent";
    }
}

TEST_F(CrashTest, WithoutDsnReportsAreKept) {
    StartSentry(LauncherSettings{});
    SentryMessage("ErrorLog: Unable To Launch", std::string("x"));
    CrashReporter::instance().close();
    EXPECT_EQ(qavra::crash::ListStoredReports(database(home)).size(), 1u);
}

TEST_F(CrashTest, HandlerProgramSendsPendingReports) {
    ASSERT_EQ(qavra::test::runCommand({CRASH_CHILD}).exitCode, 128 + SIGSEGV);
    ASSERT_EQ(qavra::test::runCommand({CRASH_CHILD, "trap"}).exitCode, 128 + SIGILL);
    ASSERT_EQ(qavra::crash::ListStoredReports(database(home)).size(), 2u);
    CaptureServer server;
    auto r = qavra::test::runCommand({CRASH_HANDLER, "--database", database(home).string(), "--dsn", server.dsn()});
    EXPECT_EQ(r.exitCode, 0) << r.out;
    EXPECT_EQ(server.requests().size(), 2u);
    EXPECT_TRUE(qavra::crash::ListStoredReports(database(home)).empty());
    EXPECT_EQ(qavra::test::runCommand({CRASH_HANDLER, "--database", "x", "--dsn", "http://k@example.com/1"}).exitCode,
              2)
        << "plain http to a non-loopback host is refused";
}

// A report that cannot be read is dropped unsent, and does not keep the good ones from going out.
TEST_F(CrashTest, UnreadableReportsAreDroppedUnsent) {
    ASSERT_EQ(qavra::test::runCommand({CRASH_CHILD}).exitCode, 128 + SIGSEGV);
    ASSERT_EQ(qavra::crash::ListStoredReports(database(home)).size(), 1u);
    std::string objectsTooDeep;
    for (int i = 0; i < 1500; ++i) objectsTooDeep += "{\"event_id\":";
    // Past the parser's nesting limit it throws instead of failing.
    const std::vector<std::pair<std::string, std::string>> unreadable{
        {"truncated", "{\"event_id\": "},
        {"not-an-object", "[1,2]"},
        {"arrays-too-deep", std::string(1500, '[')},
        {"closed-arrays-too-deep", std::string(1500, '[') + std::string(1500, ']')},
        {"objects-too-deep", objectsTooDeep},
    };
    CaptureServer server;
    const auto dsn = qavra::crash::ParseDsn(server.dsn());
    ASSERT_TRUE(dsn);
    for (const auto& [name, content] : unreadable) {
        const fs::path report = database(home) / "reports" / (name + ".json");
        writeFile(report, content);
        long status = -1;
        EXPECT_TRUE(qavra::crash::SendStoredReport(*dsn, report, &status)) << name;
        EXPECT_EQ(status, 0) << name;
    }
    ASSERT_EQ(qavra::crash::ListStoredReports(database(home)).size(), 1u + unreadable.size());
    auto r = qavra::test::runCommand({CRASH_HANDLER, "--database", database(home).string(), "--dsn", server.dsn()});
    EXPECT_EQ(r.exitCode, 0) << r.out;
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(eventOf(server.requests()[0])["exception"]["values"][0]["type"], "SIGSEGV");
    EXPECT_TRUE(qavra::crash::ListStoredReports(database(home)).empty());
}

TEST_F(CrashTest, CrashHandlerIsProvidedOnceWithMode0755) {
    qavra::crash::CrashOptions options;
    SetupCrashHandler(options);
    fs::path installed = fs::path(GetApplicationFolder()) / kCrashHandlerInstalled;
    EXPECT_EQ(options.handlerPath, installed);
    EXPECT_TRUE(fs::is_directory(fs::path(GetApplicationFolder()) / "data"))
        << "the first start makes the install folder";
    struct stat st;
    ASSERT_EQ(stat(installed.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);

    writeFile(installed, "existing");
    chmod(installed.c_str(), 0700);
    SetupCrashHandler(options);
    EXPECT_EQ(readFile(installed), "existing") << "an existing handler is not replaced";
    ASSERT_EQ(stat(installed.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << "nor given a new mode";

    LauncherSettings settings;
    settings.crashDsn = "https://k@host.example/1";
    auto o = LauncherCrashOptions(settings);
    EXPECT_EQ(o.release, "QavraLauncher@1.2.0+167798");
    EXPECT_EQ(o.databasePath, home.path() / "Documents/Qavra/.sentryLauncher");
    ASSERT_EQ(o.attachments.size(), 1u);
    EXPECT_EQ(o.attachments[0], home.path() / "Documents/Qavra/Logs/Launcher_log.txt");
    EXPECT_EQ(o.dsn, settings.crashDsn);
}

}  // namespace
