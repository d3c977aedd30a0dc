#pragma once
#include <array>
#include <string>

namespace qavra_network {

// The user-interface language that goes out as "Accept-Language"; NONE sends no such line.
enum LanguageType : int {
    NONE = 0,
    ENGLISH = 1,
    GERMAN = 2,
    SPANISH = 3,
    FRENCH = 4,
    ITALIAN = 5,
    JAPANESE = 6,
    KOREAN = 7,
    CHINESE_SIMPLIFIED = 8,
    CHINESE_TRADITIONAL = 9,
};

inline const std::array<std::string, 10> languageTypeStr = {"",   "en", "de", "es", "fr",
                                                            "it", "ja", "ko", "zh", "zh-hant"};

// A value outside the table (negative, or 10 and above) has no text.
inline std::string languageText(LanguageType language) {
    const int index = static_cast<int>(language);
    return index >= 0 && index < static_cast<int>(languageTypeStr.size()) ? languageTypeStr[index] : std::string();
}

}  // namespace qavra_network
