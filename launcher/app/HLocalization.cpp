// The launcher's texts loaded per language, with their placeholders filled in.
#include "app/HLocalization.h"

#include <tinyxml2.h>

#include <cstdio>
#include <fstream>
#include <map>

#include "log/Log.h"
#include "platform/AtomicFile.h"
#include "platform/Folders.h"

namespace {

// Keeps two text maps, one for the current language and one for English, and answers lookups from
// the first before the second. SetLanguage drives the loading: GetLanguage reads a file's bytes
// and ParseProperties turns them into map entries. Texts may hold placeholders, which
// FormatLocalizedText fills in and PlaceholderSignature summarises; both go through
// scanPlaceholders, so they agree on what counts as one. WriteLanguageToPrefs stores only the
// language code and is not called by the switch, so keeping the choice is a separate step for the
// caller.
const char* const kKnownLanguages[] = {"de", "en", "es", "fr", "it", "ja", "ko", "nl", "zh"};

// Returns 0 for ASCII, for continuation bytes and for anything from 0xF8 up, which tells the
// parser to treat the byte singly.
int utf8SequenceLength(std::uint8_t lead) {
    if (lead >= 0xC0 && lead <= 0xDF) return 2;
    if (lead >= 0xE0 && lead <= 0xEF) return 3;
    if (lead >= 0xF0 && lead <= 0xF7) return 4;
    return 0;
}

bool continuationBytes(const std::uint8_t* bytes, int count) {
    for (int i = 0; i < count; ++i)
        if ((bytes[i] & 0xC0) != 0x80) return false;
    return true;
}

struct Placeholder {
    std::size_t begin, end;  // [begin, end) in the text
    int position;            // 1-based explicit position, 0 when sequential
    char kind;               // '@', 'd', '%'
};

// Finds the placeholders we substitute; anything else starting with "%" is left alone.
std::vector<Placeholder> scanPlaceholders(const std::string& text) {
    std::vector<Placeholder> out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%' || i + 1 >= text.size()) continue;
        char c = text[i + 1];
        if (c == '%' || c == '@' || c == 'd') {
            out.push_back({i, i + 2, 0, c});
            // Skips the second character too, so "%%d" is a percent sign followed by a plain d and
            // not a "%d".
            ++i;
            continue;
        }
        // Reads at most three digits, which keeps pos far from overflow. "%12$d" at i = 0 stops
        // with j = 3 on the '$' and is recorded as [0, 5) with position 12; "%0$d" and "%1000$d"
        // do not qualify and stay plain text.
        std::size_t j = i + 1;
        int pos = 0;
        while (j < text.size() && j - i <= 3 && text[j] >= '0' && text[j] <= '9') pos = pos * 10 + (text[j++] - '0');
        if (pos > 0 && j + 1 < text.size() && text[j] == '$' && (text[j + 1] == '@' || text[j + 1] == 'd')) {
            out.push_back({i, j + 2, pos, text[j + 1]});
            i = j + 1;
        }
    }
    return out;
}

}  // namespace

HLocalization::HLocalization(std::filesystem::path resourcesDir) : resourcesDir_(std::move(resourcesDir)) {}

bool HLocalization::IsKnownLanguage(const std::string& code) {
    for (const char* known : kKnownLanguages)
        if (code == known) return true;
    return false;
}

void HLocalization::SetLanguage(const std::string& code) {
    if (!IsKnownLanguage(code) || IsCurrentLanguage(code)) return;
    currentLanguage = code;
    LoadLanguage(code, currentTexts);
    // English is loaded once and reused by later switches; when it is itself the first language,
    // its map is copied instead of reading the file twice.
    if (!englishTexts.empty()) return;
    if (code == "en" && !currentTexts.empty()) {
        englishTexts = currentTexts;
        return;
    }
    LoadLanguage("en", englishTexts);
}

std::shared_ptr<std::vector<std::uint8_t>> HLocalization::GetLanguage(const std::string& code) {
    std::filesystem::path dir = resourcesDir_.empty() ? qavra::launcher::GetResourcesFolder() : resourcesDir_;
    if (dir.empty()) return nullptr;
    std::ifstream in(dir / ("messages_" + code + ".properties"), std::ios::binary);
    if (!in) return nullptr;
    auto bytes = std::make_shared<std::vector<std::uint8_t>>((std::istreambuf_iterator<char>(in)),
                                                             std::istreambuf_iterator<char>());
    if (in.bad() || bytes->empty()) return nullptr;
    return bytes;
}

void HLocalization::LoadLanguage(const std::string& code, TextMap& target) {
    auto bytes = GetLanguage(code);
    // Without bytes the target is left untouched, because only ParseProperties clears it.
    if (!bytes) return;
    ParseProperties(bytes->data(), bytes->size(), target);
}

