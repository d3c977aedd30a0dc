#pragma once
// Message boxes as the launcher asks for them, and the presenter that answers them in unattended runs.
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace qavra::launcher {

// The platform's alert answer for the first button; the second answers one more, and so on.
inline constexpr int kAlertFirstButtonReturn = 1000;

// One message box as the user sees it. `kind` names the operation that shows it, so an
// unattended run's record tells the boxes apart. An empty button list means the platform's
// single default button ("OK").
struct MessageBoxRequest {
    std::string kind;
    std::string title;
    std::string text;
    std::vector<std::string> buttons;
};

// Shows a box modally and returns kAlertFirstButtonReturn + the chosen button's index. Main
// thread; callers go through MainThread::runModal so posts and timers wait while it is open.
class MessagePresenter {
public:
    virtual ~MessagePresenter() = default;
    virtual int show(const MessageBoxRequest& request) = 0;
};

// The unattended-run names: a file of answers, one per box in order, and a file where every
// shown box is recorded as one JSON line {"kind", "title", "text", "buttons", "answer"}.
inline constexpr const char* kMessageBoxAnswersEnv = "QAVRA_MESSAGEBOX_ANSWERS";
inline constexpr const char* kMessageBoxRecordEnv = "QAVRA_MESSAGEBOX_RECORD";

// Wraps the real presenter for runs without a person. While answers remain, a box is not shown:
// the next line answers it, either a button's text (without regard to case) or its 1-based
// position; an empty or unmatched line, or an answers file that ran out, answers the first
// button (the platform's default) so a run never hangs. Without an answers file every box goes
// to the real presenter. Every box is appended to the record file when one is named.
// Main thread (the bridge marshals its prompts there).
class UnattendedMessagePresenter : public MessagePresenter {
public:
    UnattendedMessagePresenter(MessagePresenter* real, std::filesystem::path answersFile,
                               std::filesystem::path recordFile);
    // From the two environment variables; either may be unset.
    static std::unique_ptr<UnattendedMessagePresenter> FromEnvironment(MessagePresenter* real);
    int show(const MessageBoxRequest& request) override;

private:
    // Index of the chosen button, from an answer line.
    static std::size_t MatchAnswer(const std::string& line, const std::vector<std::string>& buttons);
    void record(const MessageBoxRequest& request, const std::string& answer);

    MessagePresenter* real_;
    bool scripted_ = false;
    std::vector<std::string> answers_;
    std::size_t next_ = 0;
    std::filesystem::path recordFile_;
};

}  // namespace qavra::launcher
