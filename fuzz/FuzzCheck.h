#pragma once
// Shared by the fuzz targets: a property check that libFuzzer reports as a crash, and a scratch
// file for parsers that only read files.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#define FUZZ_CHECK(condition)                                                                     \
    do {                                                                                          \
        if (!(condition)) {                                                                       \
            std::fprintf(stderr, "%s:%d: property does not hold: %s\n", __FILE__, __LINE__, #condition); \
            std::abort();                                                                         \
        }                                                                                         \
    } while (0)

namespace fuzz {

// One folder per process under TMPDIR (scripts/fuzz points it at a folder it removes afterwards).
inline const std::filesystem::path& scratchFolder() {
    static const std::filesystem::path folder = [] {
        auto path = std::filesystem::temp_directory_path() / ("qavra-fuzz-" + std::to_string(getpid()));
        std::filesystem::create_directories(path);
        return path;
    }();
    return folder;
}

inline void writeFile(const std::filesystem::path& file, const uint8_t* data, size_t size) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
}

// True when `path` names something below `base` without leaving it on the way.
inline bool staysInside(const std::filesystem::path& base, const std::filesystem::path& path) {
    const auto relative = path.lexically_normal().lexically_relative(base.lexically_normal());
    if (relative.empty() || relative.is_absolute()) return false;
    for (const auto& part : relative) {
        if (part == ".." || part == ".") return false;
    }
    return true;
}

// Well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
inline bool validUtf8(const uint8_t* data, size_t size) {
    for (size_t i = 0; i < size;) {
        const uint8_t b = data[i];
        const size_t len = b < 0x80 ? 1 : (b >= 0xC2 && b <= 0xDF) ? 2 : (b >= 0xE0 && b <= 0xEF) ? 3
                                                                         : (b >= 0xF0 && b <= 0xF4) ? 4 : 0;
        if (len == 0 || i + len > size) return false;
        for (size_t k = 1; k < len; ++k) {
            if ((data[i + k] & 0xC0) != 0x80) return false;
        }
        const uint8_t second = len > 1 ? data[i + 1] : 0;
        if ((b == 0xE0 && second < 0xA0) || (b == 0xED && second > 0x9F) || (b == 0xF0 && second < 0x90) ||
            (b == 0xF4 && second > 0x8F))
            return false;
        i += len;
    }
    return true;
}

}  // namespace fuzz
