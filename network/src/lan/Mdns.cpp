/*
 * Reads mDNS messages, builds queries, and picks from an answer the records that concern wanted
 * services. The low-level functions walk a raw message by offsets and check lengths against its
 * size, and mdns_message_parse hands each record to a callback as a view into that message.
 * AnswerParser collects those views, then keeps records pass by pass, since the targets kept in
 * one pass decide which names the next accepts. Names travel as dotted text with escapes, which
 * mdns_string_extract writes and buildQuery reads back. An AnswerParser reuses its buffers and
 * lists as scratch space, so one instance cannot serve two calls at the same time.
 */
#include "lan/Mdns.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "util/Logger.h"

namespace qavra_network::mdns {

namespace {

// Network byte order: bytes 01 02 give 258. Nothing is checked here, so the caller must have made
// sure that both bytes exist.
uint16_t read16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
// The casts come before the shifts because a byte of 0x80 or more shifted by 24 would not fit a
// signed int.
uint32_t read32(const uint8_t* p) {
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

// Folds ASCII letters alone and ignores the locale; bytes of UTF-8 text pass unchanged.
char foldCase(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Cuts text that does not fit and always leaves room for the terminator, which the returned view
// does not count. The view points into buffer and lives no longer than it.
std::string_view copyText(const char* text, char* buffer, size_t capacity) {
    if (capacity == 0) return {};
    const size_t length = std::min(std::strlen(text), capacity - 1);
    std::memcpy(buffer, text, length);
    buffer[length] = '\0';
    return {buffer, length};
}

}  // namespace

bool sameName(std::string_view a, std::string_view b) {
    // The sizes must be compared first: std::equal reads as many characters of b as a has.
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return foldCase(x) == foldCase(y); });
}

// Uses the same folding as sameName, so two names are equivalent in an ordered container exactly
// when sameName holds. Comparing as unsigned char gives bytes above 0x7F the same order whether or
// not char is signed.
bool NameLess::operator()(std::string_view a, std::string_view b) const {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        return static_cast<unsigned char>(foldCase(x)) < static_cast<unsigned char>(foldCase(y));
    });
}

// Reads one step of a name: a label, the closing zero byte, or a compression pointer together with
// the label it leads to. A result returned before its offset is set means the bytes are unusable,
// and the callers test for that with INVALID_OFFSET.
Substring mdns_get_next_substring(const uint8_t* data, size_t size, size_t offset) {
    Substring result;
    if (offset >= size) return result;
    // For the closing zero the offset is that of the byte itself, not the one after it; both
    // callers add 1 to step over it.
    if (data[offset] == 0) {
        result.offset = offset;
        return result;
    }
    if ((data[offset] & 0xC0) == 0xC0) {
        if (offset + 2 > size) return result;
        // The low 14 bits are an offset from the start of the message: C0 0C leads to byte 12, the
        // first one after the header.
        const size_t target = (static_cast<size_t>(data[offset] & 0x3F) << 8) | data[offset + 1];
        if (target >= size) return result;
        result.reference = true;
        offset = target;  // one level only: whatever stands there is read as a length
    }
    const size_t length = data[offset];
    if (offset + 1 + length > size) return result;
    result.offset = offset + 1;
    result.length = length;
    return result;
}

// Moves offset past a name without decoding it; on failure offset is left as it was. For 05
// "local" 00 at 12, the label ends at 18, where the zero stands, and offset becomes 19.
bool mdns_string_skip(const uint8_t* data, size_t size, size_t& offset) {
    size_t cur = offset;
    for (size_t labels = 0; labels < MAX_NAME_LABELS; ++labels) {
        const Substring sub = mdns_get_next_substring(data, size, cur);
        if (sub.offset == INVALID_OFFSET) return false;
        if (sub.reference) {
            // A pointer is the last part of a name, so the name ends after its two bytes, wherever
            // they lead.
            offset = cur + 2;
            return true;
        }
        cur = sub.offset + sub.length;
        if (sub.length == 0) {
            offset = cur + 1;
            return true;
        }
    }
    return false;
}

