// The bridge's prompts marshalled to the main thread, and the platform facts.
#include "bridge/ObjCBridge.h"

#include <sys/utsname.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/MainThread.h"
#include "platform/MessageBox.h"

using qavra::launcher::kAlertFirstButtonReturn;
using qavra::launcher::MessageBoxRequest;

namespace ObjCBridge {

namespace {

// Where prompts go; written on the main thread before workers exist, read by any thread.
struct Target {
    std::mutex mutex;
    qavra::launcher::MainThread* mainThread = nullptr;
    qavra::launcher::MessagePresenter* presenter = nullptr;
    std::thread::id mainThreadId;
    bool shuttingDown = false;
    std::condition_variable released;
};

Target& target() {
    // The function-local static is built on first use, under the language's own guard, so the
    // first calls may come from several threads at once.
    static Target t;
    return t;
}

// One question handed to the main thread; the asking thread waits on it.
struct PendingAnswer {
    // Both fields are read and written only with Target::mutex held.
    bool done = false;
    int answer = 0;
};

// The platform's answer for the box, or 0 when nobody could be asked.
int ask(const MessageBoxRequest& request) {
    Target& t = target();
    std::unique_lock lock(t.mutex);
    if (t.shuttingDown || !t.mainThread || !t.presenter) return 0;
    auto* main = t.mainThread;
    auto* presenter = t.presenter;
    // The main thread must not post to itself and wait, since it would then block the very loop
    // that has to run the prompt. The lock is dropped first because the mutex is not recursive and
    // code run during the modal box may come back here or call BeginShutdown.
    if (std::this_thread::get_id() == t.mainThreadId) {
        lock.unlock();
        return main->runModal([&] { return presenter->show(request); });
    }
    // Ownership is shared because a shutdown can let the asking thread return while the posted
    // task is still queued. The task copies the request for the same reason.
    auto pending = std::make_shared<PendingAnswer>();
    main->post([pending, request, main, presenter] {
        Target& t = target();
        {
            // Shutdown may have begun after the task was posted, so the flag is checked again.
            // This guard ends before the box opens, leaving the mutex free while the user decides.
            std::lock_guard guard(t.mutex);
            if (t.shuttingDown) {
                pending->done = true;
                t.released.notify_all();
                return;
            }
        }
        const int answer = main->runModal([&] { return presenter->show(request); });
        std::lock_guard guard(t.mutex);
        pending->answer = answer;
        pending->done = true;
        t.released.notify_all();
    });
    // The lock has been held since the first check, so neither an answer nor a shutdown can slip
    // in before the wait. One condition variable serves all askers, hence the test of this call's
    // own record.
    t.released.wait(lock, [&] { return pending->done || t.shuttingDown; });
    return pending->done ? pending->answer : 0;
}

}  // namespace

void Install(qavra::launcher::MainThread* mainThread, qavra::launcher::MessagePresenter* presenter) {
    Target& t = target();
    std::lock_guard lock(t.mutex);
    t.mainThread = mainThread;
    t.presenter = presenter;
    t.mainThreadId = std::this_thread::get_id();
    // A new Install after BeginShutdown makes prompts work again.
    t.shuttingDown = false;
}

void BeginShutdown() {
    Target& t = target();
    std::lock_guard lock(t.mutex);
    // Set under the mutex, so a waiter cannot test the old value and then miss the wake-up.
    t.shuttingDown = true;
    t.released.notify_all();
}

bool PromptUserForFolderAccess() {
    // Nothing to reset here: the caller simply tries the open once more.
    return ask({"folderaccess",
                "Error!",
                "Qavra requires access to the document folder. Would you like to grant Qavra access now?",
                {"YES", "NO"}}) == kAlertFirstButtonReturn;
}

void PromptApplicationWillQuit() {
    ask({"willquit",
         "Error!",
         "Qavra does not have access to the application document folder and will quit now.\n\n"
         "Please grant Qavra access to the folder in System Preference -> Privacy -> Files and Folders",
         {}});
}

void PromptApplicationWillQuitWithMessage(const std::string& title, const std::string& message) {
    ask({"willquitmessage", title, message, {}});
}

bool PromptGenericOKCancel(const std::string& title, const std::string& message) {
    return ask({"okcancel", title, message, {"CANCEL", "OK"}}) != kAlertFirstButtonReturn;
}

bool OpenColorSelect(std::uint32_t&) {
    return true;
}

std::string GetLocaleString() {
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* value = std::getenv(name);
        if (!value || !*value) continue;
        std::string locale(value);
        // Cuts the encoding and modifier: "de_DE.UTF-8" and "de_DE@euro" both become "de_DE".
        locale = locale.substr(0, locale.find_first_of(".@"));
        // A set but neutral locale ends the search: LC_ALL=C gives en_US even when LANG names
        // another language.
        if (locale == "C" || locale == "POSIX" || locale.empty()) break;
        return locale;
    }
    return "en_US";
}

// "6.8.0-45-generic" gives 6, 8 and 0; "6.1-rc3" stops at the dash and leaves patch at 0.
void ParseOSVersion(const std::string& release, long& major, long& minor, long& patch) {
    major = minor = patch = 0;
    long* parts[] = {&major, &minor, &patch};
    std::size_t pos = 0;
    for (long* part : parts) {
        // Without this test std::stol would throw on text with no number, and would accept a sign
        // or leading blanks.
        if (pos >= release.size() || !std::isdigit(static_cast<unsigned char>(release[pos]))) return;
        std::size_t used = 0;
        *part = std::stol(release.substr(pos), &used);
        pos += used;
        if (pos >= release.size() || release[pos] != '.') return;
        ++pos;
    }
}

std::string GetOSVersion() {
    long major = 0, minor = 0, patch = 0;
    struct utsname name {};
    // If uname fails the numbers stay 0 and the text reads "Linux 0.0.0".
    if (uname(&name) == 0) ParseOSVersion(name.release, major, minor, patch);
    char text[96];
    std::snprintf(text, sizeof text, "Linux %ld.%ld.%ld", major, minor, patch);
    return text;
}

long GetOSVersionMajor() {
    long major = 0, minor = 0, patch = 0;
    struct utsname name {};
    if (uname(&name) == 0) ParseOSVersion(name.release, major, minor, patch);
    return major;
}

}  // namespace ObjCBridge
