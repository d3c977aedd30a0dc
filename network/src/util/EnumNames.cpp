/*
 * Parses the text of an enumerator list into number and name pairs in order of declaration,
 * numbering entries without a value as C++ does. One pass over the characters collects a name and
 * an optional number, and a comma or the end of the text closes the entry.
 */
#include "QavraNetwork/EnumNames.h"

#include <cctype>
#include <set>

#include "QavraNetwork/NetworkRequestOutcome.h"

namespace qavra_network {

std::vector<std::pair<int, std::string>> parseEnumDeclaration(std::string_view declarationText) {
    std::vector<std::pair<int, std::string>> entries;
    std::set<int> seen;
    std::string name;
    std::string number;
    bool afterEquals = false;
    // Starting at -1 gives a first entry without a value the number 0: "A, B = 5, C" yields 0, 5
    // and 6.
    int lastNumber = -1;
    auto endEntry = [&] {
        // A trailing comma leaves an empty name, which adds no entry.
        if (!name.empty()) {
            // Values must be written as decimal numbers; stoi throws when one starts with a name,
            // as in "B = A".
            const int value = number.empty() ? lastNumber + 1 : std::stoi(number, nullptr, 10);
            lastNumber = value;
            // The first name of a repeated number wins, yet counting goes on from the repeat: "A =
            // 1, B = 1, C" yields A for 1 and C for 2.
            if (seen.insert(value).second) entries.emplace_back(value, name);
        }
        name.clear();
        number.clear();
        afterEquals = false;
    };
    for (char c : declarationText) {
        if (std::isspace(static_cast<unsigned char>(c))) continue;
        if (c == '=') {
            afterEquals = true;
        } else if (c == ',') {
            endEntry();
        } else {
            (afterEquals ? number : name).push_back(c);
        }
    }
    endEntry();
    return entries;
}

QAVRA_DEFINE_ENUM_NAME_MAP(NetworkRequestOutcome)

}  // namespace qavra_network
