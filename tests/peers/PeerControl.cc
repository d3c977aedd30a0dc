/*
 * Starts HTTPS peers as child processes and talks to their control ports over raw sockets.
 * HttpsPeer builds the command line, waits for the ready line and keeps the ports and addresses it
 * announces. Afterwards controlJson wraps controlRequest, turning JSON into a request body and a
 * 200 answer back into JSON. controlRequest reports failure as status 0, and controlJson turns
 * that into an exception.
 */
#include "peers/PeerControl.h"

#include <arpa/inet.h>
#include <cstdlib>
#include <netinet/in.h>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace qavra::test {

// Sends one request and reads until the peer closes the connection, which is why "Connection:
// close" is sent and the answer's Content-Length is never looked at. A failed socket, connect or
// send, or an answer without a complete HTTP head, gives status 0 and an empty body.
ControlReply controlRequest(int port, const std::string& method, const std::string& path, const std::string& body) {
    ControlReply reply;
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return reply;
    // A peer that hangs must fail the test, not hang it.
    timeval tv{30, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(fd);
        return reply;
    }
    std::string request = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" +
                          "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                          "\r\n\r\n" + body;
    size_t off = 0;
    while (off < request.size()) {
        // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a connection
        // closed by the peer into an error return; otherwise SIGPIPE would kill the test process.
        ssize_t n = send(fd, request.data() + off, request.size() - off, MSG_NOSIGNAL);
        if (n <= 0) {
            close(fd);
            return reply;
        }
        off += static_cast<size_t>(n);
    }
    std::string raw;
    char buf[65536];
    ssize_t n;
    while ((n = recv(fd, buf, sizeof buf, 0)) > 0) raw.append(buf, static_cast<size_t>(n));
    close(fd);
    auto headEnd = raw.find("\r\n\r\n");
    if (raw.compare(0, 5, "HTTP/") != 0 || headEnd == std::string::npos) return reply;
    auto space = raw.find(' ');
    // In "HTTP/1.1 200 OK" the first space is at index 8, and atoi reads from index 9 up to the
    // next non-digit, giving 200.
    reply.status = std::atoi(raw.c_str() + space + 1);
    reply.body = raw.substr(headEnd + 4);
    return reply;
}

// A null body is sent as no body at all, while an empty object is still sent as JSON. The
// exception text carries the status and the peer's answer; a status of 0 there means that no
// usable answer came.
Json::Value controlJson(int port, const std::string& method, const std::string& path, const Json::Value& body) {
    ControlReply reply = controlRequest(port, method, path, body.isNull() ? std::string() : toJsonText(body));
    if (reply.status != 200)
        throw std::runtime_error("peer control " + method + " " + path + " failed (" + std::to_string(reply.status) +
                                 "): " + reply.body);
    return parseJsonText(reply.body);
}

std::string peerScript(const std::string& name) { return std::string(QAVRA_PEERS_DIR) + "/" + name; }

HttpsPeer::HttpsPeer(const std::string& script, const std::vector<std::string>& args, bool plainHttp,
                     const std::filesystem::path& certDir) {
    std::vector<std::string> argv{python(), peerScript(script)};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back("--certdir");
    // certs_ is a private folder that lives as long as this object, so the CA made there is gone
    // afterwards. A shared certDir must be kept by the caller.
    argv.push_back((certDir.empty() ? certs_.path() : certDir).string());
    if (plainHttp) argv.push_back("--plain");
    const Json::Value ready = parseJsonText(process_.start(argv));
    port_ = ready["port"].asInt();
    controlPort_ = ready["control_port"].asInt();
    baseUrl_ = ready["base_url"].asString();
    caPath_ = ready["ca"].asString();
    // Without plain HTTP the port stays 0 and the address empty.
    if (!ready["http_port"].isNull()) {
        httpPort_ = ready["http_port"].asInt();
        httpBaseUrl_ = ready["http_base_url"].asString();
    }
}

}  // namespace qavra::test
