// Multicast DNS answers from anyone on the local network, one after another into the answer applier, and the queries
// we build.
#include <algorithm>
#include <asio/io_context.hpp>
#include <chrono>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "FuzzCheck.h"
#include "QuietLogger.h"
#include "lan/LanAnswerApplier.h"
#include "lan/LanDeviceTable.h"
#include "lan/LanExerciseDeviceStatistics.h"
#include "lan/Mdns.h"

using namespace qavra_network;
using namespace qavra_network::mdns;

namespace {

const std::vector<std::string> kWanted = {"_qavra-protocol._tcp.local.", "_wahoo-fitness-tnp._tcp.local."};
// A device and its host the table knows before the stream, as after an earlier answer.
const std::string kKnownInstance = "Known._qavra-protocol._tcp.local.";
const std::string kKnownHost = "known.local.";
constexpr size_t MAX_MESSAGES = 16;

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
void checkAttribution(const uint8_t* data, size_t size, const AnswerParser::Result& result,
                      const std::vector<std::string>& knownInstances, const std::vector<std::string>& knownHosts) {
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
    std::vector<std::string> instances = knownInstances;
    std::vector<std::string> hosts = knownHosts;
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

// An answer with a PTR record of the maker's service for the instance and its SRV record on the host.
std::vector<uint8_t> knownAnswer() {
    std::vector<uint8_t> out = {0, 0, 0x84, 0, 0, 0, 0, 2, 0, 0, 0, 0};
    auto name = [&](std::string_view dotted) {
        std::vector<uint8_t> bytes;
        while (!dotted.empty()) {
            const size_t dot = dotted.find('.');
            bytes.push_back(static_cast<uint8_t>(dot));
            bytes.insert(bytes.end(), dotted.begin(), dotted.begin() + static_cast<long>(dot));
            dotted.remove_prefix(dot + 1);
        }
        bytes.push_back(0);
        return bytes;
    };
    auto record = [&](std::string_view owner, uint8_t type, const std::vector<uint8_t>& data) {
        const auto bytes = name(owner);
        out.insert(out.end(), bytes.begin(), bytes.end());
        out.insert(out.end(), {0, type, 0, 1, 0, 0, 0, 120, 0, static_cast<uint8_t>(data.size())});
        out.insert(out.end(), data.begin(), data.end());
    };
    record(kWanted[0], TYPE_PTR, name(kKnownInstance));
    std::vector<uint8_t> srv = {0, 0, 0, 0, 0, 1};
    const auto host = name(kKnownHost);
    srv.insert(srv.end(), host.begin(), host.end());
    record(kKnownInstance, TYPE_SRV, srv);
    return out;
}

// The messages of the input: each one is led by its length in two bytes, big-endian; a length running past the
// input takes the rest.
std::vector<std::pair<const uint8_t*, size_t>> splitMessages(const uint8_t* data, size_t size) {
    std::vector<std::pair<const uint8_t*, size_t>> messages;
    size_t at = 0;
    while (size - at >= 2 && messages.size() < MAX_MESSAGES) {
        const size_t length = std::min<size_t>((data[at] << 8) | data[at + 1], size - at - 2);
        messages.emplace_back(data + at + 2, length);
        at += 2 + length;
    }
    return messages;
}

std::string cutAtZero(const std::string& text) {
    return text.substr(0, text.find('\0'));
}

// What the table holds after each answer, whatever came before: every device within the bounds, its byte count
// true, no two devices for one name, resolved only with an address and a port, its kept SRV records none of them
// the one held; and a device named by a TXT record
// with the cache-flush bit holds no attribute that this answer's TXT records for it do not carry.
void checkTable(const LanDeviceTable& devices, const std::vector<MdnsRecord>& kept) {
    FUZZ_CHECK(devices.size() <= LanDeviceTable::MAX_DEVICES);
    for (const auto& entry : devices.all()) {
        const uint32_t handle = entry.first;
        const auto& device = entry.second;
        FUZZ_CHECK(handle == device->info.handle && handle >= 1 && handle <= devices.devicesCount());
        FUZZ_CHECK(contains(kWanted, device->serviceType));
        const auto& attributes = device->info.attributes;
        size_t bytes = 0;
        for (const auto& [key, value] : attributes) bytes += key.size() + value.size();
        FUZZ_CHECK(attributes.size() <= LanAnswerApplier::MAX_ATTRIBUTES);
        FUZZ_CHECK(bytes <= LanAnswerApplier::MAX_ATTRIBUTE_BYTES && bytes == device->attributeBytes);
        FUZZ_CHECK(!device->resolved() || (device->port != 0 && !device->addresses.empty()));
        FUZZ_CHECK(device->keptServices.size() <= LanAnswerApplier::MAX_KEPT_SERVICES);
        for (const auto& kept : device->keptServices) {
            FUZZ_CHECK(kept.port != 0);
            FUZZ_CHECK(kept.port != device->port || !equalNames(kept.host, device->host));
        }
        for (const auto& [other, otherDevice] : devices.all()) {
            FUZZ_CHECK(other == handle || !equalNames(otherDevice->serviceType, device->serviceType) ||
                       !equalNames(otherDevice->info.name, device->info.name));
        }
        const bool flushed = std::any_of(kept.begin(), kept.end(), [&](const MdnsRecord& record) {
            return record.type == TYPE_TXT && record.ttl != 0 && record.cacheFlush &&
                   equalNames(record.name, device->info.name);
        });
        if (!flushed) continue;
        std::set<std::string> sent;
        for (const auto& record : kept) {
            if (record.type != TYPE_TXT || record.ttl == 0 || !equalNames(record.name, device->info.name)) continue;
            for (const auto& [key, value] : record.txt) sent.insert(cutAtZero(key));
        }
        for (const auto& [key, value] : attributes) FUZZ_CHECK(sent.count(key) == 1);
    }
}

// Responders send the same answer every second: given again, an answer marks no device changed that was in the
// table already (one it evicted and names again comes back as a new device).
void checkSameAnswerChangesNothing(const LanDeviceTable& devices, LanAnswerApplier& applier, const uint8_t* message,
                                   size_t length, const LanInterfaceAddress& arrival) {
    for (const auto& [handle, device] : devices.all()) device->changed = false;  // reported, as the service does
    const uint32_t lastHandle = devices.lastHandle();
    applier.apply(message, length, "192.0.2.1", arrival);
    for (const auto& [handle, device] : devices.all()) FUZZ_CHECK(handle > lastHandle || !device->changed);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::quietLogger();
    static asio::io_context context;  // never run: the devices only hold their sockets and timers on it
    static const std::vector<uint8_t> known = knownAnswer();
    LanDeviceTable devices(context, std::make_shared<LanExerciseDeviceStatistics>(), std::chrono::seconds(5),
                           std::chrono::seconds(30));
    LanAnswerApplier applier(devices, LanAnswerApplier::defaultServiceTable());
    const LanInterfaceAddress arrival{"lo", asio::ip::address_v4::loopback(), asio::ip::make_address_v4("255.0.0.0")};
    applier.apply(known.data(), known.size(), "192.0.2.1", arrival);
    AnswerParser parser;
    for (const auto& [message, length] : splitMessages(data, size)) {
        // The table looks its devices and hosts up as it parses; the check parses the same answer with them.
        std::vector<std::string> instances;
        std::vector<std::string> hosts;
        for (const auto& [handle, device] : devices.all()) {
            instances.push_back(device->info.name);
            if (!device->host.empty()) hosts.push_back(device->host);
        }
        AnswerParser::Known knownNames;
        knownNames.instance = [&](std::string_view name) { return contains(instances, name); };
        knownNames.host = [&](std::string_view name) { return contains(hosts, name); };
        const auto result = parser.parse(message, length, kWanted, knownNames, "192.0.2.1");
        checkAttribution(message, length, result, instances, hosts);
        const auto answer = applier.apply(message, length, "192.0.2.1", arrival);
        FUZZ_CHECK(answer.records == result.records && answer.wanted == !result.wanted.empty());
        checkTable(devices, result.wanted);
        checkSameAnswerChangesNothing(devices, applier, message, length, arrival);
    }
    checkQueryRoundTrip(data, size);
    return 0;
}
