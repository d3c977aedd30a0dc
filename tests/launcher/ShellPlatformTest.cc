// The shell's toolkit-free pieces: unattended message boxes, the bridge's prompts from worker
// threads, the web view's shortcut rule and the OS version text.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "bridge/ObjCBridge.h"
#include "platform/MessageBox.h"
#include "platform/ScriptedPlatform.h"
#include "platform/WebViewShortcuts.h"
#include "support/JsonText.h"
#include "support/TestEnv.h"

using namespace qavra::launcher;
using qavra::test::parseJsonLines;
using qavra::test::readFile;
using qavra::test::TempDir;
using qavra::test::writeFile;

namespace {

// Stands in for the real message box. The answer is a zero-based button index added to
// kAlertFirstButtonReturn, so 0 gives 1000 and 1 gives 1001, and each request is kept for later
// inspection.
class FixedPresenter : public MessagePresenter {
public:
    int show(const MessageBoxRequest& request) override {
        shown.push_back(request);
        return kAlertFirstButtonReturn + answer;
    }
    int answer = 0;
    std::vector<MessageBoxRequest> shown;
};

TEST(UnattendedMessageBoxes, AnswersFromTheFileInOrderAndRecordsEveryBox) {
    TempDir dir;
    // Each box uses up one line, including the empty and the unusable ones. Six lines serve the
    // first six boxes, and the last two find the file exhausted.
    writeFile(dir / "answers", "No\n2\n\nmaybe\n9\nyes\n");
    FixedPresenter real;
    UnattendedMessagePresenter boxes(&real, dir / "answers", dir / "record.jsonl");
    const MessageBoxRequest yesNo{"yesno", "Qavra", "Start?", {"Yes", "No"}};
    struct Case {
        MessageBoxRequest request;
        int expected;
    };
    // Positions in the file count from one while return codes count from zero: "2" picks the
    // second button, which is 1000 + 1. "9" exceeds the two buttons and falls back to the first.
    const std::vector<Case> cases = {
        {yesNo, 1001},                                            // "No" by text
        {{"lowmemory", "Qavra", "Low", {"OK", "Cancel"}}, 1001},  // "2" by position
        {yesNo, 1000},                                            // empty line: the default button
        {yesNo, 1000},                                            // no such button: the default
        {yesNo, 1000},                                            // position out of range: the default
        {yesNo, 1000},                                            // "yes" without regard to case
        {yesNo, 1000},                                            // file ran out: the default
        {{"ok", "Qavra", "Done", {}}, 1000},
    };
    // The presenter moves through the answer file as it is called, so the cases must run in this
    // order; inserting one shifts the answers of those after it.
    for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(boxes.show(cases[i].request), cases[i].expected) << i;
    // While an answer file is in use the real presenter is not consulted, even for lines that
    // match no button or after the file has run out.
    EXPECT_TRUE(real.shown.empty());

    const auto record = parseJsonLines(readFile(dir / "record.jsonl"));
    ASSERT_EQ(record.size(), cases.size());
    EXPECT_EQ(record[0]["kind"].asString(), "yesno");
    EXPECT_EQ(record[0]["title"].asString(), "Qavra");
    EXPECT_EQ(record[0]["text"].asString(), "Start?");
    EXPECT_EQ(record[0]["buttons"].size(), 2u);
    EXPECT_EQ(record[0]["answer"].asString(), "No");
    EXPECT_EQ(record[1]["answer"].asString(), "Cancel");
    // A box without buttons is recorded as answered with "OK", though its request lists no such
    // label.
    EXPECT_EQ(record[7]["answer"].asString(), "OK");
}

TEST(UnattendedMessageBoxes, WithoutAnswersTheRealBoxIsShownAndStillRecorded) {
    TempDir dir;
    FixedPresenter real;
    real.answer = 1;
    // An empty answers path hands the question to the real presenter. Its result is passed back
    // unchanged, and the record still gets the label of the chosen button.
    UnattendedMessagePresenter boxes(&real, "", dir / "record.jsonl");
    EXPECT_EQ(boxes.show({"error", "Qavra", "Broken", {"Yes", "No"}}), 1001);
    ASSERT_EQ(real.shown.size(), 1u);
    const auto record = parseJsonLines(readFile(dir / "record.jsonl"));
    ASSERT_EQ(record.size(), 1u);
    EXPECT_EQ(record[0]["answer"].asString(), "No");

    // With both paths empty the wrapper only forwards. The real presenter's 1001 comes back even
    // though this box has no second button.
    UnattendedMessagePresenter unrecorded(&real, "", "");
    EXPECT_EQ(unrecorded.show({"ok", "Qavra", "x", {}}), 1001);
}

// The test thread plays the main thread: it pumps the scripted queue while a worker asks.
template <typename Result>
Result askFromWorker(ScriptedMainThread& main, std::function<Result()> prompt) {
    std::atomic<bool> done{false};
    Result result{};
    std::thread worker([&] {
        // The result is stored before the atomic flag is set, so once the loop sees the flag the
        // answer is complete.
        result = prompt();
        done = true;
    });
    // The worker blocks until the main thread has run its question, so joining it without pumping
    // the queue first would hang.
    while (!done) {
        main.runUntilIdle();
        std::this_thread::yield();
    }
    worker.join();
    return result;
}

TEST(ObjCBridgePrompts, WorkerThreadsAreAnsweredOnTheMainThread) {
    ScriptedMainThread main;
    FixedPresenter presenter;
    // The bridge is given pointers to locals of this test, so the test has to uninstall them
    // before it returns.
    ObjCBridge::Install(&main, &presenter);
    struct Case {
        int answer;
        bool folderAccess;
        bool okCancel;
    };
    // The same button index gives opposite results because the button orders differ. Folder access
    // offers YES then NO, so index 0 means yes; the generic prompt offers CANCEL then OK, so index
    // 1 means yes.
    for (auto [answer, folderAccess, okCancel] : std::vector<Case>{{0, true, false}, {1, false, true}}) {
        presenter.answer = answer;
        EXPECT_EQ(askFromWorker<bool>(main, [] { return ObjCBridge::PromptUserForFolderAccess(); }), folderAccess);
        EXPECT_EQ(askFromWorker<bool>(main, [] { return ObjCBridge::PromptGenericOKCancel("T", "M"); }), okCancel);
        // And straight from the main thread, through the modal gate.
        EXPECT_EQ(ObjCBridge::PromptUserForFolderAccess(), folderAccess);
    }
    // The quit prompt returns nothing, while the helper needs a value to carry back, hence the
    // constant true.
    askFromWorker<bool>(main, [] {
        ObjCBridge::PromptApplicationWillQuit();
        return true;
    });
    const auto& quit = presenter.shown.back();
    EXPECT_EQ(quit.title, "Error!");
    EXPECT_TRUE(quit.buttons.empty());
    // Searching backwards from position 0 can match only at the start, so this checks the
    // beginning of the text and leaves the rest open.
    EXPECT_EQ(quit.text.rfind("Qavra does not have access to the application document folder and will quit now.", 0),
              0u);
    EXPECT_EQ(presenter.shown[0].buttons, (std::vector<std::string>{"YES", "NO"}));
    EXPECT_EQ(presenter.shown[1].buttons, (std::vector<std::string>{"CANCEL", "OK"}));
    ObjCBridge::Install(nullptr, nullptr);
}

// Counts posts, so the test knows when a worker has handed its question over.
class CountingMainThread : public ScriptedMainThread {
public:
    void post(std::function<void()> fn) override {
        // Queues first and counts second, so a waiting test that sees the count rise knows the
        // question is already in the queue. The counter is atomic because the worker does the
        // posting.
        ScriptedMainThread::post(std::move(fn));
        ++posts;
    }
    std::atomic<int> posts{0};
};

TEST(ObjCBridgePrompts, ShutdownReleasesAWaitingWorkerWithNo) {
    CountingMainThread main;
    FixedPresenter presenter;
    ObjCBridge::Install(&main, &presenter);
    // Starts at -1, so an answer that was never written cannot pass for a "no".
    std::atomic<int> answer{-1};
    std::thread worker([&] { answer = ObjCBridge::PromptUserForFolderAccess() ? 1 : 0; });
    // The question is posted under the bridge's lock, so once it is queued the worker waits.
    while (main.posts == 0) std::this_thread::yield();
    // The queue has not been pumped, so only the shutdown can release the worker; without that the
    // join below would hang.
    ObjCBridge::BeginShutdown();
    worker.join();
    EXPECT_EQ(answer, 0);
    // The main thread, once free, does not show the abandoned question.
    main.runUntilIdle();
    EXPECT_TRUE(presenter.shown.empty());
    // The presenter would answer with its first button, YES, so false here shows that prompts made
    // after shutdown are refused without asking it.
    EXPECT_FALSE(ObjCBridge::PromptUserForFolderAccess());
    ObjCBridge::Install(nullptr, nullptr);
}

TEST(WebViewShortcuts, ExactModifiersOnly) {
    struct Case {
        unsigned modifiers;
        const char* key;
        WebViewShortcut expected;
    };
    // Modifiers must match exactly, so an active lock key or an added Alt disables the shortcut.
    // Letter case matters too: Control with "V" is nothing, whereas Redo accepts both "Z" and "z",
    // as Shift may change the letter reported.
    const std::vector<Case> cases = {
        {kModControl, "v", WebViewShortcut::Paste},
        {kModControl, "c", WebViewShortcut::Copy},
        {kModControl, "x", WebViewShortcut::Cut},
        {kModControl, "a", WebViewShortcut::SelectAll},
        {kModControl, "z", WebViewShortcut::Undo},
        {kModControl | kModShift, "Z", WebViewShortcut::Redo},
        {kModControl | kModShift, "z", WebViewShortcut::Redo},
        {kModControl | kModShift, "V", WebViewShortcut::None},
        {kModControl | kModLock, "v", WebViewShortcut::None},
        {kModControl, "V", WebViewShortcut::None},
        {kModControl, "q", WebViewShortcut::None},
        {kModControl | kModAlt, "v", WebViewShortcut::None},
        {0, "v", WebViewShortcut::None},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ClassifyWebViewShortcut(c.modifiers, c.key), c.expected) << c.modifiers << " " << c.key;
}

TEST(ObjCBridgeFacts, OsVersionNumbers) {
    struct Case {
        const char* release;
        long major, minor, patch;
    };
    // Parsing stops at the first character that does not fit, so "6.1.0-18-amd64" gives 6, 1, 0.
    // Missing parts count as zero, and text that does not start with a number gives zero
    // throughout, even for the 1 in "x.1".
    for (auto [release, major, minor, patch] : std::vector<Case>{
             {"14.6.1", 14, 6, 1}, {"6.1.0-18-amd64", 6, 1, 0}, {"6.12", 6, 12, 0}, {"", 0, 0, 0}, {"x.1", 0, 0, 0}}) {
        // Left uninitialised, so the parser has to write all three outputs even when the text is
        // empty.
        long a, b, c;
        ObjCBridge::ParseOSVersion(release, a, b, c);
        EXPECT_EQ(std::vector<long>({a, b, c}), std::vector<long>({major, minor, patch})) << release;
    }
    EXPECT_EQ(ObjCBridge::GetOSVersion().rfind("Linux ", 0), 0u);
    std::uint32_t colour = 0x123456;
    // The colour prompt reports success and leaves the passed-in colour as it was.
    EXPECT_TRUE(ObjCBridge::OpenColorSelect(colour));
    EXPECT_EQ(colour, 0x123456u);
}

}  // namespace
