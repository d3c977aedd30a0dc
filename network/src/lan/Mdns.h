#pragma once
// Taking multicast DNS datagrams apart and building the queries the LAN service sends. Works in place on
// the datagram; nothing here allocates except the records of wanted services.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace qavra_network::mdns {

inline constexpr size_t INVALID_OFFSET = static_cast<size_t>(-1);
inline constexpr size_t NAME_BUFFER_SIZE = 256;
inline constexpr size_t MAX_NAME_LABELS = 65;  // the closing zero label counted
inline constexpr size_t TXT_TABLE_SIZE = 256;
inline constexpr size_t QUERY_BUFFER_SIZE = 512;

enum EntryType : uint16_t { ENTRY_ANSWER = 1, ENTRY_AUTHORITY = 2, ENTRY_ADDITIONAL = 3 };
enum RecordType : uint16_t { TYPE_IGNORE = 0, TYPE_A = 1, TYPE_PTR = 12, TYPE_TXT = 16, TYPE_AAAA = 28, TYPE_SRV = 33 };

// One label of a name; offset is INVALID_OFFSET when the label runs past the message.
struct Substring {
    size_t offset = INVALID_OFFSET;
    size_t length = 0;
    bool reference = false;
};

Substring mdns_get_next_substring(const uint8_t* data, size_t size, size_t offset);
bool mdns_string_skip(const uint8_t* data, size_t size, size_t& offset);
// Decodes a name as dotted text ("a.b.local.") into buffer; 0 and offset untouched for an invalid name.
size_t mdns_string_extract(const uint8_t* data, size_t size, size_t& offset, char* buffer, size_t capacity);

struct RecordView {
    EntryType entry;
    uint16_t type;
    uint16_t rclass;
    uint32_t ttl;
    const uint8_t* data;  // the whole message
    size_t size;
    size_t nameOffset;
    size_t dataOffset;
    size_t dataLength;
};
// Returns true to hand over no further record of the section.
using RecordHandler = std::function<bool(const RecordView&)>;

// Walks one section; an empty handler passes the records over without counting them.
size_t mdns_records_parse(const uint8_t* data, size_t size, size_t& offset, EntryType entry, size_t count,
                          const RecordHandler& handler);
// Walks answers, authority (passed over) and additionals; returns the records handed over.
size_t mdns_message_parse(const uint8_t* data, size_t size, const RecordHandler& handler);

std::string_view mdns_entry(uint16_t entry, char* buffer, size_t capacity);
std::string_view mdns_rtype(uint16_t type, char* buffer, size_t capacity);

struct TxtEntry {
    size_t keyOffset;
    size_t keyLength;
    size_t valueOffset;
    size_t valueLength;
};
// Indexes the strings of TXT data in place; never reads past the record or the message.
size_t mdns_txt_parse(const uint8_t* data, size_t size, size_t offset, size_t length, TxtEntry* entries,
                      size_t capacity);

// A query for every name, one question each, class 0x8001 when unicast answers are asked for.
// Returns the length, or 0 when it does not fit in QUERY_BUFFER_SIZE bytes.
size_t buildQuery(uint16_t type, const std::vector<std::string>& names, bool unicastResponse, uint8_t* buffer);

struct MdnsService {
    std::string instanceName;
    std::string serviceType;
    uint16_t port = 0;
    std::unordered_map<std::string, std::string> txt;
};

struct MdnsResponse {
    std::string address;
    std::vector<std::shared_ptr<MdnsService>> services;
};

// Turns the records of one answer into a response for the wanted services. Loop thread of its owner.
class AnswerParser {
public:
    struct Result {
        size_t records = 0;
        std::vector<std::shared_ptr<MdnsResponse>> responses;
    };

    // senderText names the sender in the debug lines.
    Result parse(const uint8_t* data, size_t size, const std::vector<std::string>& wantedServiceNames,
                 const std::string& senderText);

private:
    bool handleRecord(const RecordView& record);

    const std::vector<std::string>* wanted = nullptr;
    std::string sender;
    std::vector<std::shared_ptr<MdnsResponse>> responses;
    std::shared_ptr<MdnsResponse> currentResponse;
    std::shared_ptr<MdnsService> currentService;
    char nameBuffer[NAME_BUFFER_SIZE];
    char targetBuffer[NAME_BUFFER_SIZE];
    TxtEntry txtTable[TXT_TABLE_SIZE];
    char entryText[16];
    char typeText[16];
};

}  // namespace qavra_network::mdns
