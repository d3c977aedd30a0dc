// AES-128-GCM frames of 64 B, 1 KiB and 1,400 B through the frame codec (encode, and decode by a peer codec)
// beside `openssl speed -evp aes-128-gcm` (and `-decrypt`) on the same sizes.
//
// Steadiness: ours and openssl speed run at the same time on the same single core, so whatever slows that core
// (a busy sibling thread on the host, clock changes, another program) slows both alike; each counts its own CPU
// time (openssl speed divides by its user CPU seconds). Measured one after the other, even in alternating rounds,
// the 64-byte ratio moved by 15 % between runs beside other builds. Our side starts when openssl speed announces
// its timed loop and stops at its result. Inside that window our thread alternates slices of about a millisecond
// between the codec and two in-process loops: one making exactly the calls openssl speed makes (it keys the
// cipher again for every buffer, which the codec does once per key; its figure beside the tool's shows that
// both count the same work), and one making only the calls a frame needs under a kept key (the bare EVP cost
// that the codec's own share is measured against). Within a process the three agree to about 1 % from round to
// round; each openssl speed process reads a few percent faster or slower than the last (alone as well as beside
// us), so the figure is the median of seven short rounds rather than of fewer long ones. What this cannot take
// out: in one run the machine did every kind of work 40 % slower than usual, and the 64-byte encode ratio read
// 0.60 against the tool and against its calls in process alike, where the runs around it read 0.50 to 0.54.
// Ratios are CPU time per byte, ours over the reference, as the other benches' lines: below 1 is faster.
#include <fcntl.h>
#include <openssl/evp.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "encryption/Codec.h"
#include "encryption/TagParameter.h"

using namespace protocol_encryption;

namespace {

constexpr int kSeconds = 2;  // openssl speed's window in each round

double cpuNow() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// The direction a relay server would use to read the client's datagrams, under the client's key.
class PeerCodec : public Codec {
public:
    explicit PeerCodec(const std::array<uint8_t, 16>& key)
        : Codec(RELAY_CLIENT, UDP_SERVER_TO_CLIENT, UDP_CLIENT_TO_SERVER, 0, false, key, "") {}
};

constexpr int kRing = 64;  // frames decoded over and over: each carries its counter, so each opens again

// The codec under test, one direction.
class Ours {
public:
    Ours(size_t size, bool decode) : size(size), decode(decode), plain(size, 0x5a), back(size) {
        std::string error;
        ok = client.initialize(error);
        peer = std::make_unique<PeerCodec>(client.getKey());
        for (auto& frame : ring) {
            frame.resize(size + Codec::MAX_OVERHEAD);
            const int n = client.encodeDirect(plain.data(), size, frame.data(), frame.size(), error);
            ok = ok && n > 0;
            frame.resize(n > 0 ? static_cast<size_t>(n) : 0);
        }
        out.resize(size + Codec::MAX_OVERHEAD);
    }
    void run(long frames) {
        std::string error;
        for (long i = 0; i < frames; ++i) {
            if (decode) {
                const auto& f = ring[static_cast<size_t>(i) % kRing];
                ok = ok &&
                     peer->decodeDirect(f.data(), f.size(), back.data(), back.size(), error) == static_cast<int>(size);
            } else {
                ok = ok && client.encodeDirect(plain.data(), size, out.data(), out.size(), error) > 0;
            }
        }
    }
    bool ok = true;

private:
    size_t size;
    bool decode;
    UdpRelayClientCodec client;
    std::unique_ptr<PeerCodec> peer;
    std::vector<uint8_t> plain, back, out;
    std::array<std::vector<uint8_t>, kRing> ring;
};

constexpr unsigned char kKey[16] = {0x5a, 0x17, 0x3c, 0x44, 0x01, 0x9e, 0x72, 0x2b,
                                    0xd0, 0x66, 0x13, 0xa8, 0x4f, 0xc1, 0x38, 0x05};
constexpr unsigned char kIv[12] = {0, 0, 0, 1, 0, 1, 0, 7, 0, 0, 0, 0};

// The EVP calls openssl speed 3.0 makes for one buffer, in its order (read with a debugger; no padding was set
// once, and each init applies it again): the IV length, the key and IV again; the decrypting side sets the IV a
// second time and a 16-byte tag, which fails to verify and is not looked at.
class SpeedLoop {
public:
    SpeedLoop(size_t size, bool decrypt) : size(size), decrypt(decrypt), buffer(size), tag(16) {
        ctx = EVP_CIPHER_CTX_new();
        ok = ctx && EVP_CipherInit_ex(ctx, EVP_aes_128_gcm(), nullptr, kKey, kIv, decrypt ? 0 : 1) == 1 &&
             EVP_CIPHER_CTX_set_padding(ctx, 0) == 1;
    }
    ~SpeedLoop() { EVP_CIPHER_CTX_free(ctx); }
    void run(long frames) {
        int length = 0;
        const int n = static_cast<int>(size);
        for (long i = 0; i < frames; ++i) {
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_IVLEN, 12, nullptr);
            EVP_CipherInit_ex(ctx, nullptr, nullptr, kKey, kIv, -1);
            if (decrypt) {
                EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, kIv);
                EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, 16, tag.data());
                if (EVP_DecryptUpdate(ctx, buffer.data(), &length, buffer.data(), n) != 1) ok = false;
                EVP_DecryptFinal_ex(ctx, buffer.data(), &length);
            } else {
                if (EVP_EncryptUpdate(ctx, buffer.data(), &length, buffer.data(), n) != 1) ok = false;
                EVP_EncryptFinal_ex(ctx, buffer.data(), &length);
            }
        }
    }
    bool ok = true;

