#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace qavra::launcher {
class MainThread;
class MessagePresenter;
}  // namespace qavra::launcher

// The platform bridge: questions to the user and platform facts for code written without the
// toolkit. The prompts may be called from any thread: a call from another thread is shown on the
// main thread and the caller waits for the answer. The dialogs, clipboard and facts belong to the
// main thread.
namespace ObjCBridge {

// Where the prompts are shown. Call on the main thread before any worker starts; the calling
// thread becomes the main thread. Empty pointers make every prompt answer "no" at once.
void Install(qavra::launcher::MainThread* mainThread, qavra::launcher::MessagePresenter* presenter);
// From now on prompts answer "no" without showing anything, and callers still waiting are
// released, so a worker never waits on a main thread that is busy shutting down.
void BeginShutdown();

bool PromptUserForFolderAccess();
void PromptApplicationWillQuit();
void PromptApplicationWillQuitWithMessage(const std::string& title, const std::string& message);
// False when CANCEL was chosen.
bool PromptGenericOKCancel(const std::string& title, const std::string& message);

// File panels: true when the user confirmed; `path` is left unchanged otherwise.
bool SaveFileDialog(std::string& path, const std::string& startFolder, const std::vector<std::string>& fileTypes);
bool OpenFileDialog(std::string& path, const std::string& startFolder, const std::vector<std::string>& fileTypes,
                    bool chooseFolders);
bool OpenFolderDialog(std::string& path, const std::string& startFolder);
// No colour panel exists for the launcher: always true, the colour unchanged.
bool OpenColorSelect(std::uint32_t& colour);
bool CopyStringToClipboard(const std::string& text);

// The user's locale as language_TERRITORY (for example en_US), from the usual variables.
std::string GetLocaleString();
// "Linux " followed by the kernel version as major.minor.patch.
std::string GetOSVersion();
long GetOSVersionMajor();
// The version text's numbers, for the two above: 0 where the text has none.
void ParseOSVersion(const std::string& release, long& major, long& minor, long& patch);

}  // namespace ObjCBridge
