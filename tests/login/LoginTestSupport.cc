/*
 * Gives login tests a backend process to talk to, a raw TCP endpoint to redirect to, and readers
 * for the launcher's log and crash folders. The backend's startup output supplies the server
 * addresses, while its settings and request log are files in a temporary folder, read afresh on
 * each query. HTTP traffic goes through curl child processes. The listener shares its byte and
 * connection tallies with its thread under one mutex, and a pipe tells that thread to stop.
 */
#include "LoginTestSupport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "app/LauncherConstants.h"
#include "platform/Folders.h"
#include "platform/Settings.h"
#include "support/JsonText.h"

namespace fs = std::filesystem;

namespace qavra::test {

// Both paths derive from `dir_`, which is declared before them and so is built first.
LoginDevServer::LoginDevServer(const std::vector<std::string>& extraArgs)
    : settings_(dir_ / "settings.json"), log_(dir_ / "requests.jsonl") {
    std::vector<std::string> argv = {python(),         (sourceDir() / "devserver/qavra_devserver.py").string(),
                                     "--settings-out", settings_.string(),
                                     "--log",          log_.string(),
                                     "--game-files",   "12"};
    argv.insert(argv.end(), extraArgs.begin(), extraArgs.end());
    // The text that `start` returns is parsed as JSON keyed by server name; `url()` looks
    // addresses up in it, so this must precede any call that needs one.
    ready_ = parseJsonText(process_.start(argv));
}

qavra::launcher::LauncherSettings LoginDevServer::settings() const {
    qavra::launcher::LauncherSettings s;
    qavra::launcher::MergeLauncherSettingsFile(settings_, s);
    return s;
}

void LoginDevServer::control(const std::string& json) const {
    runCommand({"curl", "-sS", "-o", "/dev/null", "-X", "POST", "-H", "Content-Type: application/json", "--data", json,
                url("api") + "/devserver/control"});
}

std::vector<Json::Value> LoginDevServer::requests(const std::string& pathTail) const {
    std::vector<Json::Value> out;
    for (const auto& v : parseJsonLines(readFile(log_))) {
        const std::string path = v["path"].asString();
        // The length test comes first because the unsigned subtraction would wrap for a path
        // shorter than the tail. With "/a/token" (8) and "/token" (6), the comparison starts at
        // offset 2. An empty tail matches every request.
        if (path.size() >= pathTail.size() &&
            path.compare(path.size() - pathTail.size(), pathTail.size(), pathTail) == 0)
            out.push_back(v);
    }
    return out;
}

std::string LoginDevServer::signInAndGetCodeRedirect() const {
    const Json::Value config = parseJsonText(readFile(sourceDir() / "devserver/devserver.conf.json"));
    const std::string form = "username=" + config["demo_account"]["username"].asString() +
                             "&password=" + config["demo_account"]["password"].asString();
    // The redirect address travels inside another address's query, so its own reserved characters
    // must be encoded.
    const std::string redirect =
        qavra::launcher::PercentEncodeComponent(qavra::launcher::RedirectUriWithSlash(settings().loginRedirectUri));
    // The form leads to the signed-in launcher page, which its session cookie takes on to the code.
    const std::string jar = (dir_ / "cookies.txt").string();
    // Without `-L` curl does not follow the redirect; `-w` prints its target, and with the body
    // discarded that is the whole output. `-c` saves the session cookie for the second request.
    const auto signedIn =
        runCommand({"curl", "-sS", "-o", "/dev/null", "-c", jar, "-w", "%{redirect_url}", "--data", form,
                    url("identity") +
                        "/realms/qavra/login-actions/authenticate?client_id=Game_Launcher&redirect_uri=" + redirect});
    return runCommand({"curl", "-sS", "-o", "/dev/null", "-b", jar, "-w", "%{redirect_url}", signedIn.out}).out;
}

RedirectHostListener::RedirectHostListener() {
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays zero, so the kernel picks a free one at bind; `getsockname` then writes the
    // chosen port back into this structure.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listenFd_ < 0 || ::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listenFd_, 16) != 0 || ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
        ::pipe2(stopFds_, O_CLOEXEC) != 0) {
        // Taken before the cleanup, since `close` may overwrite `errno`.
        const std::string reason = std::strerror(errno);
        // The destructor does not run when a constructor throws, so whatever was opened is closed
        // here; descriptors not yet opened are still -1.
        for (int fd : {listenFd_, stopFds_[0], stopFds_[1]})
            if (fd >= 0) ::close(fd);
        throw std::runtime_error("no loopback listener: " + reason);
    }
    port_ = ntohs(address.sin_port);
    // Started last, because `run()` uses the listening socket and the pipe at once.
    thread_ = std::thread([this] { run(); });
}