private:
    size_t size;
    bool decrypt;
    std::vector<uint8_t> buffer, tag;
    EVP_CIPHER_CTX* ctx = nullptr;
};

// The least a frame takes through EVP under a key set once: its IV, the 11-byte header as AAD, the payload, the
// final step and a 4-byte tag (set before the final step when opening). What the codec adds is on top of this.
class BareLoop {
public:
    BareLoop(size_t size, bool decrypt)
        : size(size), decrypt(decrypt), plain(size, 0x5a), out(size + Codec::TAG_LENGTH) {
        ctx = EVP_CIPHER_CTX_new();
        ok = ctx && EVP_CipherInit_ex(ctx, EVP_aes_128_gcm(), nullptr, kKey, nullptr, 1) == 1;
        // Sealed frames to open: one per IV of the ring.
        for (int i = 0; i < kRing; ++i) {
            ring[i].resize(size + Codec::TAG_LENGTH);
            ok = ok && seal(i, plain.data(), ring[i].data());
        }
        if (decrypt) ok = ok && EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, nullptr, 0) == 1;
    }
    ~BareLoop() { EVP_CIPHER_CTX_free(ctx); }
    void run(long frames) {
        for (long i = 0; i < frames; ++i) {
            const int r = static_cast<int>(i % kRing);
            if (decrypt)
                ok = ok && open(r, ring[static_cast<size_t>(r)].data(), out.data());
            else
                ok = ok && seal(r, plain.data(), out.data());
        }
    }
    bool ok = true;

private:
    void ivFor(int r, unsigned char* iv) const {
        std::memcpy(iv, kIv, sizeof kIv);
        iv[11] = static_cast<unsigned char>(r);
    }
    bool seal(int r, const uint8_t* in, uint8_t* to) {
        unsigned char iv[12];
        ivFor(r, iv);
        int length = 0;
        const int n = static_cast<int>(size);
        return EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, iv) == 1 &&
               EVP_EncryptUpdate(ctx, nullptr, &length, header, sizeof header) == 1 &&
               EVP_EncryptUpdate(ctx, to, &length, in, n) == 1 && EVP_EncryptFinal_ex(ctx, to + n, &length) == 1 &&
               EVP_CIPHER_CTX_get_params(ctx, TagParameter(to + n, Codec::TAG_LENGTH)) == 1;
    }
    bool open(int r, const uint8_t* frame, uint8_t* to) {
        unsigned char iv[12], tag[Codec::TAG_LENGTH];
        ivFor(r, iv);
        int length = 0;
        const int n = static_cast<int>(size);
        std::memcpy(tag, frame + n, sizeof tag);
        return EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, iv) == 1 &&
               EVP_DecryptUpdate(ctx, nullptr, &length, header, sizeof header) == 1 &&
               EVP_DecryptUpdate(ctx, to, &length, frame, n) == 1 &&
               EVP_CIPHER_CTX_set_params(ctx, TagParameter(tag, Codec::TAG_LENGTH)) == 1 &&
               EVP_DecryptFinal_ex(ctx, to + n, &length) == 1;
    }
    size_t size;
    bool decrypt;
    std::vector<uint8_t> plain, out;
    std::array<std::vector<uint8_t>, kRing> ring;
    EVP_CIPHER_CTX* ctx = nullptr;
    unsigned char header[Codec::MAX_HEADER_LENGTH] = {7, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0};
};

struct Side {
    double cpu = 0;
    long frames = 0;
    template <class Work>
    void slice(Work& work, long frames_) {
        const double t0 = cpuNow();
        work.run(frames_);
        cpu += cpuNow() - t0;
        frames += frames_;
    }
    double bytesPerSecond(size_t size) const {
        return cpu > 0 ? static_cast<double>(frames) * static_cast<double>(size) / cpu : 0;
    }
};

// Bytes per second of one round: ours, openssl speed, the same calls in process, the bare EVP calls.
struct Round {
    double ours = 0, tool = 0, same = 0, bare = 0;
    bool ok = false;
};

