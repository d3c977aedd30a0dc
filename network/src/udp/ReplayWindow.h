#pragma once
#include <array>
#include <cstdint>

namespace qavra_network {

// Owned by whoever opens one channel's datagrams (the UDP client's loop); not locked.
// Drops datagrams of one connection that came before, as DTLS and IPsec do: it keeps the highest frame counter
// taken and a bitmap of the SIZE counters up to it. A counter already taken, or SIZE or more behind the highest,
// is refused. Only datagrams that authenticated may be offered, so a forged counter can neither mark a slot nor
// move the window.
class ReplayWindow {
public:
    // A late world update is still of use to the game, so the window is wider than the 64 DTLS suggests: even
    // at a hundred datagrams a second 1024 counters span ten seconds, more reordering than any path shows and
    // longer than the 5 s of silence after which the game stops waiting. The bitmap is 128 bytes.
    static constexpr uint32_t SIZE = 1024;

    // Whether the datagram with this counter is new to the connection; it is marked as taken when it is.
    // Counters never wrap within a connection (a sender that spent them moves to a new connection id), so one
    // that seems to wrap is far behind and refused: taking it would accept a repeated IV.
    bool accept(uint32_t counter);
    // Whether accept would take the counter; marks nothing.
    bool isNew(uint32_t counter) const;
    // A new connection numbers from the start again.
    void restart();

private:
    static constexpr uint32_t WORD_BITS = 64;

    bool isMarked(uint32_t counter) const;
    void mark(uint32_t counter);
    void unmark(uint32_t counter);

    bool started = false;
    uint32_t highest = 0;
    // Counter c has slot c % SIZE; the slots hold the counters (highest - SIZE, highest].
    std::array<uint64_t, SIZE / WORD_BITS> taken{};
};

}  // namespace qavra_network