// Writes a name as text with a dot after each label and returns its length, without a terminator.
// 0 stands for a malformed name as well as for the root name, but offset moves only in the second
// case. A name too long for the buffer is cut, while the walk goes on to find its end.
size_t mdns_string_extract(const uint8_t* data, size_t size, size_t& offset, char* buffer, size_t capacity) {
    size_t cur = offset;
    size_t end = INVALID_OFFSET;
    size_t written = 0;
    bool full = false;  // once a byte did not fit nothing more is written, so no escape is ever cut in two
    // The limit also ends names whose pointers lead back into themselves.
    for (size_t labels = 0; labels < MAX_NAME_LABELS; ++labels) {
        const Substring sub = mdns_get_next_substring(data, size, cur);
        if (sub.offset == INVALID_OFFSET) return 0;
        // Only the first pointer fixes where the name ends in the record. With "foo" at 40
        // followed by a pointer at 44, end is 46, though the walk goes on elsewhere.
        if (sub.reference && end == INVALID_OFFSET) end = cur + 2;
        if (sub.length == 0) {
            offset = end != INVALID_OFFSET ? end : sub.offset + 1;
            return written;
        }
        for (size_t i = 0; i < sub.length && !full; ++i) {
            const char c = static_cast<char>(data[sub.offset + i]);
            // A dot inside a label must differ from the dot between labels: the label a.b becomes
            // a\.b followed by a plain dot.
            const bool escaped = c == '.' || c == '\\';
            if (written + (escaped ? 2 : 1) > capacity) {
                full = true;
                break;
            }
            if (escaped) buffer[written++] = '\\';
            buffer[written++] = c;
        }
        if (!full && written < capacity) buffer[written++] = '.';
        cur = sub.offset + sub.length;
    }
    return 0;
}

// Walks count records from offset and returns how many the handler was given. An empty handler
// makes it a plain skip. After the handler returns true the walk still continues, so that offset
// ends up behind the section for the next call.
size_t mdns_records_parse(const uint8_t* data, size_t size, size_t& offset, EntryType entry, size_t count,
                          const RecordHandler& handler) {
    bool handingOver = static_cast<bool>(handler);
    size_t handed = 0;
    for (size_t i = 0; i < count; ++i) {
        const size_t nameOffset = offset;
        if (!mdns_string_skip(data, size, offset)) offset = nameOffset;
        // The length of the record before may have pushed offset past the end; testing that first
        // keeps size - offset from wrapping around. The 10 bytes are type, class, ttl and data
        // length: 2 + 2 + 4 + 2.
        if (offset > size || size - offset < 10) break;
        const uint16_t type = read16(data + offset);
        const uint16_t rclass = read16(data + offset + 2);
        const uint32_t ttl = read32(data + offset + 4);
        const size_t length = read16(data + offset + 8);
        offset += 10;
        // A record whose data runs past the message is not handed over; the addition below then
        // puts offset beyond size and the next round stops.
        if (handingOver && length <= size - offset) {
            ++handed;
            // The view holds the message pointer and offsets, not a copy, so it is valid only as
            // long as the message buffer.
            if (handler(RecordView{entry, type, rclass, ttl, data, size, nameOffset, offset, length})) {
                handingOver = false;
            }
        }
        offset += length;
    }
    return handed;
}

// Returns the number of answer and additional records handed to the handler, or 0 if the header or
// a question cannot be read. The section counts come from the sender and may be too high; the
// walks end when the bytes run out.
size_t mdns_message_parse(const uint8_t* data, size_t size, const RecordHandler& handler) {
    if (size < 12) return 0;
    const size_t questions = read16(data + 4);
    const size_t answers = read16(data + 6);
    const size_t authorities = read16(data + 8);
    const size_t additionals = read16(data + 10);
    size_t offset = 12;
    for (size_t i = 0; i < questions; ++i) {
        if (!mdns_string_skip(data, size, offset)) return 0;
        // Each question has a type and a class of two bytes after its name.
        offset += 4;
    }
    size_t records = mdns_records_parse(data, size, offset, ENTRY_ANSWER, answers, handler);
    // Authority records are not reported, but they must be walked because the additional section
    // begins where they end.
    mdns_records_parse(data, size, offset, ENTRY_AUTHORITY, authorities, RecordHandler());
    records += mdns_records_parse(data, size, offset, ENTRY_ADDITIONAL, additionals, handler);
    return records;
}

