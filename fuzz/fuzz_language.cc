// Language files (messages_<code>.properties) and the placeholders of their texts.
#include <string_view>
#include <vector>

#include "FuzzCheck.h"
#include "app/HLocalization.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    HLocalization::TextMap texts;
    HLocalization::ParseProperties(data, size, texts);

    // Every line stands alone, well-formed or not (a character never spans a line end): parsing the
    // lines one by one gives the same texts, the last line of a key winning.
    {
        HLocalization::TextMap byLine;
        size_t start = 0;
        while (start < size) {
            size_t end = start;
            while (end < size && data[end] != '\n') ++end;
            HLocalization::TextMap line;
            HLocalization::ParseProperties(data + start, std::min(end + 1, size) - start, line);
            FUZZ_CHECK(line.size() <= 1);
            for (auto& [key, text] : line) byLine[key] = text;
            start = end + 1;
        }
        FUZZ_CHECK(byLine == texts);
    }

    for (const auto& [key, text] : texts) {
        const std::string signature = PlaceholderSignature(text);
        std::vector<LocalizedArg> args;
        if (signature != "!") {
            for (char kind : signature) {
                FUZZ_CHECK(kind == '@' || kind == 'd');
                if (kind == '@') args.emplace_back(std::string("text"));
                else args.emplace_back(42LL);
            }
        }
        (void)FormatLocalizedText(text, args);
        (void)FormatLocalizedText(text, {});
    }
    return 0;
}
