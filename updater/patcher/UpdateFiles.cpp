// Reading and writing the update files: version files, manifests, the name file and the marker.
#include "patcher/UpdateFiles.h"

#include <tinyxml2.h>

#include <cctype>
#include <charconv>
#include <climits>
#include <cstdio>
#include <fstream>
#include <unordered_map>

namespace qavra::updater {

namespace update_files {

// Turns the texts of version files and manifests into checked values, and writes the small
// NUL-ended name and marker files. The XML readers come in pairs, one for a path and one for bytes
// in memory; both clear `out`, load a Document, keep its error code in `out` and pass it to one
// shared function that checks the fields. That function relies on the number parsers, which answer
// nullopt for text they refuse, and a refused field refuses the file. Nothing is kept between
// calls.
std::optional<Version> ParseVersion(const std::string& text) {
    // What "%d.%d.%d" reads: blanks, a sign and digits per number, a dot between them; reading
    // stops at the first text that does not fit, the numbers not read stay 0. A number beyond
    // 32 bits would wrap into another version, so it makes the whole text malformed.
    Version v;
    int* parts[] = {&v.major, &v.minor, &v.patch};
    const char* p = text.c_str();
    const char* end = p + text.size();
    for (size_t i = 0; i < 3; ++i) {
        if (i > 0) {
            if (p == end || *p != '.') break;
            ++p;
        }
        while (p != end && std::isspace(static_cast<unsigned char>(*p))) ++p;
        bool negative = p != end && *p == '-';
        if (p != end && (*p == '-' || *p == '+')) ++p;
        const char* digits = p;
        while (p != end && *p >= '0' && *p <= '9') ++p;
        // No digits ends the reading without an error: "1.2" gives 1, 2, 0 and an empty text gives
        // 0, 0, 0.
        if (p == digits) break;
        // Read in 64 bits so that a number just beyond 32 bits is seen by the range check below
        // instead of wrapping. "2147483648" is refused there, "-2147483648" still fits.
        int64_t value = 0;
        auto [stop, ec] = std::from_chars(digits, p, value);
        if (ec != std::errc() || stop != p) return std::nullopt;
        if (negative) value = -value;
        if (value < INT32_MIN || value > INT32_MAX) return std::nullopt;
        *parts[i] = static_cast<int>(value);
    }
    return v;
}

// A malformed text on either side gives nullopt, which callers must keep apart from 0, the answer
// for equal versions. "1.2" and "1.2.0" parse to the same numbers.
std::optional<int> CompareVersions(const std::string& a, const std::string& b) {
    auto va = ParseVersion(a), vb = ParseVersion(b);
    if (!va || !vb) return std::nullopt;
    auto order = *va <=> *vb;
    return order < 0 ? -1 : (order > 0 ? 1 : 0);
}

namespace {

// The result points into the caller's bytes, so those must outlive it. A text of blanks alone
// becomes empty.
std::string_view trimmed(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

// from_chars takes neither leading blanks nor a '+', so callers strip these first. The end check
// refuses a number followed by anything else, such as "12a".
template <typename T>
std::optional<T> parseWhole(std::string_view s) {
    T value{};
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return value;
}

}  // namespace

// Signed and unsigned decimal forms of one CRC-32 give the same value: "-2" and "4294967294" both
// become 4294967294. Below -2147483648 or above 4294967295 the text is refused, not cut to 32
// bits.
std::optional<uint32_t> ParseChecksum(std::string_view text) {
    text = trimmed(text);
    if (!text.empty() && text.front() == '+') {
        // One sign only: "+-1" is no number.
        text.remove_prefix(1);
        if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
    }
    if (text.empty()) return std::nullopt;
    if (text.front() == '-') {
        auto v = parseWhole<int64_t>(text);
        if (!v || *v < INT32_MIN) return std::nullopt;
        return static_cast<uint32_t>(static_cast<int32_t>(*v));
    }
    auto v = parseWhole<uint64_t>(text);
    if (!v || *v > UINT32_MAX) return std::nullopt;
    return static_cast<uint32_t>(*v);
}

std::optional<uint64_t> ParseLength(std::string_view text) {
    text = trimmed(text);
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    // The '-' is refused here, and a second '+' fails in parseWhole, which accepts digits only for
    // an unsigned type.
    if (text.empty() || text.front() == '-') return std::nullopt;
    return parseWhole<uint64_t>(text);
}

std::optional<int64_t> ParseModified(std::string_view text) {
    std::string s(trimmed(text));
    int f[6];
    char tail;
    // The trailing %c catches leftover text: "2024-1-2 3:4:5" converts six fields, the same with
    // an "x" behind it seven, and anything but six is refused.
    if (std::sscanf(s.c_str(), "%d-%d-%d %d:%d:%d%c", &f[0], &f[1], &f[2], &f[3], &f[4], &f[5], &tail) != 6) {
        return std::nullopt;
    }
    struct tm t {};
    t.tm_year = f[0];
    t.tm_mon = f[1];
    t.tm_mday = f[2];
    t.tm_hour = f[3];
    t.tm_min = f[4];
    t.tm_sec = f[5];
    // A negative value makes mktime work out itself whether daylight saving time applies.
    t.tm_isdst = -1;
    return static_cast<int64_t>(mktime(&t));
}

std::optional<std::string> ReadVersionFileName(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    // One byte more than the limit is asked for, so a file that is too long shows as such in
    // ParseVersionFileName instead of being cut to a name that looks whole.
    std::string content(VERSION_FILE_NAME_LIMIT + 1, '\0');
    in.read(content.data(), static_cast<std::streamsize>(content.size()));
    content.resize(static_cast<size_t>(in.gcount()));
    return ParseVersionFileName(content);
}

std::optional<std::string> ParseVersionFileName(std::string_view bytes) {
    if (bytes.size() > VERSION_FILE_NAME_LIMIT) return std::nullopt;
    // Without a NUL, find gives npos and the whole text is the name. An empty file gives an empty
    // name, not nullopt.
    return std::string(bytes.substr(0, bytes.find('\0')));
}

namespace {
bool writeBytes(const std::filesystem::path& file, const std::string& text) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(text.c_str(), static_cast<std::streamsize>(text.size() + 1));  // with its NUL
    // Closed before the state is tested, so a failure while flushing the buffer counts too. A
    // failed open also ends as false, since the stream stays failed.
    out.close();
    return static_cast<bool>(out);
}
}  // namespace

bool WriteVersionFileName(const std::filesystem::path& file, const std::string& name) {
    return writeBytes(file, name);
}

bool WriteUpdateMarker(const std::filesystem::path& file) {
    return writeBytes(file, UPDATE_MARKER_TEXT);
}

namespace {

// Owns the parsed tree: element pointers taken from it are valid only while it lives. Both calls
// return tinyxml2's error code, 0 for success.
struct Document {
    tinyxml2::XMLDocument doc{true, tinyxml2::PRESERVE_WHITESPACE};
    int load(const std::filesystem::path& file) { return doc.LoadFile(file.c_str()); }
    int parse(std::string_view bytes) { return doc.Parse(bytes.data(), bytes.size()); }
};

// Element and attribute texts are taken as written except for surrounding blanks, which a
// hand-edited file may carry.
std::optional<std::string> attribute(const tinyxml2::XMLElement* e, const char* name) {
    const char* value = e->Attribute(name);
    if (!value) return std::nullopt;
    return std::string(trimmed(value));
}

// An element that is absent, empty or holds only blanks gives nullopt, whereas an attribute that
// is present but empty counts as given.
std::optional<std::string> childText(const tinyxml2::XMLNode* entry, const char* name) {
    const tinyxml2::XMLElement* e = entry->FirstChildElement(name);
    if (!e || !e->GetText()) return std::nullopt;
    std::string text(trimmed(e->GetText()));
    if (text.empty()) return std::nullopt;
    return text;
}

}  // namespace

namespace {

ReadResult gameVersionFileOf(const Document& d, GameVersionFile& out) {
    if (out.xmlError != 0) return ReadResult::LOAD_FAILED;
    const tinyxml2::XMLElement* root = d.doc.FirstChildElement();
    if (!root) return ReadResult::MISSING_FIELD;
    auto version = attribute(root, "version");
    auto manifest = attribute(root, "manifest");
    if (!version || !manifest) return ReadResult::MISSING_FIELD;
    out.version = *version;
    out.manifest = *manifest;
    if (auto v = attribute(root, "manifest_checksum")) out.manifestChecksum = *v;
    if (auto v = attribute(root, "ver_cur_checksum")) out.verCurChecksum = *v;
    if (auto v = attribute(root, "mandatory_version")) out.mandatoryVersion = *v;
    // Checked after the fields are filled, so with UNSAFE_NAME `out` still holds the refused name;
    // only OK means it may be used as a path.
    if (!SafeInstallPath(out.manifest)) return ReadResult::UNSAFE_NAME;
    return ReadResult::OK;
}

}  // namespace

ReadResult ReadGameVersionFile(const std::filesystem::path& file, GameVersionFile& out) {
    out = GameVersionFile{};
    Document d;
    out.xmlError = d.load(file);
    return gameVersionFileOf(d, out);
}

ReadResult ParseGameVersionFile(std::string_view bytes, GameVersionFile& out) {
    out = GameVersionFile{};
    Document d;
    out.xmlError = d.parse(bytes);
    return gameVersionFileOf(d, out);
}

ReadResult ReadLauncherVersionFile(const std::filesystem::path& file, bool needUrl, LauncherVersionFile& out) {
    out = LauncherVersionFile{};
    Document d;
    out.xmlError = d.load(file);
    if (out.xmlError != 0) return ReadResult::LOAD_FAILED;
    const tinyxml2::XMLElement* root = d.doc.FirstChildElement();
    if (!root) return ReadResult::MISSING_FIELD;
    auto version = attribute(root, "version");
    if (!version) return ReadResult::MISSING_FIELD;
    out.version = *version;
    auto url = attribute(root, "URL");
    if (url) out.url = *url;
    // The version is already in `out` when a needed URL turns out to be missing.
    if (needUrl && !url) return ReadResult::MISSING_FIELD;
    return ReadResult::OK;
}

namespace {

// With `server` false only the path is required, but a length, date or checksum that is present
// must still parse. Entries read before a refusal stay in `out`; UnknownRelease::Mark uses them
// without looking at the result.
ReadResult manifestOf(const Document& d, bool server, Manifest& out) {
    if (out.xmlError != 0) return ReadResult::LOAD_FAILED;
    const tinyxml2::XMLElement* root = d.doc.FirstChildElement();
    if (!root) return ReadResult::MISSING_FIELD;
    if (server) {
        auto folder = attribute(root, "folder");
        if (!folder) return ReadResult::MISSING_FIELD;
        auto safe = SafeRelativePath(*folder);
        if (!safe) return ReadResult::UNSAFE_NAME;
        out.folder = *safe;
    }
    // The list is the root's first child node, whatever its name, so nothing may stand before it.
    const tinyxml2::XMLNode* list = root->FirstChild();
    if (!list) return ReadResult::MISSING_FIELD;
    std::unordered_map<std::string, std::optional<int64_t>> dates;
    // Every node in the list counts as an entry, so one without a path, even an XML comment,
    // refuses the manifest.
    for (const tinyxml2::XMLNode* node = list->FirstChild(); node; node = node->NextSibling()) {
        auto path = childText(node, "path");
        if (!path) return ReadResult::MISSING_FIELD;
        auto name = InstallName::Check(*path);
        if (!name) return ReadResult::UNSAFE_NAME;
        ManifestEntry entry(std::move(*name));
        auto length = childText(node, "length");
        auto modified = childText(node, "modified");
        auto checksum = childText(node, "checksum");
        // The manifest UnknownRelease::Mark writes has no folder and no dates, so it reads only as
        // an installed one.
        if (server && (!length || !modified || !checksum)) return ReadResult::MISSING_FIELD;
        if (length) {
            auto v = ParseLength(*length);
            if (!v) return ReadResult::MISSING_FIELD;
            entry.length = *v;
        }
        if (modified) {
            // mktime reads the time-zone file at every call; a manifest repeats few dates.
            auto known = dates.find(*modified);
            if (known == dates.end()) known = dates.emplace(*modified, ParseModified(*modified)).first;
            if (!known->second) return ReadResult::MISSING_FIELD;
            entry.modified = *known->second;
        }
        if (checksum) {
            auto v = ParseChecksum(*checksum);
            if (!v) return ReadResult::MISSING_FIELD;
            entry.checksum = *v;
            // The text is kept beside the number because CompareReleases compares texts: "-2" and
            // "4294967294" are one checksum but count as a changed file there.
            entry.checksumText = *checksum;
        }
        out.entries.push_back(std::move(entry));
    }
    return ReadResult::OK;
}

}  // namespace

ReadResult ReadManifest(const std::filesystem::path& file, bool server, Manifest& out) {
    out = Manifest{};
    Document d;
    out.xmlError = d.load(file);
    return manifestOf(d, server, out);
}

ReadResult ParseManifest(std::string_view bytes, bool server, Manifest& out) {
    out = Manifest{};
    Document d;
    out.xmlError = d.parse(bytes);
    return manifestOf(d, server, out);
}

}  // namespace update_files

}  // namespace qavra::updater