void HLocalization::ParseProperties(const std::uint8_t* bytes, std::size_t size, TextMap& target) {
    target.clear();
    std::string key, text;
    bool inKey = true, comment = false;
    for (std::size_t i = 0; i < size;) {
        std::uint8_t b = bytes[i];
        // The size check comes before continuationBytes, so a sequence cut off by the end of the
        // buffer is not read past it.
        if (int len = utf8SequenceLength(b); len > 0 && i + len <= size && continuationBytes(bytes + i + 1, len - 1)) {
            // A whole multi-byte sequence is text even inside a key or a comment line. A lead byte whose
            // followers are not continuation bytes (a Latin-1 "é" before the line end) is a plain byte, so
            // it cannot swallow the line feed and with it the next entry.
            text.append(reinterpret_cast<const char*>(bytes + i), len);
            i += len;
            continue;
        }
        if (b == '\n') {
            // An entry is stored when its line feed arrives, and only if a '=' has ended the key,
            // so blank lines and lines without '=' add nothing. A repeated key keeps the later
            // text.
            if (!comment && !inKey) target[key] = text;
            text.clear();
            key.clear();
            inKey = true;
            comment = false;
        } else if (comment || b == '\r') {
        } else if (b == '#' && inKey && text.empty()) {
            comment = true;
        } else if (b == '=') {
            if (inKey) {
                key = std::move(text);
                // A moved-from string has an unspecified value, so it must be cleared before the
                // value is collected in it.
                text.clear();
                inKey = false;
            }
        } else if (b == '\\' && !inKey && i + 1 < size && bytes[i + 1] == 'n') {
            text += '\n';
            ++i;
        } else {
            text += static_cast<char>(b);
        }
        ++i;
    }
}

std::string HLocalization::GetText(const std::string& key) const {
    // A key that is present with an empty text counts as found and does not fall back to English.
    if (auto it = currentTexts.find(key); it != currentTexts.end()) return it->second;
    return GetTextEnglish(key);
}

std::string HLocalization::GetTextEnglish(const std::string& key) const {
    if (auto it = englishTexts.find(key); it != englishTexts.end()) return it->second;
    return "";
}

bool HLocalization::WriteLanguageToPrefs(const std::filesystem::path& path) const {
    tinyxml2::XMLDocument doc;
    std::error_code ec;
    // A file that exists but does not parse is dropped, and a new document is built from the
    // elements below.
    if (std::filesystem::exists(path, ec) && doc.LoadFile(path.c_str()) != tinyxml2::XML_SUCCESS) doc.Clear();
    tinyxml2::XMLElement* root = doc.FirstChildElement("QAVRA");
    if (!root) root = doc.InsertEndChild(doc.NewElement("QAVRA"))->ToElement();
    tinyxml2::XMLElement* config = root->FirstChildElement("CONFIG");
    if (!config) config = root->InsertEndChild(doc.NewElement("CONFIG"))->ToElement();
    tinyxml2::XMLElement* language = config->FirstChildElement("LANGUAGE");
    if (!language) language = config->InsertEndChild(doc.NewElement("LANGUAGE"))->ToElement();
    // SetText only replaces a leading text node, so other children are removed first to leave the
    // code as the sole content.
    language->DeleteChildren();
    language->SetText(currentLanguage.c_str());
    // Prints to memory; CStrSize counts the terminating null, which is why one is subtracted when
    // writing.
    tinyxml2::XMLPrinter printer(nullptr, false);
    doc.Print(&printer);
    // A crash mid-write must leave the previous prefs.xml, never a cut or empty one.
    return qavra::launcher::WriteFileAtomically(path, std::string_view(printer.CStr(), printer.CStrSize() - 1));
}

bool SwitchLauncherLanguage(HLocalization& localization, const std::string& code) {
    char line[5000];
    if (!HLocalization::IsKnownLanguage(code)) {
        snprintf(line, sizeof line, "Launcher: Unknown Lanaguage: '%s'\n", code.c_str());
        Log(line);
        return false;
    }
    // Checked here as well as in SetLanguage, which returns nothing and so could not tell the
    // caller whether to retitle.
    if (localization.IsCurrentLanguage(code)) return false;
    snprintf(line, sizeof line, "Launcher: Setting Lanaguage: '%s'\n", code.c_str());
    Log(line);
    localization.SetLanguage(code);
    return true;
}

std::string FormatLocalizedText(const std::string& text, const std::vector<LocalizedArg>& args) {
    std::string out;
    std::size_t last = 0, next = 0;
    // Copies the plain text before each placeholder, then its replacement. With "100%% of %d" and
    // the argument 7, the placeholders are [3, 5) and [9, 11), giving "100% of 7".
    for (const Placeholder& p : scanPlaceholders(text)) {
        out.append(text, last, p.begin - last);
        last = p.end;
        if (p.kind == '%') {
            out += '%';
            continue;
        }
        // Explicit positions are turned from 1-based to 0-based and do not advance next, which
        // counts sequential placeholders only.
        std::size_t index = p.position > 0 ? static_cast<std::size_t>(p.position - 1) : next++;
        if (index >= args.size()) {
            out.append(text, p.begin, p.end - p.begin);
            continue;
        }
        // The type held by the argument decides the output, not the placeholder's letter, so
        // std::get below cannot meet the wrong alternative.
        if (auto* s = std::get_if<std::string>(&args[index]))
            out += *s;
        else
            out += std::to_string(std::get<long long>(args[index]));
    }
    out.append(text, last, std::string::npos);
    return out;
}

std::string PlaceholderSignature(const std::string& text) {
    // Ordered by position, so "%2$d %1$@" gives "@d", the argument order and not the order in the
    // text.
    std::map<int, char> byPosition;
    bool sequential = false, positional = false;
    int next = 1;
    for (const Placeholder& p : scanPlaceholders(text)) {
        if (p.kind == '%') continue;
        int pos = p.position > 0 ? p.position : next++;
        (p.position > 0 ? positional : sequential) = true;
        if (byPosition.count(pos)) return "!";
        byPosition[pos] = p.kind;
    }
    if (sequential && positional) return "!";
    std::string sig;
    int expect = 1;
    for (auto& [pos, kind] : byPosition) {
        // Positions must run 1, 2, 3 without a gap: "%1$@ %3$d" meets 3 where 2 is expected. A
        // text without arguments gives an empty signature.
        if (pos != expect++) return "!";
        sig += kind;
    }
    return sig;
}
