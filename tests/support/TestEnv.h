#pragma once
#include <filesystem>
#include <string>
#include <vector>

namespace qavra::test {

// Paths of the tree, handed to every test by CTest.
std::filesystem::path sourceDir();
std::filesystem::path binaryDir();
// Debian's python, which has python3-protobuf and python3-cryptography.
std::string python();

// A private temporary folder, removed (without following links) when the object dies.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& rel) const { return path_ / rel; }

private:
    std::filesystem::path path_;
};

// Points HOME and the XDG variables into a fresh temporary folder for the object's life,
// so a test owns the whole documents, data, config and cache tree.
class ScopedHome {
public:
    ScopedHome();
    ~ScopedHome();
    const std::filesystem::path& path() const { return dir_.path(); }

private:
    TempDir dir_;
    struct Saved { std::string name; bool set; std::string value; };
    Saved saved_[4];
};

struct CommandResult {
    int exitCode = -1;
    std::string out;  // standard output; standard error passes through to the test log
};
// Runs a program to completion with optional standard input (no shell involved).
CommandResult runCommand(const std::vector<std::string>& argv, const std::string& input = "");
// Runs a Python script with Debian's python; PYTHONPATH includes the generated *_pb2 modules
// (QAVRA_PYTHON_PROTO_DIR) and tests/peers.
CommandResult runPython(const std::string& script, const std::vector<std::string>& args = {},
                        const std::string& input = "");

std::string readFile(const std::filesystem::path& p);
void writeFile(const std::filesystem::path& p, const std::string& content);

}  // namespace qavra::test