std::string_view mdns_entry(uint16_t entry, char* buffer, size_t capacity) {
    switch (entry) {
        case ENTRY_ANSWER: return copyText("answer", buffer, capacity);
        case ENTRY_AUTHORITY: return copyText("authority", buffer, capacity);
        case ENTRY_ADDITIONAL: return copyText("additional", buffer, capacity);
        default: {
            char text[32];
            std::snprintf(text, sizeof text, "entry %u", static_cast<unsigned>(entry));
            return copyText(text, buffer, capacity);
        }
    }
}

// Types without a name here are shown by number, such as "type 47". The view points into the
// caller's buffer.
std::string_view mdns_rtype(uint16_t type, char* buffer, size_t capacity) {
    switch (type) {
        case TYPE_IGNORE: return copyText("IGNORE", buffer, capacity);
        case TYPE_A: return copyText("A", buffer, capacity);
        case TYPE_PTR: return copyText("PTR", buffer, capacity);
        case TYPE_TXT: return copyText("TXT", buffer, capacity);
        case TYPE_AAAA: return copyText("AAAA", buffer, capacity);
        case TYPE_SRV: return copyText("SRV", buffer, capacity);
        default: {
            char text[32];
            std::snprintf(text, sizeof text, "type %u", static_cast<unsigned>(type));
            return copyText(text, buffer, capacity);
        }
    }
}

// Splits TXT data into strings of one length byte plus text, and notes offsets into the message
// instead of copying. Strings beyond capacity are dropped.
size_t mdns_txt_parse(const uint8_t* data, size_t size, size_t offset, size_t length, TxtEntry* entries,
                      size_t capacity) {
    const size_t end = std::min(offset + length, size);
    size_t count = 0;
    while (offset < end && count < capacity) {
        const size_t stringLength = data[offset++];
        // A string whose length runs past its record ends the walk: nothing beyond the record is read.
        if (stringLength > end - offset) break;
        // Until an equals sign is found, the whole string is the key and the value is empty.
        TxtEntry entry{offset, stringLength, offset + stringLength, 0};
        for (size_t p = 0; p < stringLength; ++p) {
            const uint8_t c = data[offset + p];
            // An unprintable byte before any equals sign ends the search, and the string stays one
            // key.
            if (c < 0x20 || c > 0x7E) break;
            if (c == '=') {
                // The first equals sign splits, so a=b=c has the value b=c; a leading one does not
                // split. For "id=7" at 101, p is 2, the key length 2, the value offset 104 and the
                // value length 1.
                if (p > 0) {
                    entry.keyLength = p;
                    entry.valueOffset = offset + p + 1;
                    entry.valueLength = stringLength - p - 1;
                }
                break;
            }
        }
        entries[count++] = entry;
        offset += stringLength;
    }
    return count;
}

