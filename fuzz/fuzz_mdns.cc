// Multicast DNS answers from anyone on the local network, and the queries we build.
#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "FuzzCheck.h"
#include "QuietLogger.h"
#include "lan/Mdns.h"

using namespace qavra_network::mdns;

namespace {

const std::vector<std::string> kWanted = {"_qavra-protocol._tcp.local.", "_wahoo-fitness-tnp._tcp.local."};
// A device and a host the service knows already, as after an earlier answer.
const std::string kKnownInstance = "Known._qavra-protocol._tcp.local.";
const std::string kKnownHost = "known.local.";

// The check's own comparison of names: ASCII letters fold, every other byte compares as it is.
bool equalNames(std::string_view a, std::string_view b) {
    auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; };
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (fold(a[i]) != fold(b[i])) return false;
    }
    return true;
}

template <typename Names>
bool contains(const Names& names, std::string_view name) {
    return std::any_of(names.begin(), names.end(), [&](const auto& entry) { return equalNames(entry, name); });
}

std::string nameAt(const uint8_t* data, size_t size, size_t offset) {
    char buffer[NAME_BUFFER_SIZE];
    const size_t written = mdns_string_extract(data, size, offset, buffer, sizeof buffer);
    FUZZ_CHECK(written <= sizeof buffer);
    return std::string(buffer, written);
}

// Every record goes to the name it carries: the parser keeps exactly the PTR records of the wanted services, the
// SRV and TXT records of the instances they point to (or of a known one) and the A records of the hosts those SRV
// records name (or of a known one), names matching without ASCII letter case. Counted here from the message's
// records, in any order and section.
void checkAttribution(const uint8_t* data, size_t size, const AnswerParser::Result& result) {
    struct Seen {
        uint16_t type;
        std::string name;
        std::string target;  // PTR and SRV
    };
    std::vector<Seen> seen;
    const size_t records = mdns_message_parse(data, size, [&](const RecordView& record) {
        FUZZ_CHECK(record.data == data && record.size == size && record.nameOffset < size);
        FUZZ_CHECK(record.dataOffset + record.dataLength <= size);
        Seen entry{record.type, nameAt(data, size, record.nameOffset), {}};
        if (record.type == TYPE_PTR && record.dataLength >= 2) entry.target = nameAt(data, size, record.dataOffset);
        if (record.type == TYPE_SRV && record.dataLength >= 8) entry.target = nameAt(data, size, record.dataOffset + 6);
        if (record.type == TYPE_A && record.dataLength != 4) entry.type = TYPE_IGNORE;  // malformed: never kept
        if (record.type == TYPE_TXT) {
            TxtEntry entries[TXT_TABLE_SIZE];
            const size_t count =
                mdns_txt_parse(data, size, record.dataOffset, record.dataLength, entries, TXT_TABLE_SIZE);
            const size_t end = record.dataOffset + record.dataLength;
            for (size_t i = 0; i < count; ++i) {
                FUZZ_CHECK(entries[i].keyOffset + entries[i].keyLength <= end);
                FUZZ_CHECK(entries[i].valueOffset + entries[i].valueLength <= end);
            }
        }
        seen.push_back(std::move(entry));
        return false;
    });
    FUZZ_CHECK(records == result.records);
    std::vector<std::string> instances = {kKnownInstance};
    std::vector<std::string> hosts = {kKnownHost};
    size_t expected = 0;
    for (const auto& entry : seen) {
        if (entry.type == TYPE_PTR && contains(kWanted, entry.name)) {
            instances.push_back(entry.target);
            ++expected;
        }
    }
    for (const auto& entry : seen) {
        if ((entry.type == TYPE_SRV || entry.type == TYPE_TXT) && !entry.name.empty() &&
            contains(instances, entry.name)) {
            if (entry.type == TYPE_SRV) hosts.push_back(entry.target);
            ++expected;
        }
    }
    for (const auto& entry : seen) {
        if (entry.type == TYPE_A && !entry.name.empty() && contains(hosts, entry.name)) ++expected;
    }
    FUZZ_CHECK(result.wanted.size() == expected);
    for (const auto& record : result.wanted) {
        switch (record.type) {
            case TYPE_PTR:
                FUZZ_CHECK(contains(kWanted, record.name));
                break;
            case TYPE_SRV:
            case TYPE_TXT:
                FUZZ_CHECK(contains(instances, record.name));
                break;
            case TYPE_A:
                FUZZ_CHECK(contains(hosts, record.name));
                break;
            default:
                FUZZ_CHECK(false);
        }
    }
}

// A query names what it was built from: its names, read back as text and built again, give the same bytes, and no
// label is longer than 63 bytes.
void checkQueryRoundTrip(const uint8_t* data, size_t size) {
    std::vector<std::string> names;
    std::string_view rest(reinterpret_cast<const char*>(data), size);
    while (!rest.empty() && names.size() < 4) {
        const size_t end = std::min(rest.find('\0'), rest.size());
        names.emplace_back(rest.substr(0, end));
        rest.remove_prefix(std::min(end + 1, rest.size()));
    }
    uint8_t query[QUERY_BUFFER_SIZE];
    const size_t length = buildQuery(TYPE_PTR, names, true, query);
    if (length == 0) return;
    FUZZ_CHECK(length <= QUERY_BUFFER_SIZE);
    FUZZ_CHECK(((query[4] << 8) | query[5]) == static_cast<int>(names.size()));
    std::vector<std::string> texts;
    size_t offset = 12;
    for (size_t i = 0; i < names.size(); ++i) {
        const size_t start = offset;
        size_t labels = 1;  // the closing zero
        for (size_t label = offset; label < length && query[label] != 0; label += 1 + query[label]) {
            FUZZ_CHECK(query[label] <= MAX_LABEL_LENGTH);
            ++labels;
        }
        if (labels > MAX_NAME_LABELS) return;  // more labels than the parser reads
        texts.push_back(nameAt(query, length, offset));
        FUZZ_CHECK(mdns_string_skip(query, length, offset));
        if (offset - start > 255) return;  // longer than a DNS name may be: its text may not fit the buffer
        FUZZ_CHECK(offset + 4 <= length);
        FUZZ_CHECK(query[offset] == 0 && query[offset + 1] == TYPE_PTR && query[offset + 2] == 0x80 &&
                   query[offset + 3] == 0x01);
        offset += 4;
    }
    FUZZ_CHECK(offset == length);
    uint8_t again[QUERY_BUFFER_SIZE];
    FUZZ_CHECK(buildQuery(TYPE_PTR, texts, true, again) == length);
    FUZZ_CHECK(std::memcmp(query, again, length) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::quietLogger();
    AnswerParser::Known known;
    known.instance = [](std::string_view name) { return equalNames(name, kKnownInstance); };
    known.host = [](std::string_view name) { return equalNames(name, kKnownHost); };
    AnswerParser parser;
    const auto result = parser.parse(data, size, kWanted, known, "192.0.2.1");
    checkAttribution(data, size, result);
    checkQueryRoundTrip(data, size);
    return 0;
}
