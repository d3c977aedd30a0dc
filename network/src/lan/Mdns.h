#pragma once
// Taking multicast DNS datagrams apart and building the queries the LAN service sends. Works in place on
// the datagram; nothing here allocates except the records of wanted services.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qavra_network::mdns {

inline constexpr size_t INVALID_OFFSET = static_cast<size_t>(-1);
// Room for any name of at most 255 bytes on the wire in text form, every byte escaped.
inline constexpr size_t NAME_BUFFER_SIZE = 512;
inline constexpr size_t MAX_LABEL_LENGTH = 63;
inline constexpr size_t MAX_NAME_LABELS = 65;  // the closing zero label counted
inline constexpr size_t TXT_TABLE_SIZE = 256;
inline constexpr size_t QUERY_BUFFER_SIZE = 512;

enum EntryType : uint16_t { ENTRY_ANSWER = 1, ENTRY_AUTHORITY = 2, ENTRY_ADDITIONAL = 3 };
// The top bit of a record's class in an answer: the record is the whole of its set (RFC 6762, section 10.2).
inline constexpr uint16_t CACHE_FLUSH = 0x8000;

enum RecordType : uint16_t { TYPE_IGNORE = 0, TYPE_A = 1, TYPE_PTR = 12, TYPE_TXT = 16, TYPE_AAAA = 28, TYPE_SRV = 33 };

// One label of a name; offset is INVALID_OFFSET when the label runs past the message.
struct Substring {
    size_t offset = INVALID_OFFSET;
    size_t length = 0;
    bool reference = false;
};

Substring mdns_get_next_substring(const uint8_t* data, size_t size, size_t offset);
bool mdns_string_skip(const uint8_t* data, size_t size, size_t& offset);
// Decodes a name as dotted text ("a.b.local.") into buffer; 0 and offset untouched for an invalid name. A dot or
// a backslash inside a label is escaped with a backslash ("KICKR v5\.2._tcp.local."), so the text keeps the labels.
size_t mdns_string_extract(const uint8_t* data, size_t size, size_t& offset, char* buffer, size_t capacity);

// DNS names compare without ASCII letter case (RFC 1035, section 2.3.3; RFC 6762, section 16); every other byte,
// UTF-8 included, compares as it is.
bool sameName(std::string_view a, std::string_view b);
// Orders names so that those sameName finds equal are equivalent.
struct NameLess {
    bool operator()(std::string_view a, std::string_view b) const;
};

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

// A query for every name, one question each, class 0x8001 when unicast answers are asked for. Names are text as
// mdns_string_extract writes it: "\." is a dot and "\\" a backslash inside a label.
// Returns the length, or 0 when it does not fit in QUERY_BUFFER_SIZE bytes or a label is longer than 63 bytes.
size_t buildQuery(uint16_t type, const std::vector<std::string>& names, bool unicastResponse, uint8_t* buffer);

// One record of an answer that concerns a wanted service, taken by the name it carries.
struct MdnsRecord {
    uint16_t type = TYPE_IGNORE;  // TYPE_PTR, TYPE_SRV, TYPE_TXT or TYPE_A
    uint32_t ttl = 0;             // 0: a goodbye, the record is withdrawn
    bool cacheFlush = false;      // the record replaces those of its name and type held so far
    std::string name;             // PTR: the service name; SRV and TXT: the instance; A: the host
    std::string target;           // PTR: the instance; SRV: the host; A: the address in dotted decimal
    uint16_t port = 0;            // SRV
    std::vector<std::pair<std::string, std::string>> txt;  // TXT, in the record's order
};

// Takes the records of one answer that concern wanted services. A PTR record is wanted when its name is one of
// the service names; an SRV or TXT record when it names an instance that a wanted PTR record of the same answer
// points to, or a known one; an A record when it names a host that such an SRV record targets, or a known one.
// Names match as sameName finds them; section and order do not matter. Loop thread of its owner.
class AnswerParser {
public:
    struct Known {
        std::function<bool(std::string_view)> instance;
        std::function<bool(std::string_view)> host;
    };
    struct Result {
        size_t records = 0;              // records handed over
        std::vector<MdnsRecord> wanted;  // in message order
    };

    // senderText names the sender in the debug lines.
    Result parse(const uint8_t* data, size_t size, const std::vector<std::string>& wantedServiceNames,
                 const Known& known, const std::string& senderText);

private:
    std::string_view decodeName(const RecordView& record);
    // Whether a record of that type kept so far points to the name.
    bool pointedTo(uint16_t type, std::string_view name) const;
    bool keepPointer(const RecordView& record);
    bool keepInstanceRecord(const RecordView& record, const Known& known);
    bool keepAddress(const RecordView& record, const Known& known);
    void logIgnored(const RecordView& record);
    std::string entryText(const RecordView& record);

    const std::vector<std::string>* wantedNames = nullptr;
    std::string sender;
    std::vector<RecordView> candidates;               // kept between answers for its capacity
    std::vector<std::pair<size_t, MdnsRecord>> kept;  // with the offset of the record's name
    char nameBuffer[NAME_BUFFER_SIZE];
    char targetBuffer[NAME_BUFFER_SIZE];
    TxtEntry txtTable[TXT_TABLE_SIZE];
    char entryBuffer[16];
    char typeText[16];
};

}  // namespace qavra_network::mdns