// Writes one question per name and returns the bytes used, or 0 if a label is too long, an escape
// is unfinished or the space runs out. The buffer must hold QUERY_BUFFER_SIZE bytes, since its
// size is not passed. "_tcp.local." takes 5 + 6 + 1 bytes plus 4 for type and class, which after
// the header makes 28.
size_t buildQuery(uint16_t type, const std::vector<std::string>& names, bool unicastResponse, uint8_t* buffer) {
    // Id, flags and the other section counts stay zero; only the question count is filled in.
    std::memset(buffer, 0, 12);
    buffer[4] = static_cast<uint8_t>(names.size() >> 8);
    buffer[5] = static_cast<uint8_t>(names.size());
    size_t pos = 12;
    uint8_t label[MAX_LABEL_LENGTH];
    for (const std::string& name : names) {
        size_t at = 0;
        while (at < name.size()) {
            // One label: up to an unescaped dot or the end of the text.
            size_t labelLength = 0;
            for (; at < name.size() && name[at] != '.'; ++at) {
                // Steps over the backslash and takes the next character as it is, so an escaped
                // dot becomes part of the label instead of ending it.
                if (name[at] == '\\' && ++at == name.size()) return 0;  // a lone backslash at the end
                if (labelLength == MAX_LABEL_LENGTH) return 0;
                label[labelLength++] = static_cast<uint8_t>(name[at]);
            }
            ++at;  // the dot
            // An empty label would be written as a zero byte and end the name early, so doubled
            // and leading dots are passed over.
            if (labelLength == 0) continue;
            // Uses >= because the length byte needs a place besides the label; pos never exceeds
            // the buffer size, so the subtraction cannot wrap.
            if (labelLength >= QUERY_BUFFER_SIZE - pos) return 0;
            buffer[pos++] = static_cast<uint8_t>(labelLength);
            std::memcpy(buffer + pos, label, labelLength);
            pos += labelLength;
        }
        if (pos >= QUERY_BUFFER_SIZE) return 0;
        buffer[pos++] = 0;
        if (pos + 4 > QUERY_BUFFER_SIZE) return 0;
        // The top bit of the class asks for a unicast response; the rest is the Internet class, 1.
        const uint16_t rclass = unicastResponse ? 0x8001 : 0x0001;
        buffer[pos++] = static_cast<uint8_t>(type >> 8);
        buffer[pos++] = static_cast<uint8_t>(type);
        buffer[pos++] = static_cast<uint8_t>(rclass >> 8);
        buffer[pos++] = static_cast<uint8_t>(rclass);
    }
    return pos;
}

// The result's records counts all records handed over, including those that are then ignored,
// while wanted holds the kept ones.
AnswerParser::Result AnswerParser::parse(const uint8_t* data, size_t size,
                                         const std::vector<std::string>& wantedServiceNames, const Known& known,
                                         const std::string& senderText) {
    wantedNames = &wantedServiceNames;
    sender = senderText;
    candidates.clear();
    kept.clear();
    Result result;
    // A record belongs to the name it carries, and the records that tell which names are wanted may come anywhere
    // in the message: first every record is noted, then PTR records name the instances, their SRV records name the
    // hosts, and A records are taken last.
    result.records = mdns_message_parse(data, size, [this](const RecordView& record) {
        if (record.type == TYPE_PTR || record.type == TYPE_SRV || record.type == TYPE_TXT || record.type == TYPE_A) {
            candidates.push_back(record);
        } else {
            logIgnored(record);
        }
        // False asks for further records; true would end the handing over within the section.
        return false;
    });
    for (const RecordView& record : candidates) {
        if (record.type == TYPE_PTR) keepPointer(record);
    }
    for (const RecordView& record : candidates) {
        if (record.type == TYPE_SRV || record.type == TYPE_TXT) keepInstanceRecord(record, known);
    }
    for (const RecordView& record : candidates) {
        if (record.type == TYPE_A) keepAddress(record, known);
    }
    // The passes leave the kept records grouped by type; sorting by name offset restores their
    // order in the message.
    std::stable_sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    result.wanted.reserve(kept.size());
    for (auto& entry : kept) result.wanted.push_back(std::move(entry.second));
    kept.clear();
    // The views point into the caller's message and wantedNames at the caller's list, so neither
    // is held beyond this call.
    candidates.clear();
    wantedNames = nullptr;
    return result;
}

// The view lies in nameBuffer and is overwritten by the next call, so a kept record copies it. The
// offset is a local copy, which leaves the record's own unchanged.
std::string_view AnswerParser::decodeName(const RecordView& record) {
    size_t nameOffset = record.nameOffset;
    const size_t length = mdns_string_extract(record.data, record.size, nameOffset, nameBuffer, sizeof nameBuffer);
    return {nameBuffer, length};
}

std::string AnswerParser::entryText(const RecordView& record) {
    return std::string(mdns_entry(record.entry, entryBuffer, sizeof entryBuffer));
}

