/*
 * Judges a datagram by its frame counter alone, with a ring of bits that moves forward with the
 * highest counter accepted. accept lets isNew decide, then frees the slots it passes over and
 * marks its own.
 */
#include "udp/ReplayWindow.h"

namespace qavra_network {

bool ReplayWindow::accept(uint32_t counter) {
    if (!isNew(counter)) return false;
    if (!started) {
        started = true;
        highest = counter;
    } else if (counter > highest) {
        if (counter - highest >= SIZE) {
            taken.fill(0);
        } else {
            // The slots of the counters passed over last held counters that now fall behind the window.
            for (uint32_t passed = highest + 1; passed != counter; ++passed) unmark(passed);
        }
        highest = counter;
    }
    mark(counter);
    return true;
}

bool ReplayWindow::isNew(uint32_t counter) const {
    if (!started || counter > highest) return true;
    // With highest at 2000, counter 977 is 1023 behind and its bit decides; 976 is 1024 behind and
    // is refused, because its slot now belongs to 2000.
    return highest - counter < SIZE && !isMarked(counter);
}

void ReplayWindow::restart() {
    started = false;
    highest = 0;
    taken.fill(0);
}

bool ReplayWindow::isMarked(uint32_t counter) const {
    const uint32_t slot = counter % SIZE;
    return (taken[slot / WORD_BITS] >> (slot % WORD_BITS)) & 1;
}

void ReplayWindow::mark(uint32_t counter) {
    const uint32_t slot = counter % SIZE;
    taken[slot / WORD_BITS] |= uint64_t{1} << (slot % WORD_BITS);
}

void ReplayWindow::unmark(uint32_t counter) {
    const uint32_t slot = counter % SIZE;
    taken[slot / WORD_BITS] &= ~(uint64_t{1} << (slot % WORD_BITS));
}

}  // namespace qavra_network
