// AES-128-GCM frames of 64 B, 1 KiB and 1,400 B through the frame codec (encode, and decode by a peer codec)
// beside `openssl speed -evp aes-128-gcm` on the same sizes, in one run. Rounds alternate the order of the two
// and the figure is the median of the per-round ratios of bytes per second. Both count CPU time: openssl speed
// divides by its user CPU seconds, so on a shared machine a wall-clock figure of ours would also count the time
// this thread waited for a core.
#include <sched.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "encryption/Codec.h"

using namespace protocol_encryption;

namespace {

constexpr double kSeconds = 1.0;

// This thread's CPU seconds.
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

struct Figures {
    double encode = 0;  // plaintext bytes per second
    double decode = 0;
    bool ok = true;
};

Figures codecSpeed(size_t size) {
    Figures f;
    UdpRelayClientCodec client;
    std::string error;
    if (!client.initialize(error)) return {0, 0, false};
    PeerCodec peer(client.getKey());
    std::vector<uint8_t> plain(size, 0x5a), frame(size + Codec::MAX_OVERHEAD), back(size);
    // Encode: every frame gets its own IV (the counter), its header as AAD and its tag.
    long frames = 0;
    const double start = cpuNow();
    double elapsed = 0;
    do {
        for (int i = 0; i < 256; ++i)
            if (client.encodeDirect(plain.data(), size, frame.data(), frame.size(), error) < 0) f.ok = false;
        frames += 256;
        elapsed = cpuNow() - start;
    } while (elapsed < kSeconds);
    f.encode = static_cast<double>(frames) * static_cast<double>(size) / elapsed;

    // Decode: the peer reads the frames of one encoder in order; batches are encoded untimed.
    constexpr int kBatch = 256;
    std::vector<std::vector<uint8_t>> batch(kBatch, std::vector<uint8_t>(frame.size()));
    std::vector<int> lengths(kBatch);
    frames = 0;
    double decodeTime = 0;
    do {
        for (int i = 0; i < kBatch; ++i)
            lengths[i] = client.encodeDirect(plain.data(), size, batch[i].data(), batch[i].size(), error);
        const double t0 = cpuNow();
        for (int i = 0; i < kBatch; ++i) {
            if (peer.decodeDirect(batch[i].data(), static_cast<size_t>(lengths[i]), back.data(), back.size(), error) !=
                static_cast<int>(size))
                f.ok = false;
        }
        decodeTime += cpuNow() - t0;
        frames += kBatch;
    } while (decodeTime < kSeconds);
    f.decode = static_cast<double>(frames) * static_cast<double>(size) / decodeTime;
    return f;
}

// openssl speed's bytes per second for one size, or 0 when it cannot be run.
double opensslSpeed(size_t size) {
    char command[160];
    std::snprintf(command, sizeof command, "openssl speed -mr -seconds %d -bytes %zu -evp aes-128-gcm 2>/dev/null",
                  static_cast<int>(kSeconds), size);
    FILE* p = popen(command, "r");
    if (!p) return 0;
    char line[512];
    double result = 0;
    while (std::fgets(line, sizeof line, p)) {
        // "+F:<n>:<name>:<bytes per second>"
        std::string text(line);
        if (text.rfind("+F:", 0) != 0) continue;
        size_t last = text.rfind(':');
        result = std::atof(text.c_str() + last + 1);
    }
    pclose(p);
    return result;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Ours and openssl speed (a child, which inherits this) on one core of those allowed: left to move, either could
// land on a core whose sibling is busy, which here measured up to 40 % slower and decided the ratio.
void pinToOneCore() {
    cpu_set_t allowed;
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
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
    // Over five rounds the 1,400-byte decode read 1.25, 1.23 and 1.09 in three runs beside other load.
    const int kRounds = std::max(3, roundsText ? std::atoi(roundsText) : 9);
    std::printf("%-8s %14s %14s %14s\n", "frame", "encode MB/s", "decode MB/s", "openssl MB/s");
    std::vector<std::string> summary;
    for (size_t size : {size_t{64}, size_t{1024}, size_t{1400}}) {
        std::vector<double> encodeRatio, decodeRatio, enc, dec, ref;
        bool ok = true;
        for (int round = 0; round < kRounds; ++round) {
            Figures ours;
            double reference = 0;
            if (round % 2 == 0) {
                reference = opensslSpeed(size);
                ours = codecSpeed(size);
            } else {
                ours = codecSpeed(size);
                reference = opensslSpeed(size);
            }
            if (reference <= 0) {
                std::printf("bench_codec: openssl speed gave no figure; skipped\n");
                return 0;
            }
            ok = ok && ours.ok;
            encodeRatio.push_back(ours.encode / reference);
            decodeRatio.push_back(ours.decode / reference);
            enc.push_back(ours.encode);
            dec.push_back(ours.decode);
            ref.push_back(reference);
        }
        std::printf("%-8zu %14.1f %14.1f %14.1f%s\n", size, median(enc) / 1e6, median(dec) / 1e6, median(ref) / 1e6,
                    ok ? "" : "  (failed)");
        char line[160];
        std::snprintf(line, sizeof line,
                      "codec %4zu B frames: encode / openssl speed = %.2f, decode / openssl speed = %.2f", size,
                      median(encodeRatio), median(decodeRatio));
        summary.push_back(line);
    }
    for (const auto& line : summary) std::printf("%s\n", line.c_str());
    return 0;
}