namespace {

// The first test keeps the subtraction in the second from wrapping.
bool dataInside(const RecordView& r) {
    return r.dataOffset <= r.size && r.dataLength <= r.size - r.dataOffset;
}

template <typename Names>
bool contains(const Names& names, std::string_view name) {
    return std::any_of(names.begin(), names.end(), [&](const auto& entry) { return sameName(entry, name); });
}

}  // namespace

// Searches the targets kept so far, so the answer depends on the earlier passes: PTR targets must
// be in place before instances are tested, and SRV targets before hosts.
bool AnswerParser::pointedTo(uint16_t type, std::string_view name) const {
    return std::any_of(kept.begin(), kept.end(), [&](const auto& entry) {
        return entry.second.type == type && sameName(entry.second.target, name);
    });
}

// Keeps a PTR record whose name is a wanted service. If its target cannot be read it is kept with
// an empty one; the later passes refuse empty names, so no nameless record matches it.
bool AnswerParser::keepPointer(const RecordView& r) {
    const std::string_view name = decodeName(r);
    size_t targetLength = 0;
    if (r.dataLength >= 2 && dataInside(r)) {
        size_t targetOffset = r.dataOffset;
        targetLength = mdns_string_extract(r.data, r.size, targetOffset, targetBuffer, sizeof targetBuffer);
    }
    const std::string_view target(targetBuffer, targetLength);
    const bool isWanted = contains(*wantedNames, name);
    if (Logger::shouldLog(LogLevel::Debug)) {
        const std::string nameText(name);
        Logger::debug("%.*s : %s %.*s %s %.*s rclass 0x%x ttl %u length %d%s%s", static_cast<int>(sender.size()),
                      sender.data(), entryText(r).c_str(), static_cast<int>(name.size()), name.data(), "PTR",
                      static_cast<int>(target.size()), target.data(), r.rclass, r.ttl, static_cast<int>(r.dataLength),
                      isWanted ? "" : " (undesired service) ", isWanted ? "" : nameText.c_str());
    }
    if (!isWanted) return false;
    MdnsRecord record;
    record.type = TYPE_PTR;
    record.ttl = r.ttl;
    // The flag shares the class field with the class itself, so it is masked out.
    record.cacheFlush = (r.rclass & CACHE_FLUSH) != 0;
    record.name.assign(name);
    record.target.assign(target);
    kept.emplace_back(r.nameOffset, std::move(record));
    return true;
}