Round measure(size_t size, bool decrypt) {
    Ours ours(size, decrypt);
    SpeedLoop same(size, decrypt);
    BareLoop bare(size, decrypt);
    Round result;
    // About a millisecond of work per slice, so a slow patch of the core falls on all three alike.
    const long perSlice = std::max<long>(1, static_cast<long>(2'000'000 / (size + 300)));
    same.run(perSlice);  // first calls fetch the cipher's implementation
    bare.run(perSlice);
    ours.run(perSlice);

    char command[200];
    std::snprintf(command, sizeof command, "openssl speed -mr -seconds %d -bytes %zu -evp aes-128-gcm%s 2>&1", kSeconds,
                  size, decrypt ? " -decrypt" : "");
    FILE* p = popen(command, "r");
    if (!p) return result;
    const int fd = fileno(p);
    std::string text;
    char chunk[512];
    // Blocks until openssl speed starts its timed loop ("+DT:..."), then only peeks between slices.
    while (text.find("+DT:") == std::string::npos) {
        const ssize_t n = read(fd, chunk, sizeof chunk);
        if (n <= 0) break;
        text.append(chunk, static_cast<size_t>(n));
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    Side a, b, c;
    bool open = text.find("+DT:") != std::string::npos;
    while (open && text.find("+R:") == std::string::npos) {
        a.slice(ours, perSlice);
        b.slice(same, perSlice);
        c.slice(bare, perSlice);
        const ssize_t n = read(fd, chunk, sizeof chunk);
        if (n == 0) open = false;
        if (n > 0) text.append(chunk, static_cast<size_t>(n));
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    for (ssize_t n; (n = read(fd, chunk, sizeof chunk)) > 0;) text.append(chunk, static_cast<size_t>(n));
    pclose(p);
    // "+R:<buffers>:<name>:<user CPU seconds>"
    const size_t at = text.find("+R:");
    if (at == std::string::npos) return result;
    long count = 0;
    double seconds = 0;
    if (std::sscanf(text.c_str() + at, "+R:%ld:%*[^:]:%lf", &count, &seconds) != 2 || seconds <= 0) return result;
    result.tool = static_cast<double>(count) * static_cast<double>(size) / seconds;
    result.ours = a.bytesPerSecond(size);
    result.same = b.bytesPerSecond(size);
    result.bare = c.bytesPerSecond(size);
    result.ok = ours.ok && same.ok && bare.ok;
    return result;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// One core of those allowed, for this thread and openssl speed (a child inherits it).
void pinToOneCore() {
    cpu_set_t allowed;
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return;
    for (int cpu = CPU_SETSIZE - 1; cpu >= 0; --cpu) {
        if (!CPU_ISSET(cpu, &allowed)) continue;
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(cpu, &one);
        sched_setaffinity(0, sizeof one, &one);
        return;
    }
}

}  // namespace

int main() {
    pinToOneCore();
    const char* roundsText = std::getenv("QAVRA_BENCH_ROUNDS");
    const int kRounds = std::max(1, roundsText ? std::atoi(roundsText) : 7);
    std::printf("%-6s %-6s %10s %14s %14s %14s   (MB/s of CPU time)\n", "frame", "", "ours", "openssl speed",
                "its calls", "bare EVP");
    std::vector<std::string> summary;
    for (size_t size : {size_t{64}, size_t{1024}, size_t{1400}}) {
        for (const bool decrypt : {false, true}) {
            std::vector<double> ours, tool, same, bare, toTool, toSame, toBare;
            bool ok = true;
            for (int round = 0; round < kRounds; ++round) {
                const Round r = measure(size, decrypt);
                if (r.tool <= 0) {
                    std::printf("bench_codec: openssl speed gave no figure; skipped\n");
                    return 0;
                }
                ok = ok && r.ok;
                ours.push_back(r.ours);
                tool.push_back(r.tool);
                same.push_back(r.same);
                bare.push_back(r.bare);
                // CPU time per byte, ours over the reference.
                toTool.push_back(r.tool / r.ours);
                toSame.push_back(r.same / r.ours);
                toBare.push_back(r.bare / r.ours);
            }
            const char* direction = decrypt ? "decode" : "encode";
            std::printf("%-6zu %-6s %10.1f %14.1f %14.1f %14.1f%s\n", size, direction, median(ours) / 1e6,
                        median(tool) / 1e6, median(same) / 1e6, median(bare) / 1e6, ok ? "" : "  (failed)");
            char line[300];
            std::snprintf(line, sizeof line,
                          "codec %4zu B frames %s: ours / openssl speed CPU time = %.2f (its calls in this process: "
                          "%.2f; it keys the cipher for each buffer, ours once per key); ours / bare EVP calls "
                          "under a kept key = %.2f",
                          size, direction, median(toTool), median(toSame), median(toBare));
            summary.push_back(line);
        }
    }
    for (const auto& line : summary) std::printf("%s\n", line.c_str());
    return 0;
}
