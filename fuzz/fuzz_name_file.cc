// The version-file-name file, as the patcher and the launcher each read it.
#include <algorithm>

#include "FuzzCheck.h"
#include "app/Prefs.h"
#include "patcher/UpdateFiles.h"

namespace update_files = qavra::updater::update_files;

// Writes the input to the file and reads it with both readers, whose rules differ: the patcher's
// has a size limit and ends the name at the first zero byte, the launcher's drops zero bytes.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto& folder = fuzz::scratchFolder();
    const auto file = folder / update_files::VERSION_FILE_NAME_FILE;
    fuzz::writeFile(file, data, size);
    const std::string bytes(reinterpret_cast<const char*>(data), size);

    const auto name = update_files::ReadVersionFileName(file);
    if (size > update_files::VERSION_FILE_NAME_LIMIT) {
        FUZZ_CHECK(!name);
    } else {
        // With no zero byte, find gives npos and the whole input is expected.
        FUZZ_CHECK(name && *name == bytes.substr(0, bytes.find('\0')));
        // What the patcher writes it reads back unchanged.
        const auto copy = folder / "name_copy.txt";
        FUZZ_CHECK(update_files::WriteVersionFileName(copy, *name));
        FUZZ_CHECK(update_files::ReadVersionFileName(copy) == name);
    }

    const auto launcherName = qavra::launcher::GetCurrentVerCurFromFilenameTxt(folder.string());
    // The bytes "a", zero, "b" must give "ab" here but "a" above; this holds over the patcher's
    // limit too.
    std::string withoutNul = bytes;
    std::erase(withoutNul, '\0');
    FUZZ_CHECK(launcherName && *launcherName == withoutNul);
    return 0;
}
