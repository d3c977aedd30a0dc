// The unattended presenter's answers file and record file.
#include "platform/MessageBox.h"

#include <fcntl.h>
#include <json/json.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "platform/LauncherView.h"

namespace qavra::launcher {

// The names are string literals, so the returned pointer stays valid for the whole run and the
// caller must not free it.
const char* MenuItemName(MenuItem item) {
    switch (item) {
        case MenuItem::AboutQavra:
            return "menuAboutQavra";
        case MenuItem::AutoUpdateToggle:
            return "autoUpdateToggle";
        case MenuItem::GameVersion:
            return "gameVersion";
        case MenuItem::LauncherVersion:
            return "launcherVersion";
        case MenuItem::OpenLogs:
            return "menuOpenLogs";
        case MenuItem::HideQavra:
            return "menuhHideQavra";
        case MenuItem::HideOthers:
            return "menuHideOthers";
        case MenuItem::ShowAll:
            return "menuShowAll";
        case MenuItem::QuitQavra:
            return "menuQuitQavra";
        case MenuItem::ShowToolbar:
            return "menuShowToolbar";
        case MenuItem::CustomizeToolbar:
            return "menuCustomizeToolbar";
        case MenuItem::Minimize:
            return "menuMinimize";
        case MenuItem::Zoom:
            return "menuZoom";
        case MenuItem::BringAllToFront:
            return "menuBringAllToFront";
        case MenuItem::QavraHelp:
            return "menuQavraHelp";
    }
    // Reached only by a value that matches no case; such an item gets an empty name, not a null
    // pointer.
    return "";
}

namespace {

// The lambda takes unsigned char because std::tolower is undefined for a negative char, which a
// non-ASCII byte can be.
std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

std::string trim(const std::string& s) {
    const auto b = s.find_first_not_of(" \t\r\n");
    // A blank line has no first character to keep, so it ends here, before the length is worked
    // out from npos. For "  Yes\r", b is 2 and the last kept index is 4, giving three characters.
    if (b == std::string::npos) return {};
    return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

}  // namespace

UnattendedMessagePresenter::UnattendedMessagePresenter(MessagePresenter* real, std::filesystem::path answersFile,
                                                       std::filesystem::path recordFile)
    : real_(real), recordFile_(std::move(recordFile)) {
    if (!answersFile.empty()) {
        // Set by the path alone: a named file that cannot be opened still means scripted answers,
        // with none to give, so each box takes its first button.
        scripted_ = true;
        std::ifstream in(answersFile);
        // Blank lines are stored too, since each line holds the place of one box.
        for (std::string line; std::getline(in, line);) answers_.push_back(trim(line));
    }
}

std::unique_ptr<UnattendedMessagePresenter> UnattendedMessagePresenter::FromEnvironment(MessagePresenter* real) {
    const char* answers = std::getenv(kMessageBoxAnswersEnv);
    const char* record = std::getenv(kMessageBoxRecordEnv);
    // An unset and an empty variable both become an empty path, which the constructor and record()
    // take as "no file".
    return std::make_unique<UnattendedMessagePresenter>(real, answers && *answers ? answers : "",
                                                        record && *record ? record : "");
}

std::size_t UnattendedMessagePresenter::MatchAnswer(const std::string& line, const std::vector<std::string>& buttons) {
    // An empty button list still counts as one button, so position 1 fits the platform's default.
    const std::size_t count = std::max<std::size_t>(buttons.size(), 1);
    // A line of digits alone is always a position, never a label. With buttons {"Yes", "No"}, "2"
    // gives index 1, while "0" and "3" are out of range and give 0. A number too large for strtoul
    // comes back as its maximum and also ends at 0.
    if (!line.empty() && std::all_of(line.begin(), line.end(), [](unsigned char c) { return std::isdigit(c); })) {
        const unsigned long position = std::strtoul(line.c_str(), nullptr, 10);
        if (position >= 1 && position <= count) return position - 1;
        return 0;
    }
    for (std::size_t i = 0; i < buttons.size(); ++i) {
        // When two labels differ only in case, the first one wins.
        if (lower(buttons[i]) == lower(line)) return i;
    }
    return 0;
}

int UnattendedMessagePresenter::show(const MessageBoxRequest& request) {
    int result;
    if (scripted_) {
        const std::string line = next_ < answers_.size() ? answers_[next_] : std::string();
        // Advances even after the answers run out; the size check above then supplies an empty
        // line, which picks the first button.
        ++next_;
        result = kAlertFirstButtonReturn + static_cast<int>(MatchAnswer(line, request.buttons));
    } else {
        result = real_ ? real_->show(request) : kAlertFirstButtonReturn;
    }
    // A result below kAlertFirstButtonReturn is recorded as the first button, though the caller
    // still gets the raw value.
    const std::size_t index = static_cast<std::size_t>(std::max(0, result - kAlertFirstButtonReturn));
    // An index past the end of a non-empty list leaves the recorded answer empty; without buttons
    // it is "OK".
    std::string answer = request.buttons.empty() ? "OK" : "";
    if (index < request.buttons.size()) answer = request.buttons[index];
    record(request, answer);
    return result;
}

void UnattendedMessagePresenter::record(const MessageBoxRequest& request, const std::string& answer) {
    if (recordFile_.empty()) return;
    Json::Value entry(Json::objectValue);
    entry["kind"] = request.kind;
    entry["title"] = request.title;
    entry["text"] = request.text;
    entry["buttons"] = Json::Value(Json::arrayValue);
    for (const auto& b : request.buttons) entry["buttons"].append(b);
    entry["answer"] = answer;
    Json::StreamWriterBuilder builder;
    // An empty indentation keeps the entry on a single line, which the one-entry-per-line format
    // depends on.
    builder["indentation"] = "";
    const std::string line = Json::writeString(builder, entry) + "\n";
    // One write per line with O_APPEND, so a watcher never reads half an entry.
    const int fd = ::open(recordFile_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    // A record file that cannot be opened loses this entry but does not change the box's answer.
    if (fd < 0) return;
    [[maybe_unused]] const ssize_t written = ::write(fd, line.data(), line.size());
    ::close(fd);
}

}  // namespace qavra::launcher
