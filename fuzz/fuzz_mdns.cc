// Multicast DNS answers from anyone on the local network, and the queries we build.
#include <string_view>

#include "FuzzCheck.h"
#include "QuietLogger.h"
#include "lan/Mdns.h"

using namespace qavra_network::mdns;

namespace {

const std::vector<std::string> kWanted = {"_qavra-protocol._tcp.local.", "_wahoo-fitness-tnp._tcp.local."};

// The dotted form extraction gives for a name: each non-empty label followed by a dot.
std::string dotted(const std::string& name, bool& fits) {
    std::string out;
    size_t labels = 0;
    size_t start = 0;
    while (start < name.size()) {
        size_t dot = name.find('.', start);
        if (dot == std::string::npos) dot = name.size();
        if (dot - start > 63) fits = false;  // longer labels are not names
        if (dot > start) {
            out += name.substr(start, dot - start) + ".";
            ++labels;
        }
        start = dot + 1;
    }
    // Names are at most 255 bytes in at most 64 labels; our service names are far shorter.
    if (out.size() >= NAME_BUFFER_SIZE || labels >= MAX_NAME_LABELS) fits = false;
    return out;
}

void checkQueryRoundTrip(const uint8_t* data, size_t size) {
    std::vector<std::string> names;
    std::string_view rest(reinterpret_cast<const char*>(data), size);
    while (!rest.empty() && names.size() < 4) {
        const size_t end = std::min(rest.find('\0'), rest.size());
        names.emplace_back(rest.substr(0, end));
        rest.remove_prefix(std::min(end + 1, rest.size()));
    }
    bool fits = true;
    std::vector<std::string> expected;
    for (const auto& name : names) expected.push_back(dotted(name, fits));
    if (!fits) return;
    uint8_t query[QUERY_BUFFER_SIZE];
    const size_t length = buildQuery(TYPE_PTR, names, true, query);
    if (length == 0) return;
    FUZZ_CHECK(length <= QUERY_BUFFER_SIZE);
    FUZZ_CHECK(((query[4] << 8) | query[5]) == static_cast<int>(names.size()));
    size_t offset = 12;
    for (const auto& name : expected) {
        char buffer[NAME_BUFFER_SIZE];
        const size_t written = mdns_string_extract(query, length, offset, buffer, sizeof buffer);
        FUZZ_CHECK(std::string_view(buffer, written) == name);
        FUZZ_CHECK(offset + 4 <= length);
        FUZZ_CHECK(query[offset] == 0 && query[offset + 1] == TYPE_PTR && query[offset + 2] == 0x80 &&
                   query[offset + 3] == 0x01);
        offset += 4;
    }
    FUZZ_CHECK(offset == length);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::quietLogger();
    AnswerParser parser;
    const auto result = parser.parse(data, size, kWanted, "192.0.2.1");
    size_t services = 0;
    for (const auto& response : result.responses) {
        FUZZ_CHECK(response && !response->services.empty());
        for (const auto& service : response->services) {
            FUZZ_CHECK(std::find(kWanted.begin(), kWanted.end(), service->serviceType) != kWanted.end());
            ++services;
        }
    }
    FUZZ_CHECK(services <= result.records);

    size_t handed = 0;
    const size_t records = mdns_message_parse(data, size, [&](const RecordView& record) {
        ++handed;
        FUZZ_CHECK(record.data == data && record.size == size && record.nameOffset < size);
        size_t offset = record.nameOffset;
        char buffer[NAME_BUFFER_SIZE];
        const size_t written = mdns_string_extract(data, size, offset, buffer, sizeof buffer);
        FUZZ_CHECK(written <= sizeof buffer);
        if (written > 0) FUZZ_CHECK(offset <= size);
        if (record.type == TYPE_TXT) {
            TxtEntry entries[TXT_TABLE_SIZE];
            const size_t count = mdns_txt_parse(data, size, record.dataOffset, record.dataLength, entries, TXT_TABLE_SIZE);
            const size_t end = std::min(record.dataOffset + record.dataLength, size);
            for (size_t i = 0; i < count; ++i) {
                FUZZ_CHECK(entries[i].keyOffset + entries[i].keyLength <= end);
                FUZZ_CHECK(entries[i].valueOffset + entries[i].valueLength <= end);
            }
        }
        return false;
    });
    // The answer parser may stop a section early; a handler that never stops sees every record.
    FUZZ_CHECK(records == handed && result.records <= records);

    checkQueryRoundTrip(data, size);
    return 0;
}
