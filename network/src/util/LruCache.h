#pragma once
#include <cstddef>
#include <list>
#include <unordered_map>
#include <utility>

namespace qavra_network {

// A fixed-capacity map that recycles its least recently used entry. No lock: its owner serialises access.
// Every entry is allocated at construction; afterwards entries are only moved, never made or freed.
template <typename K, typename V>
class LruCache {
public:
    explicit LruCache(std::size_t capacity) : capacity(capacity), entries(capacity) {
        index.max_load_factor(1.0f);
        index.reserve(capacity);
    }

    // Makes key the most recently used and answers its value for the caller to fill. A recycled entry still
    // holds what its previous key stored, so callers keep the key's identity inside the value.
    V& add(const K& key) {
        if (capacity == 0) {
            // Nothing can be kept; answer a scratch value so the caller still has somewhere to write.
            scratch = V{};
            return scratch;
        }
        if (auto found = index.find(key); found != index.end()) {
            entries.splice(entries.begin(), entries, found->second);
            return found->second->second;
        }
        auto last = std::prev(entries.end());
        entries.splice(entries.begin(), entries, last);
        if (index.size() >= capacity) index.erase(last->first);
        last->first = key;
        index.emplace(key, last);
        return last->second;
    }

    // Looks a key up without changing which entry goes next.
    const V* find(const K& key) const {
        auto found = index.find(key);
        return found == index.end() ? nullptr : &found->second->second;
    }

    std::size_t size() const { return index.size(); }

private:
    using Entries = std::list<std::pair<K, V>>;

    std::size_t capacity;
    Entries entries;  // most recently used first; spare default entries at the back
    std::unordered_map<K, typename Entries::iterator> index;
    V scratch{};
};

}  // namespace qavra_network
