#pragma once
#include <json/value.h>

#include <functional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace qavra_network {

// A value with a presence flag, passed by value; an absent optional holds a value-initialised T.
template <typename T>
class Optional {
public:
    Optional() = default;
    Optional(T value) : value(std::move(value)), present(true) {}  // NOLINT: implicit, like std::optional

    Optional& operator=(T newValue) {
        value = std::move(newValue);
        present = true;
        return *this;
    }

    bool hasValue() const { return present; }
    explicit operator bool() const { return present; }
    T getValue() const { return value; }

    void clearValue() {
        value = T{};
        present = false;
    }

    void setOrClear(bool isSet, T newValue) {
        if (isSet) {
            *this = std::move(newValue);
        } else {
            clearValue();
        }
    }

    // Turns a window of samples into one figure (minimum, average...) that is absent when there were none.
    template <typename U>
    void setOrClear(std::vector<U> values, const std::type_identity_t<std::function<T(std::vector<U>&)>>& reduce) {
        if (values.empty()) {
            clearValue();
        } else {
            *this = reduce(values);
        }
    }

    // Writes nothing when absent; otherwise the formatter's text, or the value itself as a JSON number or bool.
    void setJson(Json::Value& object, const std::string& key, const std::function<std::string(T)>& toText = {}) const {
        if (!present) return;
        if (toText) {
            object[key] = toText(value);
        } else if constexpr (std::is_same_v<T, bool>) {
            object[key] = value;
        } else if constexpr (std::is_enum_v<T>) {
            object[key] = static_cast<Json::Int64>(value);
        } else if constexpr (std::is_floating_point_v<T>) {
            object[key] = static_cast<double>(value);
        } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
            object[key] = static_cast<Json::Int64>(value);
        } else if constexpr (std::is_integral_v<T>) {
            object[key] = static_cast<Json::UInt64>(value);
        } else if constexpr (std::is_constructible_v<Json::Value, T>) {
            object[key] = Json::Value(value);
        }
    }

    bool operator==(const Optional& other) const {
        return present == other.present && (!present || value == other.value);
    }

private:
    T value{};
    bool present = false;
};

}  // namespace qavra_network