bool AnswerParser::keepInstanceRecord(const RecordView& r, const Known& known) {
    const std::string_view name = decodeName(r);
    // A record counts if a PTR in this message names its instance or the caller already knows it,
    // so an SRV or TXT sent without its PTR is also taken.
    const bool isWanted = name.size() > 0 && (pointedTo(TYPE_PTR, name) || (known.instance && known.instance(name)));
    const bool debug = Logger::shouldLog(LogLevel::Debug);
    const int sl = static_cast<int>(sender.size());
    const int nl = static_cast<int>(name.size());
    MdnsRecord record;
    record.type = r.type;
    record.ttl = r.ttl;
    record.cacheFlush = (r.rclass & CACHE_FLUSH) != 0;
    if (r.type == TYPE_SRV) {
        uint16_t priority = 0, weight = 0;
        size_t targetLength = 0;
        // Priority, weight and port fill 6 bytes and the target needs at least 2 more. Priority
        // and weight go to the log and are not stored.
        if (r.dataLength >= 8 && dataInside(r)) {
            priority = read16(r.data + r.dataOffset);
            weight = read16(r.data + r.dataOffset + 2);
            record.port = read16(r.data + r.dataOffset + 4);
            size_t targetOffset = r.dataOffset + 6;
            targetLength = mdns_string_extract(r.data, r.size, targetOffset, targetBuffer, sizeof targetBuffer);
        }
        if (debug) {
            Logger::debug("%.*s : %s %.*s %s %.*s priority %d weight %d port %d%s", sl, sender.data(),
                          entryText(r).c_str(), nl, name.data(), "SRV", static_cast<int>(targetLength), targetBuffer,
                          priority, weight, record.port, isWanted ? "" : " (unknown device)");
        }
        if (!isWanted) return false;
        record.target.assign(targetBuffer, targetLength);
    } else {
        const size_t count = mdns_txt_parse(r.data, r.size, r.dataOffset, r.dataLength, txtTable, TXT_TABLE_SIZE);
        if (debug) {
            Logger::debug("%.*s : %s %.*s %s%s", sl, sender.data(), entryText(r).c_str(), nl, name.data(), "TXT",
                          isWanted ? "" : " (unknown device)");
        }
        if (!isWanted) return false;
        for (size_t i = 0; i < count; ++i) {
            const TxtEntry& t = txtTable[i];
            const char* key = reinterpret_cast<const char*>(r.data + t.keyOffset);
            const char* value = reinterpret_cast<const char*>(r.data + t.valueOffset);
            if (debug) {
                if (t.valueLength > 0) {
                    Logger::debug("%.*s : %s %.*s %s %.*s = %.*s", sl, sender.data(), entryText(r).c_str(), nl,
                                  name.data(), "TXT", static_cast<int>(t.keyLength), key,
                                  static_cast<int>(t.valueLength), value);
                } else {
                    Logger::debug("%.*s : %s %.*s %s %.*s", sl, sender.data(), entryText(r).c_str(), nl, name.data(),
                                  "TXT", static_cast<int>(t.keyLength), key);
                }
            }
            // The table holds offsets into the message, so the texts are copied here. "key" and
            // "key=" both end up with an empty value.
            record.txt.emplace_back(std::string(key, t.keyLength), std::string(value, t.valueLength));
        }
    }
    record.name.assign(name);
    kept.emplace_back(r.nameOffset, std::move(record));
    return true;
}

bool AnswerParser::keepAddress(const RecordView& r, const Known& known) {
    const std::string_view name = decodeName(r);
    // An address made up for a malformed record would be 0.0.0.0, which connects to this very host.
    const bool wellFormed = r.dataLength == 4 && dataInside(r);
    // The host must be the target of an SRV kept in the pass before, or be known to the caller.
    const bool isWanted = name.size() > 0 && (pointedTo(TYPE_SRV, name) || (known.host && known.host(name)));
    uint8_t a[4] = {0, 0, 0, 0};
    if (wellFormed) std::memcpy(a, r.data + r.dataOffset, 4);
    char address[16];
    std::snprintf(address, sizeof address, "%u.%u.%u.%u", a[0], a[1], a[2], a[3]);
    if (Logger::shouldLog(LogLevel::Debug)) {
        Logger::debug("%.*s : %s %.*s %s %s port %d%s", static_cast<int>(sender.size()), sender.data(),
                      entryText(r).c_str(), static_cast<int>(name.size()), name.data(), "A", wellFormed ? address : "-",
                      0,
                      !wellFormed ? " (ignored: wrong length)"
                      : isWanted  ? ""
                                  : " (unknown host)");
    }
    if (!wellFormed || !isWanted) return false;
    MdnsRecord record;
    record.type = TYPE_A;
    record.ttl = r.ttl;
    record.cacheFlush = (r.rclass & CACHE_FLUSH) != 0;
    record.name.assign(name);
    record.target = address;
    kept.emplace_back(r.nameOffset, std::move(record));
    return true;
}

// Returns before any decoding when debug is off. It runs while the message is still being walked
// and may overwrite nameBuffer, since no kept name lives there.
void AnswerParser::logIgnored(const RecordView& r) {
    if (!Logger::shouldLog(LogLevel::Debug)) return;
    const std::string_view name = decodeName(r);
    const std::string typeString(mdns_rtype(r.type, typeText, sizeof typeText));
    Logger::debug("%.*s : %s %.*s %s rclass 0x%x ttl %u length %d (ignored)", static_cast<int>(sender.size()),
                  sender.data(), entryText(r).c_str(), static_cast<int>(name.size()), name.data(), typeString.c_str(),
                  r.rclass, r.ttl, static_cast<int>(r.dataLength));
}

}  // namespace qavra_network::mdns
