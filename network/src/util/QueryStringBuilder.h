#pragma once
#include <concepts>
#include <map>
#include <string>
#include <type_traits>

#include "QavraNetwork/Optional.h"

namespace qavra_network {

// A plain value filled and rendered by one thread. Nothing is escaped: callers escape values that need it.
class QueryStringBuilder {
public:
    void add(const std::string& key, const std::string& value) { entries.emplace(key, value); }
    void add(const std::string& key, const char* value) { entries.emplace(key, value ? value : ""); }
    void add(const std::string& key, bool value) { entries.emplace(key, value ? "true" : "false"); }
    template <typename I>
    requires(std::integral<I> && !std::same_as<I, bool>) void add(const std::string& key, I value) {
        entries.emplace(key, std::to_string(value));
    }

    void addIfNotEmpty(const std::string& key, const std::string& value) {
        if (!value.empty()) add(key, value);
    }
    void addIfNotEmpty(const std::string& key, const char* value) {
        if (value != nullptr && *value != '\0') add(key, value);
    }
    void addIfNotFalse(const std::string& key, bool value) {
        if (value) add(key, true);
    }
    template <typename I>
    requires(std::integral<I> && !std::same_as<I, bool>) void addIfNotZero(const std::string& key, I value) {
        if (value != 0) add(key, value);
    }

    // Only a present value is added: texts as they are, booleans as "true"/"false", enumerations as their number.
    template <typename T>
    void addOptional(const std::string& key, const Optional<T>& value) {
        if (!value.hasValue()) return;
        const T v = value.getValue();
        if constexpr (std::is_same_v<T, std::string>) {
            add(key, v);
        } else if constexpr (std::is_same_v<T, bool>) {
            add(key, v);
        } else if constexpr (std::is_enum_v<T>) {
            add(key, static_cast<std::underlying_type_t<T>>(v));
        } else {
            add(key, std::to_string(v));
        }
    }

    // "key=value" pairs in key order (equal keys in insertion order) joined by "&"; "?" in front when asked
    // and at least one pair exists.
    std::string getString(bool withQuestionMark) const;

private:
    std::multimap<std::string, std::string> entries;
};

}  // namespace qavra_network
