/*
 * Gives tests their surroundings: paths taken from environment variables, temporary folders, a
 * private home, child processes and whole-file reads and writes. ScopedHome builds on TempDir, and
 * runPython on runCommand. The environment is shared by the whole process, so a ScopedHome or a
 * Python run changes it for other threads too.
 */
#include "support/TestEnv.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <thread>

namespace qavra::test {

namespace fs = std::filesystem;

static std::string envOr(const char* name, const std::string& fallback) {
    const char* v = std::getenv(name);
    // A variable that is set but empty counts as unset and gives the fallback.
    return v && *v ? v : fallback;
}

fs::path sourceDir() { return envOr("QAVRA_SOURCE_DIR", "."); }
fs::path binaryDir() { return envOr("QAVRA_BINARY_DIR", "."); }
std::string python() { return envOr("QAVRA_PYTHON", "/usr/bin/python3"); }

TempDir::TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "qavra-test-XXXXXX").string();
    // mkdtemp overwrites the six X in place, so it needs the string's own writable buffer.
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

TempDir::~TempDir() {
    // The error_code form does not throw for a file that cannot be removed, which in a destructor
    // would end the program.
    std::error_code ec;
    fs::remove_all(path_, ec);  // remove_all does not follow symlinks
}

static const char* kHomeVars[4] = {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME"};

ScopedHome::ScopedHome() {
    for (int i = 0; i < 4; ++i) {
        const char* v = std::getenv(kHomeVars[i]);
        // The flag keeps "unset" apart from "set to empty", so the destructor can restore either.
        saved_[i] = {kHomeVars[i], v != nullptr, v ? v : ""};
    }
    setenv("HOME", dir_.path().c_str(), 1);
    // With these unset, programs that follow the XDG rules fall back to folders below HOME, which
    // is now the temporary one.
    unsetenv("XDG_DATA_HOME");
    unsetenv("XDG_CONFIG_HOME");
    unsetenv("XDG_CACHE_HOME");
}

ScopedHome::~ScopedHome() {
    for (auto& s : saved_) {
        if (s.set) setenv(s.name.c_str(), s.value.c_str(), 1);
        else unsetenv(s.name.c_str());
    }
}

CommandResult runCommand(const std::vector<std::string>& argv, const std::string& input) {
    CommandResult result;
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) return result;
    pid_t pid = fork();
    if (pid == 0) {
        dup2(in[0], STDIN_FILENO);
        dup2(out[1], STDOUT_FILENO);
        // The child must drop its copy of in[1], or its standard input would never reach an end.
        close(in[0]); close(in[1]); close(out[0]); close(out[1]);
        std::vector<char*> args;
        for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    close(in[0]);
    // While the parent held this end open, the read loop below would never see the end of the
    // output.
    close(out[1]);
    // Feed input from a thread so a child that writes a lot before reading cannot deadlock us.
    std::thread writer([fd = in[1], &input] {
        size_t off = 0;
        while (off < input.size()) {
            ssize_t n = write(fd, input.data() + off, input.size() - off);
            if (n <= 0) break;
            off += static_cast<size_t>(n);
        }
        // Closing the pipe is what tells the child that its input is complete.
        close(fd);
    });
    char buf[65536];
    ssize_t n;
    while ((n = read(out[0], buf, sizeof buf)) > 0) result.out.append(buf, static_cast<size_t>(n));
    close(out[0]);
    writer.join();
    int status = 0;
    waitpid(pid, &status, 0);
    // A death by signal is reported as a shell does: signal 9 gives 137.
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

CommandResult runPython(const std::string& script, const std::vector<std::string>& args, const std::string& input) {
    std::string path = envOr("QAVRA_PYTHON_PROTO_DIR", (binaryDir() / "python_proto").string()) + ":" +
                       (sourceDir() / "tests/peers").string();
    // The variable stays set in this process after the call, and the child inherits it.
    setenv("PYTHONPATH", path.c_str(), 1);
    std::vector<std::string> argv{python(), script};
    argv.insert(argv.end(), args.begin(), args.end());
    return runCommand(argv, input);
}

std::string readFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void writeFile(const fs::path& p, const std::string& content) {
    if (p.has_parent_path()) fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << content;
}

}  // namespace qavra::test
