#pragma once
// Readable names for enumerations, built from the enumerator list kept as text beside each declaration.
#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace qavra_network {

// Hashes an enumerator by its integer value, so scoped enumerations can key unordered maps.
struct EnumClassHash {
    template <typename E>
    std::size_t operator()(E value) const noexcept {
        return static_cast<std::size_t>(value);
    }
};

template <typename E>
using EnumNameMap = std::unordered_map<E, std::string, EnumClassHash>;

// The (value, enumerator name) pairs of a declaration text such as "A = 5, B, C = 2,", in text order;
// an enumerator whose value was already listed is left out, so the first name of a value stays.
std::vector<std::pair<int, std::string>> parseEnumDeclaration(std::string_view declarationText);

// Maps every listed value to "TypeName::ENUMERATOR".
template <typename E>
EnumNameMap<E> makeEnumNameMap(std::string_view typeName, std::string_view declarationText) {
    EnumNameMap<E> enumToString;
    std::string prefix(typeName);
    prefix += "::";
    for (auto& [value, name] : parseEnumDeclaration(declarationText)) {
        enumToString.emplace(static_cast<E>(value), prefix + name);
    }
    return enumToString;
}

}  // namespace qavra_network

// Declares a scoped enumeration together with its enumerator list as one text (Name##Declaration),
// so the name map can never drift from the declaration.
#define QAVRA_ENUM_WITH_NAMES(Name, Underlying, ...) \
    enum class Name : Underlying { __VA_ARGS__ };    \
    inline constexpr const char* Name##Declaration = #__VA_ARGS__

// Declares the map function, for the header beside the enumeration.
#define QAVRA_DECLARE_ENUM_NAME_MAP(Name) const ::qavra_network::EnumNameMap<Name>& get##Name##Map()

// Defines the map function of an enumeration declared with QAVRA_ENUM_WITH_NAMES; the static is built
// once, and a second thread asking for it at the same time waits for the first.
#define QAVRA_DEFINE_ENUM_NAME_MAP(Name)                                      \
    const ::qavra_network::EnumNameMap<Name>& get##Name##Map() {              \
        static const ::qavra_network::EnumNameMap<Name> enumToString =        \
            ::qavra_network::makeEnumNameMap<Name>(#Name, Name##Declaration); \
        return enumToString;                                                  \
    }