RedirectHostListener::~RedirectHostListener() {
    const char stop = 0;
    (void)!::write(stopFds_[1], &stop, 1);
    // The byte in the pipe wakes the blocked `poll`. Joining must come before the closes, as the
    // thread uses these descriptors until it returns.
    thread_.join();
    for (int fd : {listenFd_, stopFds_[0], stopFds_[1]}) ::close(fd);
}

std::string RedirectHostListener::address() const {
    return "http://127.0.0.1:" + std::to_string(port_);
}

int RedirectHostListener::connections() const {
    std::lock_guard lock(seen_.mutex);
    return seen_.connections;
}

std::string RedirectHostListener::received() const {
    std::lock_guard lock(seen_.mutex);
    return seen_.bytes;
}

void RedirectHostListener::run() {
    // Slot 0 is the stop pipe, slot 1 the listening socket, and slots from 2 on are accepted
    // connections.
    std::vector<pollfd> fds = {{stopFds_[0], POLLIN, 0}, {listenFd_, POLLIN, 0}};
    for (;;) {
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (fds[0].revents) break;
        if (fds[1].revents & POLLIN) {
            // Takes one connection per pass; if more are queued, the next `poll` returns
            // immediately.
            const int connection = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (connection >= 0) {
                // The new entry has zero `revents`, so the loop below skips it until `poll` has
                // reported on it.
                fds.push_back({connection, POLLIN, 0});
                std::lock_guard lock(seen_.mutex);
                ++seen_.connections;
            }
        }
        // The index advances only when an entry stays. Erasing slot 2 of four moves slot 3 into
        // its place, so 2 must be examined again.
        for (std::size_t i = 2; i < fds.size();) {
            if (!fds[i].revents) {
                ++i;
                continue;
            }
            char buffer[4096];
            // One read per reported event, so it does not wait for data; anything beyond 4096
            // bytes is picked up on the next pass. Zero means the peer has finished sending, and
            // that or an error drops the connection.
            const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                std::lock_guard lock(seen_.mutex);
                // Bytes from all connections go into one string in the order they are read, with
                // no separator.
                seen_.bytes.append(buffer, static_cast<std::size_t>(n));
                ++i;
                continue;
            }
            ::close(fds[i].fd);
            fds.erase(fds.begin() + static_cast<std::ptrdiff_t>(i));
        }
    }
    // Closes connections still open at the stop; slots 0 and 1 are left to the destructor.
    for (std::size_t i = 2; i < fds.size(); ++i) ::close(fds[i].fd);
}

std::string LauncherLogText() {
    return readFile(fs::path(qavra::launcher::GetUserDocQavraFolder()) / qavra::launcher::kLauncherLogRelative);
}

std::vector<std::string> LauncherLogTexts() {
    std::vector<std::string> out;
    std::istringstream in(LauncherLogText());
    for (std::string line; std::getline(in, line);) {
        // Cuts at the first "] ", so "[10:00] signed in" gives "signed in"; a line without it is
        // kept whole.
        const auto close = line.find("] ");
        out.push_back(close == std::string::npos ? line : line.substr(close + 2));
    }
    return out;
}

std::string CrashReportsText() {
    std::string all;
    const fs::path db = fs::path(qavra::launcher::GetUserDocQavraFolder()) / qavra::launcher::kCrashDatabaseFolder;
    std::error_code ec;
    // No crash folder yet counts as no reports and gives an empty string.
    if (!fs::exists(db, ec)) return all;
    for (const auto& entry : fs::recursive_directory_iterator(db, ec))
        if (entry.is_regular_file()) all += readFile(entry.path()) + "\n";
    return all;
}

std::vector<std::pair<std::string, std::string>> CrashEvents() {
    std::vector<std::pair<std::string, std::string>> out;
    const fs::path reports =
        fs::path(qavra::launcher::GetUserDocQavraFolder()) / qavra::launcher::kCrashDatabaseFolder / "reports";
    std::error_code ec;
    std::vector<fs::path> files;
    // With the error code overload, a missing folder yields an empty range instead of throwing.
    // Directory order is unspecified, so callers can't take the events as chronological.
    for (const auto& entry : fs::directory_iterator(reports, ec))
        if (entry.path().extension() == ".json") files.push_back(entry.path());
    for (const auto& f : files) {
        const Json::Value event = parseJsonText(readFile(f));
        // Only the first exception of an event is used. Lookups on a const value yield null for
        // absent members, so an event without one gives a pair of empty strings.
        const Json::Value& ex = event["exception"]["values"][0];
        out.emplace_back(ex["type"].asString(), ex["value"].asString());
    }
    return out;
}

// Matches whole texts, not substrings: "signed in" is not found in a list holding only "signed in
// again".
bool Contains(const std::vector<std::string>& texts, const std::string& text) {
    for (const auto& t : texts)
        if (t == text) return true;
    return false;
}

}  // namespace qavra::test
