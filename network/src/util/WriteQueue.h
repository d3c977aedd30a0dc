#pragma once
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

namespace qavra_network {

// What waits to be written to one peer, written one buffer at a time so two never interleave on the stream, and
// held up to a bound in bytes: a peer that does not read must not make us hold without end what we send it.
// Belongs to the thread of its link.
class WriteQueue {
public:
    using Buffer = std::shared_ptr<std::vector<uint8_t>>;

    explicit WriteQueue(size_t maxBytes) : maxBytes(maxBytes) {}

    // False, and nothing taken, when the buffer would take what is held past the bound. A buffer alone is taken
    // whatever its size: it could never go otherwise.
    bool push(Buffer buffer) {
        if (heldBytes != 0 && heldBytes + buffer->size() > maxBytes) return false;
        heldBytes += buffer->size();
        waiting.push_back(std::move(buffer));
        return true;
    }
    // The next buffer to write, off the queue, and the writer busy with it; empty, and the writer idle, when none
    // waits.
    Buffer next() {
        if (waiting.empty()) {
            busy = false;
            return nullptr;
        }
        busy = true;
        underWay = std::move(waiting.front());
        waiting.pop_front();
        return underWay;
    }
    // A write is under way: its completion takes the next one.
    bool writing() const { return busy; }
    // The write of the buffer last taken by next() has ended. False, and nothing changed, for a buffer that is not
    // that one: its connection went away, and its completion has nothing left to do.
    bool written(const Buffer& buffer) {
        if (!buffer || buffer != underWay) return false;
        heldBytes -= buffer->size();
        underWay.reset();
        return true;
    }
    // The connection went away with what it held, its socket closed. A write still under way was abandoned with
    // it: its completion must not take the next.
    void clear() {
        waiting.clear();
        underWay.reset();
        heldBytes = 0;
        busy = false;
    }
    // Of the buffers waiting and the one being written.
    size_t held() const { return heldBytes; }

private:
    const size_t maxBytes;
    std::deque<Buffer> waiting;
    Buffer underWay;
    bool busy = false;
    size_t heldBytes = 0;
};

}  // namespace qavra_network
