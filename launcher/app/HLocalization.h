#pragma once
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

// Texts of the launcher by message key, for the current language with English as the fallback.
// Owned by the main thread (no lock; the maps must not be used from another thread).
class HLocalization {
public:
    using TextMap = std::unordered_map<std::string, std::string>;

    // Language files are messages_<code>.properties in `resourcesDir`; empty means the
    // application resources (GetResourcesFolder()).
    explicit HLocalization(std::filesystem::path resourcesDir = {});

    static bool IsKnownLanguage(const std::string& code);
    bool IsCurrentLanguage(const std::string& code) const { return code == currentLanguage; }
    void SetLanguage(const std::string& code);
    void LoadLanguage(const std::string& code, TextMap& target);
    // The file's bytes; empty pointer when the file is missing, unreadable or empty.
    std::shared_ptr<std::vector<std::uint8_t>> GetLanguage(const std::string& code);
    // Copies: a later SetLanguage replaces the maps the texts come from.
    std::string GetText(const std::string& key) const;
    std::string GetTextEnglish(const std::string& key) const;
    // Stores currentLanguage in prefs.xml at `path` (atomically; other elements kept).
    // False when the file could not be written.
    bool WriteLanguageToPrefs(const std::filesystem::path& path) const;

    const std::string& GetCurrentLanguage() const { return currentLanguage; }

    // The byte-level .properties parser: empties `target`, then fills it.
    static void ParseProperties(const std::uint8_t* bytes, std::size_t size, TextMap& target);

private:
    std::filesystem::path resourcesDir_;
    TextMap currentTexts;
    TextMap englishTexts;
    std::string currentLanguage;
};

// The launcher's language switch without the retitling: an unknown code is logged
// ("Launcher: Unknown Lanaguage: '<code>'") and ignored, the current language changes nothing,
// any other is logged ("Launcher: Setting Lanaguage: '<code>'") and switched to. True when the
// language changed, so the caller retitles its window and menus.
bool SwitchLauncherLanguage(HLocalization& localization, const std::string& code);

// Placeholder substitution for texts that come from the language files. The texts are never
// handed to printf: "%@" takes the next argument as text, "%d" the next as a number, "%N$@" and
// "%N$d" name the argument, "%%" is a percent sign. An argument of the other kind is written in
// its own form; a placeholder without an argument, or any other "%" sequence, is kept as written.
using LocalizedArg = std::variant<std::string, long long>;
std::string FormatLocalizedText(const std::string& text, const std::vector<LocalizedArg>& args);

// The placeholder signature of a text: one letter per argument in argument order, '@' for a
// text and 'd' for a number ("d@d" for code, file, line). "!" when the text mixes forms, names
// an argument twice or skips one.
std::string PlaceholderSignature(const std::string& text);
