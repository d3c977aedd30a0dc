#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "MdnsWire.h"
#include "QavraNetwork/LocalDeviceRecords.h"
#include "lan/LanAnswerApplier.h"
#include "lan/LanDeviceTable.h"
#include "lan/LanExerciseDeviceStatistics.h"
#include "lan/Mdns.h"

using namespace qavra_network;
using namespace qavra_network::mdns;

namespace {

using Bytes = std::vector<uint8_t>;

Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

Bytes name(const std::string& dotted) {
    Bytes out;
    qavra::test::appendName(out, dotted);
    return out;
}

// A name from its labels, for labels that hold a dot.
Bytes labels(const std::vector<std::string>& parts) {
    Bytes out;
    for (const auto& part : parts) {
        out.push_back(static_cast<uint8_t>(part.size()));
        out.insert(out.end(), part.begin(), part.end());
    }
    out.push_back(0);
    return out;
}

Bytes header(uint16_t questions, uint16_t answers, uint16_t authority, uint16_t additional) {
    return {0, 0, 0x84, 0, uint8_t(questions >> 8), uint8_t(questions), uint8_t(answers >> 8), uint8_t(answers),
            uint8_t(authority >> 8), uint8_t(authority), uint8_t(additional >> 8), uint8_t(additional)};
}

// rclass 0x8001: the cache-flush bit on class IN.
Bytes rr(const Bytes& owner, uint16_t type, const Bytes& data, uint8_t ttl = 120, uint16_t rclass = 1) {
    return owner + Bytes{uint8_t(type >> 8), uint8_t(type), uint8_t(rclass >> 8), uint8_t(rclass), 0, 0, 0, ttl,
                         uint8_t(data.size() >> 8), uint8_t(data.size())} +
           data;
}

Bytes srvData(uint16_t port, const std::string& host = "dev.local.") {
    return Bytes{0, 0, 0, 0, uint8_t(port >> 8), uint8_t(port)} + name(host);
}

Bytes txtData(const std::vector<std::string>& strings) {
    Bytes out;
    for (const auto& s : strings) {
        out.push_back(static_cast<uint8_t>(s.size()));
        out.insert(out.end(), s.begin(), s.end());
    }
    return out;
}

const std::string kQavra = "_qavra-protocol._tcp.local.";
const std::string kWahoo = "_wahoo-fitness-tnp._tcp.local.";
const std::vector<std::string> kWanted = {kQavra, kWahoo};

std::string extract(const Bytes& message, size_t& offset) {
    char buffer[NAME_BUFFER_SIZE];
    const size_t length = mdns_string_extract(message.data(), message.size(), offset, buffer, sizeof buffer);
    return std::string(buffer, length);
}

}  // namespace

TEST(MdnsNames, DecodesLabelsAndPointersAndRefusesBadOnes) {
    // Offset 0: "_qavra-protocol._tcp.local."; then a name "trainer" + pointer to offset 0.
    const Bytes base = name(kQavra);
    const Bytes withPointer = base + Bytes{7, 't', 'r', 'a', 'i', 'n', 'e', 'r', 0xC0, 0x00};
    struct Case {
        const char* what;
        Bytes message;
        size_t start;
        std::string text;  // empty: invalid
        size_t end;        // position after the name when valid
    };
    const std::vector<Case> cases = {
        {"plain name", base, 0, kQavra, base.size()},
        {"pointer continues the name", withPointer, base.size(), "trainer." + kQavra, withPointer.size()},
        {"pointer to itself is a label of 0xC0 bytes", Bytes{0xC0, 0x00}, 0, "", 0},
        {"pointer beyond the message", Bytes{3, 'a', 'b', 'c', 0xC0, 0x40}, 0, "", 0},
        {"pointer cut after one byte", Bytes{3, 'a', 'b', 'c', 0xC0}, 0, "", 0},
        {"label running past the message", Bytes{5, 'a', 'b'}, 0, "", 0},
        {"pointer to a pointer is not followed again", Bytes{1, 'x', 0, 0xC0, 0x00, 0xC0, 0x03}, 5, "", 0},
        {"missing closing zero", Bytes{1, 'a'}, 0, "", 0},
        // The text keeps the labels: a dot or a backslash inside one is escaped.
        {"dot inside a label", labels({"KICKR v5.2 1A2B", "_tcp", "local"}), 0, "KICKR v5\\.2 1A2B._tcp.local.", 28},
        {"backslash inside a label", labels({"a\\b", "local"}), 0, "a\\\\b.local.", 11},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        size_t offset = c.start;
        EXPECT_EQ(extract(c.message, offset), c.text);
        size_t skipped = c.start;
        const bool skippable = mdns_string_skip(c.message.data(), c.message.size(), skipped);
        if (c.text.empty()) {
            EXPECT_EQ(offset, c.start) << "an invalid name leaves the position alone";
            EXPECT_FALSE(skippable);
        } else {
            EXPECT_EQ(offset, c.end);
            EXPECT_TRUE(skippable);
            EXPECT_EQ(skipped, c.end);
        }
    }
}

TEST(MdnsNames, AcceptsSixtyFiveLabelsButNotSixtySix) {
    for (size_t labels : {64u, 65u}) {  // non-empty labels, the closing zero comes on top
        Bytes message;
        for (size_t i = 0; i < labels; ++i) message = message + Bytes{1, 'a'};
        message.push_back(0);
        size_t offset = 0;
        const std::string text = extract(message, offset);
        size_t skipped = 0;
        const bool skippable = mdns_string_skip(message.data(), message.size(), skipped);
        if (labels == 64) {
            EXPECT_EQ(text.size(), 128u);
            EXPECT_TRUE(skippable);
        } else {
            EXPECT_TRUE(text.empty());
            EXPECT_FALSE(skippable);
        }
    }
}

// One wanted record as text: "SRV <instance> -> <host>:<port>", with " (goodbye)" for TTL 0.
std::string describe(const MdnsRecord& record) {
    std::string text;
    switch (record.type) {
        case TYPE_PTR: text = "PTR " + record.name + " -> " + record.target; break;
        case TYPE_SRV: text = "SRV " + record.name + " -> " + record.target + ":" + std::to_string(record.port); break;
        case TYPE_A: text = "A " + record.name + " -> " + record.target; break;
        case TYPE_TXT:
            text = "TXT " + record.name;
            for (const auto& [key, value] : record.txt) text += " " + key + "=" + value;
            break;
        default: text = "type " + std::to_string(record.type);
    }
    return record.ttl == 0 ? text + " (goodbye)" : text;
}

std::vector<std::string> describe(const std::vector<MdnsRecord>& records) {
    std::vector<std::string> out;
    for (const auto& record : records) out.push_back(describe(record));
    return out;
}

AnswerParser::Known knowing(const std::vector<std::string>& instances, const std::vector<std::string>& hosts) {
    AnswerParser::Known known;
    known.instance = [instances](std::string_view name) {
        return std::find(instances.begin(), instances.end(), name) != instances.end();
    };
    known.host = [hosts](std::string_view name) { return std::find(hosts.begin(), hosts.end(), name) != hosts.end(); };
    return known;
}

TEST(MdnsAnswers, CollectsWantedServicesFromRealAnswers) {
    const Bytes question = name(kQavra) + Bytes{0, 12, 0, 1};
    // The PTR target points back to the question's name (offset 12).
    const Bytes ptrTarget = Bytes{7, 'T', 'r', 'a', 'i', 'n', 'e', 'r', 0xC0, 12};
    const Bytes full = header(1, 1, 1, 3) + question + rr(Bytes{0xC0, 12}, 12, ptrTarget) +
                       rr(name("ns.local."), 2, name("x.local.")) + rr(name("Trainer." + kQavra), 33, srvData(3030)) +
                       rr(name("Trainer." + kQavra), 16, txtData({"serial=42", "flag", "", "=x", "a="})) +
                       rr(name("dev.local."), 1, Bytes{192, 168, 1, 20});
    AnswerParser parser;
    auto result = parser.parse(full.data(), full.size(), kWanted, {}, "127.0.0.1");
    EXPECT_EQ(result.records, 4u) << "the authority record is passed over";
    const std::vector<std::string> expected = {
        "PTR " + kQavra + " -> Trainer." + kQavra, "SRV Trainer." + kQavra + " -> dev.local.:3030",
        "TXT Trainer." + kQavra + " serial=42 flag= = =x= a=", "A dev.local. -> 192.168.1.20"};
    EXPECT_EQ(describe(result.wanted), expected);
}

// A record belongs to the name it carries, whatever its section and order: the orders below are those of
// python3-zeroconf and avahi, and of the answer to our own SRV query.
TEST(MdnsAnswers, RecordsGoToTheNamesTheyCarry) {
    const std::string one = "One." + kQavra;
    const std::string two = "Two." + kWahoo;
    const std::string b = "Device B." + kQavra;
    const std::string a = "Device A." + kQavra;
    const Bytes ptrOne = rr(name(kQavra), 12, name(one));
    const Bytes ptrTwo = rr(name(kWahoo), 12, name(two));
    const Bytes srvOne = rr(name(one), 33, srvData(7000));
    const Bytes txtOne = rr(name(one), 16, txtData({"serial=1"}));
    const Bytes aDev = rr(name("dev.local."), 1, Bytes{10, 0, 0, 7});
    const Bytes cutSrv = rr(name(one), 33, srvData(9));
    // A name with a dot inside its first label.
    const Bytes kickr = labels({"KICKR v5.2 1A2B", "_wahoo-fitness-tnp", "_tcp", "local"});
    const std::string kickrText = "KICKR v5\\.2 1A2B." + kWahoo;
    const std::string kickrUpper = "KICKR 1234." + kWahoo;
    const std::string kickrLower = "kickr 1234." + kWahoo;
    struct Case {
        const char* what;
        Bytes message;
        std::vector<std::string> knownInstances;
        std::vector<std::string> knownHosts;
        size_t records;
        std::vector<std::string> wanted;
    };
    const std::vector<Case> cases = {
        {"python3-zeroconf: [PTR B, PTR A] + [NSEC, SRV B, TXT B, A, TXT A, SRV A]",
         header(0, 2, 0, 6) + rr(name(kQavra), 12, name(b)) + rr(name(kQavra), 12, name(a)) +
             rr(name(b), 47, Bytes{0xC0, 12, 0, 1, 0x40}) + rr(name(b), 33, srvData(1001, "host.local.")) +
             rr(name(b), 16, txtData({"serial=B"})) + rr(name("host.local."), 1, Bytes{192, 0, 2, 2}) +
             rr(name(a), 16, txtData({"serial=A"})) + rr(name(a), 33, srvData(1002, "host.local.")),
         {}, {}, 8,
         {"PTR " + kQavra + " -> " + b, "PTR " + kQavra + " -> " + a, "SRV " + b + " -> host.local.:1001",
          "TXT " + b + " serial=B", "A host.local. -> 192.0.2.2", "TXT " + a + " serial=A",
          "SRV " + a + " -> host.local.:1002"}},
        {"two PTRs; the SRV record names the first", header(0, 3, 0, 0) + ptrOne + ptrTwo + srvOne, {}, {}, 3,
         {"PTR " + kQavra + " -> " + one, "PTR " + kWahoo + " -> " + two, "SRV " + one + " -> dev.local.:7000"}},
        {"avahi: an announcement starting with TXT and SRV", header(0, 4, 0, 0) + txtOne + srvOne + ptrOne + aDev, {},
         {}, 4,
         {"TXT " + one + " serial=1", "SRV " + one + " -> dev.local.:7000", "PTR " + kQavra + " -> " + one,
          "A dev.local. -> 10.0.0.7"}},
        {"answer to our SRV query: no PTR, a known instance", header(0, 1, 0, 2) + srvOne + txtOne + aDev, {one}, {},
         3, {"SRV " + one + " -> dev.local.:7000", "TXT " + one + " serial=1", "A dev.local. -> 10.0.0.7"}},
        {"SRV and TXT of an instance nobody asked for", header(0, 1, 0, 2) + srvOne + txtOne + aDev, {"Other"}, {}, 3,
         {}},
        {"an address of a known host alone", header(0, 1, 0, 0) + aDev, {}, {"dev.local."}, 1,
         {"A dev.local. -> 10.0.0.7"}},
        {"an address of a host no SRV record names", header(0, 2, 0, 0) + ptrOne + aDev, {}, {}, 2,
         {"PTR " + kQavra + " -> " + one}},
        {"goodbyes keep their TTL of 0",
         header(0, 3, 0, 0) + rr(name(kQavra), 12, name(one), 0) + rr(name(one), 33, srvData(7000), 0) +
             rr(name("dev.local."), 1, Bytes{10, 0, 0, 7}, 0),
         {}, {}, 3,
         {"PTR " + kQavra + " -> " + one + " (goodbye)", "SRV " + one + " -> dev.local.:7000 (goodbye)",
          "A dev.local. -> 10.0.0.7 (goodbye)"}},
        {"a dot inside the instance label stays in its label",
         header(0, 2, 0, 0) + rr(name(kWahoo), 12, kickr) + rr(kickr, 33, srvData(36866)), {}, {}, 2,
         {"PTR " + kWahoo + " -> " + kickrText, "SRV " + kickrText + " -> dev.local.:36866"}},
        // Names compare without ASCII letter case; each record keeps the name as it carries it.
        {"letter case: a service name",
         header(0, 1, 0, 0) + rr(name("_Qavra-protocol._tcp.local."), 12, name("X.local.")), {}, {}, 1,
         {"PTR _Qavra-protocol._tcp.local. -> X.local."}},
        {"letter case: the PTR target and the SRV and TXT owner, the SRV target and the A owner",
         header(0, 1, 0, 3) + rr(name(kWahoo), 12, name(kickrUpper)) +
             rr(name(kickrLower), 33, srvData(36866, "KICKR-1234.local.")) +
             rr(name(kickrLower), 16, txtData({"serial=1234"})) + rr(name("kickr-1234.local."), 1, Bytes{10, 0, 0, 9}),
         {}, {}, 4,
         {"PTR " + kWahoo + " -> " + kickrUpper, "SRV " + kickrLower + " -> KICKR-1234.local.:36866",
          "TXT " + kickrLower + " serial=1234", "A kickr-1234.local. -> 10.0.0.9"}},
        {"letter case: only ASCII letters fold",
         header(0, 1, 0, 1) + rr(name(kQavra), 12, name("\xc3\x84." + kQavra)) +
             rr(name("\xc3\xa4." + kQavra), 33, srvData(1)),
         {}, {}, 2, {"PTR " + kQavra + " -> \xc3\x84." + kQavra}},
        {"other types are passed over", header(0, 3, 0, 0) + rr(name("x.local."), 28, Bytes(16, 0)) + ptrOne + srvOne,
         {}, {}, 3, {"PTR " + kQavra + " -> " + one, "SRV " + one + " -> dev.local.:7000"}},
        {"the service's own query carries no answers", header(1, 0, 0, 0) + name(kQavra) + Bytes{0, 12, 0, 1}, {}, {},
         0, {}},
        {"shorter than a header", Bytes{0, 0, 0}, {}, {}, 0, {}},
        {"bad question name stops everything", header(1, 1, 0, 0) + Bytes{0xC0, 0xFF, 0, 12, 0, 1} + ptrOne, {}, {}, 0,
         {}},
        {"data running past the message is not handed over",
         header(0, 2, 0, 0) + ptrOne + Bytes(cutSrv.begin(), cutSrv.end() - 3), {}, {}, 1,
         {"PTR " + kQavra + " -> " + one}},
        // 0.0.0.0 would send the connection to this host: a record of the wrong size must leave no address.
        {"A record too short is ignored",
         header(0, 3, 0, 0) + ptrOne + srvOne + rr(name("dev.local."), 1, Bytes{1, 2, 3}), {}, {}, 3,
         {"PTR " + kQavra + " -> " + one, "SRV " + one + " -> dev.local.:7000"}},
        {"A record too long is ignored",
         header(0, 3, 0, 0) + ptrOne + srvOne + rr(name("dev.local."), 1, Bytes{1, 2, 3, 4, 5}), {}, {}, 3,
         {"PTR " + kQavra + " -> " + one, "SRV " + one + " -> dev.local.:7000"}},
        {"short SRV data gives port 0", header(0, 2, 0, 0) + ptrOne + rr(name(one), 33, Bytes{0, 0, 0, 0, 0x1B}), {},
         {}, 2, {"PTR " + kQavra + " -> " + one, "SRV " + one + " -> :0"}},
    };
    AnswerParser parser;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto result = parser.parse(c.message.data(), c.message.size(), kWanted, knowing(c.knownInstances, c.knownHosts),
                                   "peer");
        EXPECT_EQ(result.records, c.records);
        EXPECT_EQ(describe(result.wanted), c.wanted);
    }
}

// The answer applier over a device table of its own, as the service holds them.
struct AnswerApplier : ::testing::Test {
    asio::io_context context;  // never run: the devices only hold their sockets and timers on it
    LanDeviceTable devices{context, std::make_shared<LanExerciseDeviceStatistics>(), std::chrono::seconds(5),
                           std::chrono::seconds(30)};
    LanAnswerApplier applier{devices, LanAnswerApplier::defaultServiceTable()};

    LanAnswerApplier::Answer apply(const Bytes& message) {
        const LanInterfaceAddress arrival{"lo", asio::ip::address_v4::loopback(),
                                          asio::ip::make_address_v4("255.0.0.0")};
        return applier.apply(message.data(), message.size(), "peer", arrival);
    }
    const LanExerciseDevice& only() {
        EXPECT_EQ(devices.size(), 1u);
        return devices.size() == 0 ? none : *devices.all().begin()->second;
    }
    const LanExerciseDevice none{context};  // stands in for a missing device
};

// A responder may write a name in other letter cases where it owns a record and where a record points to it; the
// device keeps the name its PTR record gave.
TEST_F(AnswerApplier, NamesMatchWithoutLetterCase) {
    const std::string upper = "KICKR 1234." + kWahoo;
    const std::string lower = "kickr 1234." + kWahoo;
    apply(header(0, 1, 0, 2) + rr(name(kWahoo), 12, name(upper)) +
          rr(name(lower), 33, srvData(36866, "KICKR-1234.local.")) +
          rr(name("kickr-1234.local."), 1, Bytes{10, 0, 0, 9}));
    EXPECT_EQ(only().info.name, upper);
    EXPECT_EQ(only().port, 36866);
    EXPECT_EQ(only().addresses, std::vector<std::string>{"10.0.0.9"});
    EXPECT_TRUE(only().resolved());

    // Its PTR record, an address of its host alone, and a goodbye of its SRV record, each in other letter cases.
    apply(header(0, 1, 0, 0) + rr(name("_WAHOO-fitness-tnp._TCP.local."), 12, name(lower)));
    EXPECT_EQ(devices.devicesCount(), 1u) << "the same device";
    EXPECT_EQ(only().info.name, upper);
    apply(header(0, 1, 0, 0) + rr(name("Kickr-1234.LOCAL."), 1, Bytes{10, 0, 0, 10}));
    EXPECT_EQ(only().addresses, (std::vector<std::string>{"10.0.0.9", "10.0.0.10"})) << "without the bit, one more";
    apply(header(0, 1, 0, 0) + rr(name("Kickr 1234." + kWahoo), 33, srvData(36866, "kickr-1234.LOCAL."), 0));
    EXPECT_EQ(only().port, 0);
    EXPECT_FALSE(only().resolved());
}

// SRV records without the cache-flush bit beside the one held are kept, within their bound, and take its place
// newest first; a goodbye forgets the one it names, and a record with the bit is the whole set.
TEST_F(AnswerApplier, SrvRecordsWithoutTheBitAreKeptBesideTheHeldOne) {
    const std::string one = "One." + kQavra;
    auto srv = [&](uint16_t port, uint16_t rclass = 1, uint8_t ttl = 120) {
        return header(0, 1, 0, 0) + rr(name(one), 33, srvData(port), ttl, rclass);
    };
    auto kept = [&] {
        std::vector<uint16_t> ports;
        for (const auto& target : only().keptServices) ports.push_back(target.port);
        return ports;
    };
    apply(header(0, 1, 0, 1) + rr(name(kQavra), 12, name(one)) + rr(name(one), 33, srvData(7000)));
    for (uint16_t port = 7001; port <= 7006; ++port) apply(srv(port));
    apply(srv(7004));
    EXPECT_EQ(only().port, 7000) << "the held one stays while it answers";
    EXPECT_EQ(kept(), (std::vector<uint16_t>{7003, 7005, 7006, 7004}))
        << "the newest " << LanAnswerApplier::MAX_KEPT_SERVICES << ", one named again counting as new";
    apply(srv(7005, 1, 0));
    EXPECT_EQ(kept(), (std::vector<uint16_t>{7003, 7006, 7004})) << "a goodbye forgets it";

    auto& device = *devices.all().begin()->second;
    ASSERT_TRUE(device.takeKeptService());
    EXPECT_EQ(device.port, 7004);
    EXPECT_EQ(device.portText, "7004");
    EXPECT_EQ(kept(), (std::vector<uint16_t>{7003, 7006}));

    apply(srv(7100, 0x8001));
    EXPECT_EQ(device.port, 7100);
    EXPECT_TRUE(kept().empty()) << "the cache-flush bit flushes the kept ones";
    EXPECT_FALSE(device.takeKeptService());
    EXPECT_EQ(device.port, 7100);
}

std::map<std::string, std::string> attributesOf(const LanExerciseDevice& device) {
    return {device.info.attributes.begin(), device.info.attributes.end()};
}

// RFC 6762, section 10.2: a TXT record with the cache-flush bit is the device's whole set; one without adds to it.
TEST_F(AnswerApplier, TxtWithTheCacheFlushBitReplacesTheAttributes) {
    const std::string one = "One." + kQavra;
    auto txt = [&](const std::vector<std::string>& strings, bool flush, uint8_t ttl = 120) {
        return rr(name(one), 16, txtData(strings), ttl, flush ? 0x8001 : 1);
    };
    struct Step {
        const char* what;
        Bytes message;
        std::map<std::string, std::string> attributes;
    };
    const std::vector<Step> steps = {
        {"the first set",
         header(0, 2, 0, 0) + rr(name(kQavra), 12, name(one)) + txt({"a=1", "b=2"}, true),
         {{"a", "1"}, {"b", "2"}}},
        {"without the bit the keys merge",
         header(0, 1, 0, 0) + txt({"b=3", "c=4"}, false),
         {{"a", "1"}, {"b", "3"}, {"c", "4"}}},
        {"with the bit the set is replaced", header(0, 1, 0, 0) + txt({"d=5"}, true), {{"d", "5"}}},
        {"such records of one answer make the set together",
         header(0, 2, 0, 0) + txt({"e=6"}, true) + txt({"f=7"}, true),
         {{"e", "6"}, {"f", "7"}}},
        {"a goodbye withdraws the set, which stays until the next",
         header(0, 1, 0, 0) + txt({"f=7"}, true, 0),
         {{"e", "6"}, {"f", "7"}}},
        {"a set after the goodbye replaces it", header(0, 1, 0, 0) + txt({"g=8"}, false), {{"g", "8"}}},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        apply(step.message);
        EXPECT_EQ(attributesOf(only()), step.attributes);
    }
}

// A device that says goodbye and is published again, as a responder restarting does: the answer to the address
// query it is waiting on carries SRV and A records alone (RFC 6763, section 12.2), and the connection it starts is
// reported with the attributes the device last gave until its next TXT record replaces them.
TEST_F(AnswerApplier, GoodbyeLeavesTheAttributesUntilTheNextSet) {
    const std::string one = "Mover." + kQavra;
    const uint16_t flush = 0x8001;
    auto records = [&](uint16_t port, uint8_t ttl) {
        return rr(name(kQavra), 12, name(one), ttl) + rr(name(one), 33, srvData(port), ttl, flush) +
               rr(name(one), 16, txtData({"serial=M"}), ttl, flush) +
               rr(name("dev.local."), 1, Bytes{10, 0, 0, 7}, ttl, flush);
    };
    const Bytes located = header(0, 1, 0, 1) + rr(name(one), 33, srvData(7001), 120, flush) +
                          rr(name("dev.local."), 1, Bytes{10, 0, 0, 7}, 120, flush);
    struct Step {
        const char* what;
        Bytes message;
        std::map<std::string, std::string> attributes;
        bool resolved;
    };
    const std::vector<Step> steps = {
        {"published", header(0, 1, 0, 3) + records(7000, 120), {{"serial", "M"}}, true},
        {"the goodbye: no address, the attributes held", header(0, 1, 0, 3) + records(7000, 0), {{"serial", "M"}},
         false},
        {"the address query answered on the new port", located, {{"serial", "M"}}, true},
        {"the next set replaces the held one, without the bit too",
         header(0, 1, 0, 0) + rr(name(one), 16, txtData({"mode=erg"})), {{"mode", "erg"}}, true},
        {"and later records without the bit add to it again",
         header(0, 1, 0, 0) + rr(name(one), 16, txtData({"serial=M"})), {{"mode", "erg"}, {"serial", "M"}}, true},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        apply(step.message);
        EXPECT_EQ(attributesOf(only()), step.attributes);
        EXPECT_EQ(only().resolved(), step.resolved);
    }
    EXPECT_EQ(only().port, 7001);
}

// TXT strings of keys of 4 bytes, "k000" ... A pair of a 250-byte value takes 254 bytes and its string the largest
// length, 255.
std::vector<std::string> pairs(size_t count, size_t valueSize, const std::string& prefix) {
    std::vector<std::string> strings;
    for (size_t i = 0; i < count; ++i) {
        const std::string number = std::to_string(i);
        strings.push_back(prefix + std::string(3 - number.size(), '0') + number + "=" + std::string(valueSize, 'v'));
    }
    return strings;
}

// Anyone on the network can send TXT records for a device. Its attributes keep to their bound: pairs that do not
// fit are dropped, those before them stay, and a value that would outgrow the bound keeps its old one.
TEST_F(AnswerApplier, AttributesKeepToTheirBound) {
    const size_t keys = LanAnswerApplier::MAX_ATTRIBUTES;
    const size_t bytes = LanAnswerApplier::MAX_ATTRIBUTE_BYTES;
    struct Case {
        const char* what;
        std::vector<std::vector<std::string>> records;  // one answer each, the first with the PTR record
        size_t keys;                                    // kept: the first ones
    };
    const std::vector<Case> cases = {
        {"more keys than the bound", {pairs(keys + 6, 1, "k")}, keys},
        {"more bytes than the bound", {pairs(20, 250, "k")}, bytes / 254},
        {"the bound reached over several records", {pairs(10, 250, "k"), pairs(10, 250, "m")}, bytes / 254},
        {"a value that would outgrow the bound",
         {{"a000=v"}, pairs(16, 250, "k"), {"a000=" + std::string(250, 'w')}},
         17},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.what);
        const std::string instance = "Case" + std::to_string(i) + "." + kQavra;
        for (size_t r = 0; r < c.records.size(); ++r) {
            const Bytes txt = rr(name(instance), 16, txtData(c.records[r]));
            apply(r == 0 ? header(0, 2, 0, 0) + rr(name(kQavra), 12, name(instance)) + txt : header(0, 1, 0, 0) + txt);
        }
        const auto device = devices.find(kQavra, instance);
        ASSERT_TRUE(device);
        const auto& attributes = device->info.attributes;
        size_t total = 0;
        for (const auto& [key, value] : attributes) total += key.size() + value.size();
        EXPECT_LE(total, bytes);
        EXPECT_EQ(attributes.size(), c.keys);
        std::vector<std::string> sent;
        for (const auto& record : c.records) sent.insert(sent.end(), record.begin(), record.end());
        for (size_t k = 0; k < c.keys; ++k) {
            EXPECT_TRUE(attributes.contains(sent[k].substr(0, 4))) << sent[k].substr(0, 4) << " dropped";
        }
        if (attributes.contains("a000")) {
            EXPECT_EQ(attributes.at("a000"), "v") << "the old value stays";
        }
    }
}

// Responders give the same answer every second. Near the bound it must settle at once: a pair the answer refused
// stays refused when it comes again, and a set within the bound is stored whole, whatever order its pairs and
// records come in.
TEST_F(AnswerApplier, AnswersNearTheAttributeBoundSettleAtOnce) {
    const size_t keys = LanAnswerApplier::MAX_ATTRIBUTES;
    const size_t bytes = LanAnswerApplier::MAX_ATTRIBUTE_BYTES;
    const std::string v250(250, 'v');
    const auto nearlyFull = pairs(15, 250, "k");  // 3,810 bytes
    auto with = [](std::vector<std::string> strings, const std::vector<std::string>& more) {
        strings.insert(strings.end(), more.begin(), more.end());
        return strings;
    };
    auto set = [](const std::vector<std::string>& strings) {
        std::map<std::string, std::string> out;
        for (const auto& s : strings) {
            const size_t equals = s.find('=');
            out[s.substr(0, equals)] = equals == std::string::npos ? "" : s.substr(equals + 1);
        }
        return out;
    };
    struct Record {
        std::vector<std::string> strings;
        bool flush = false;
    };
    struct Case {
        const char* what;
        std::vector<std::string> held;  // given before, in a record of its own with the cache-flush bit
        std::vector<Record> answer;     // given twice
        std::map<std::string, std::string> attributes;
    };
    const std::vector<Case> cases = {
        {"a value emptied after a pair that did not fit before it",
         with(nearlyFull, {"a000=" + std::string(100, 'v')}),
         {{{"n000=" + v250, "a000="}}},
         set(with(nearlyFull, {"a000=", "n000=" + v250}))},
        {"the same over two records, the key cut at its zero byte",
         with(nearlyFull, {"a000=" + std::string(100, 'v')}),
         {{{"n000=" + v250}}, {{std::string("a000\0tail", 9)}}},
         set(with(nearlyFull, {"a000=", "n000=" + v250}))},
        {"a responder's values trading sizes, without the bit",
         with(nearlyFull, {"a000=" + std::string(50, 'v'), "b000=" + std::string(200, 'v')}),
         {{{"a000=" + std::string(200, 'w'), "b000=" + std::string(50, 'w')}}},
         set(with(nearlyFull, {"a000=" + std::string(200, 'w'), "b000=" + std::string(50, 'w')}))},
        {"a value grown by one record and emptied by the next, beside pairs that fit only once it is",
         with(nearlyFull, {"a000="}),
         {{{"a000=" + v250, "x000=" + std::string(36, 'v')}}, {{"a000=", "z000=" + std::string(96, 'v')}}},
         set(with(nearlyFull, {"a000=", "x000=" + std::string(36, 'v'), "z000=" + std::string(96, 'v')}))},
        {"a set with the bit whose later record empties an earlier value",
         {},
         {{with({"a000=" + v250}, nearlyFull), true}, {{"n000=" + v250, "a000="}, true}},
         set(with(nearlyFull, {"a000=", "n000=" + v250}))},
        {"more bytes than the bound over records with the bit",
         {},
         {{pairs(10, 250, "k"), true}, {pairs(10, 250, "m"), true}},
         set(with(pairs(10, 250, "k"), pairs(bytes / 254 - 10, 250, "m")))},
        {"more bytes than the bound over records without it",
         pairs(10, 250, "k"),
         {{pairs(4, 250, "m")}, {{"k000="}}, {pairs(4, 250, "n")}},
         set(with(with(pairs(10, 250, "k"), pairs(4, 250, "m")), with({"k000="}, pairs(3, 250, "n"))))},
        {"more keys than the bound, an emptied value making room for none",
         pairs(keys - 2, 1, "k"),
         {{with(pairs(4, 1, "m"), {"k000="})}},
         set(with(pairs(keys - 2, 1, "k"), {"k000=", "m000=v", "m001=v"}))},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.what);
        const std::string instance = "Case" + std::to_string(i) + "." + kQavra;
        apply(header(0, 2, 0, 0) + rr(name(kQavra), 12, name(instance)) +
              rr(name(instance), 16, txtData(c.held), 120, 0x8001));
        Bytes answer = header(0, static_cast<uint16_t>(c.answer.size()), 0, 0);
        for (const auto& record : c.answer) {
            answer = answer + rr(name(instance), 16, txtData(record.strings), 120, record.flush ? 0x8001 : 1);
        }
        const auto device = devices.find(kQavra, instance);
        ASSERT_TRUE(device);
        for (const bool first : {true, false}) {
            SCOPED_TRACE(first ? "first" : "again");
            for (const auto& [handle, any] : devices.all()) any->changed = false;  // reported, as the service does
            apply(answer);
            EXPECT_EQ(attributesOf(*device), c.attributes);
            size_t total = 0;
            for (const auto& [key, value] : device->info.attributes) total += key.size() + value.size();
            EXPECT_LE(total, bytes);
            EXPECT_EQ(device->attributeBytes, total);
            for (const auto& [handle, any] : devices.all()) EXPECT_EQ(any->changed, first && any == device);
        }
    }
}

// The game hears of a device when the answer changed something: the same answer again marks nothing.
TEST_F(AnswerApplier, OnlyAChangeMarksTheDevice) {
    const std::string one = "One." + kQavra;
    // flush: the SRV, TXT and A records carry the cache-flush bit.
    auto answer = [&](uint16_t port, uint8_t lastByte, const std::vector<std::string>& txt, bool flush = false) {
        const uint16_t rclass = flush ? 0x8001 : 1;
        return header(0, 1, 0, 3) + rr(name(kQavra), 12, name(one)) + rr(name(one), 33, srvData(port), 120, rclass) +
               rr(name(one), 16, txtData(txt), 120, rclass) +
               rr(name("dev.local."), 1, Bytes{10, 0, 0, lastByte}, 120, rclass);
    };
    struct Step {
        const char* what;
        Bytes message;
        bool changed;
    };
    const std::vector<Step> steps = {
        {"a new device", answer(7000, 1, {"a=1"}), true},
        {"the same answer", answer(7000, 1, {"a=1"}), false},
        {"the same set with the cache-flush bit", answer(7000, 1, {"a=1"}, true), false},
        {"its PTR record alone", header(0, 1, 0, 0) + rr(name(kQavra), 12, name(one)), false},
        {"another attribute value", answer(7000, 1, {"a=2"}), true},
        {"another port without the bit: it joins the set, the device stays where it is", answer(7001, 1, {"a=2"}),
         false},
        {"another port with the bit", answer(7001, 1, {"a=2"}, true), true},
        {"another address without the bit: one more", answer(7001, 2, {"a=2"}), true},
        {"another address with the bit", answer(7001, 3, {"a=2"}, true), true},
        {"the same answer at last", answer(7001, 3, {"a=2"}, true), false},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        apply(step.message);
        EXPECT_EQ(only().changed, step.changed);
        devices.all().begin()->second->changed = false;  // as the service does once it has reported the device
    }
}

// Anyone naming new devices spends handles. Once the last one is given, new devices are refused: a handle never
// comes again, and those given stay valid.
TEST(LanDevices, HandlesNeverComeAgain) {
    asio::io_context context;
    auto statistics = std::make_shared<LanExerciseDeviceStatistics>();
    constexpr uint32_t kLast = std::numeric_limits<uint32_t>::max();
    // As if all handles but the last two had been given.
    LanDeviceTable devices(context, statistics, std::chrono::seconds(5), std::chrono::seconds(30), kLast - 1);
    std::vector<uint32_t> given;
    for (int i = 0; i < 4; ++i) {
        const std::string instance = "D" + std::to_string(i) + "." + kQavra;
        if (auto device =
                devices.add(kQavra, instance, LanExerciseDeviceType::LAN_EXERCISE_DEVICE_TYPE_QAVRA, "Qavra")) {
            given.push_back(device->info.handle);
            EXPECT_EQ(devices.find(kQavra, instance), device);
        }
    }
    EXPECT_EQ(given, (std::vector<uint32_t>{kLast - 1, kLast}));
    EXPECT_EQ(devices.size(), 2u);
    for (const uint32_t handle : given) EXPECT_TRUE(devices.isValidHandle(handle)) << handle;
    EXPECT_FALSE(devices.isValidHandle(0));
    EXPECT_EQ(statistics->getSample().devicesRefused, 2u);
}

TEST(MdnsTxt, StringsRunningPastTheRecordAreNotRead) {
    // Second string claims 9 bytes but the record holds 2 more; the message goes on beyond it.
    const Bytes message = Bytes{3, 'a', '=', 'b', 9, 'x', 'y'} + Bytes{'z', 'z', 'z', 'z', 'z', 'z', 'z'};
    TxtEntry entries[TXT_TABLE_SIZE];
    const size_t count = mdns_txt_parse(message.data(), message.size(), 0, 7, entries, TXT_TABLE_SIZE);
    ASSERT_EQ(count, 1u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(message.data() + entries[0].keyOffset), entries[0].keyLength),
              "a");
    const Bytes nonPrintable = {4, 'k', 0x01, '=', 'v'};
    ASSERT_EQ(mdns_txt_parse(nonPrintable.data(), nonPrintable.size(), 0, 5, entries, TXT_TABLE_SIZE), 1u);
    EXPECT_EQ(entries[0].keyLength, 4u) << "a byte outside the printable range makes the whole string the key";
    EXPECT_EQ(entries[0].valueLength, 0u);
}

TEST(MdnsQuery, BuildsPtrAndSrvQuestions) {
    uint8_t buffer[QUERY_BUFFER_SIZE];
    const size_t length = buildQuery(TYPE_PTR, kWanted, false, buffer);
    ASSERT_EQ(length, 79u);
    const Bytes expected = Bytes{0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0} + name(kQavra) + Bytes{0, 12, 0, 1} +
                           name(kWahoo) + Bytes{0, 12, 0, 1};
    EXPECT_EQ(Bytes(buffer, buffer + length), expected);
    const size_t unicast = buildQuery(TYPE_SRV, {"Box." + kQavra}, true, buffer);
    EXPECT_EQ(Bytes(buffer + unicast - 4, buffer + unicast), (Bytes{0, 33, 0x80, 0x01}));
    std::vector<std::string> many(20, kQavra);  // 20 * 32 bytes
    EXPECT_EQ(buildQuery(TYPE_PTR, many, false, buffer), 0u) << "does not fit in 512 bytes";
}

TEST(MdnsQuery, NamesAreLabelsOfAtMostSixtyThreeBytes) {
    struct Case {
        const char* what;
        std::string name;
        Bytes wire;  // empty: refused
    };
    const std::vector<Case> cases = {
        {"an escaped dot stays inside its label", "KICKR v5\\.2 1A2B." + kWahoo,
         labels({"KICKR v5.2 1A2B", "_wahoo-fitness-tnp", "_tcp", "local"})},
        {"an escaped backslash", "a\\\\b.local.", labels({"a\\b", "local"})},
        {"63 bytes", std::string(63, 'a') + ".local.", labels({std::string(63, 'a'), "local"})},
        {"64 bytes", std::string(64, 'a') + ".local.", {}},
        {"255 bytes", std::string(255, 'a') + ".local.", {}},
        {"a backslash ending the text", "local\\", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        uint8_t buffer[QUERY_BUFFER_SIZE];
        const size_t length = buildQuery(TYPE_SRV, {c.name}, false, buffer);
        if (c.wire.empty()) {
            EXPECT_EQ(length, 0u);
            continue;
        }
        ASSERT_EQ(length, 12 + c.wire.size() + 4);
        EXPECT_EQ(Bytes(buffer + 12, buffer + 12 + c.wire.size()), c.wire);
        // What the parser writes for the name is what the query was built from.
        size_t offset = 12;
        EXPECT_EQ(extract(Bytes(buffer, buffer + length), offset), c.name);
    }
}

TEST(MdnsTexts, EntryAndTypeNames) {
    char buffer[16];
    EXPECT_EQ(mdns_entry(1, buffer, sizeof buffer), "answer");
    EXPECT_EQ(mdns_entry(3, buffer, sizeof buffer), "additional");
    EXPECT_EQ(mdns_entry(9, buffer, sizeof buffer), "entry 9");
    EXPECT_EQ(mdns_rtype(33, buffer, sizeof buffer), "SRV");
    EXPECT_EQ(mdns_rtype(65535, buffer, sizeof buffer), "type 65535");
    EXPECT_EQ(mdns_rtype(65535, buffer, 5), "type") << "cut to the buffer less one";
}

TEST(LanEnumNames, MapsNameEveryValueAndRefuseOthers) {
    EXPECT_EQ(getLanExerciseDeviceStatusMap().at(LanExerciseDeviceStatus::LAN_EXERCISE_DEVICE_STATUS_CONNECTED),
              "LanExerciseDeviceStatus::LAN_EXERCISE_DEVICE_STATUS_CONNECTED");
    EXPECT_EQ(getLanExerciseDeviceStatusMap().size(), 4u);
    EXPECT_EQ(getLanExerciseDeviceTypeMap().at(LanExerciseDeviceType::LAN_EXERCISE_DEVICE_TYPE_WAHOO),
              "LanExerciseDeviceType::LAN_EXERCISE_DEVICE_TYPE_WAHOO");
    EXPECT_THROW(getLanExerciseDeviceTypeMap().at(static_cast<LanExerciseDeviceType>(3)), std::out_of_range);
}

TEST(LanStatistics, SamplesResetTheirPeriodAndCarryState) {
    LanExerciseDeviceStatistics statistics;
    EXPECT_TRUE(statistics.getSample().toJson().isNull()) << "never scanned, nothing found";

    statistics.startScanning();
    for (int n : {2, 3, 2}) statistics.discoverySockets(n);
    statistics.increaseHandleError(3);
    statistics.increaseMsgBytesIn(10);
    statistics.increaseDiscoveryBytesOut(79);
    statistics.registerConnectedDevice(kQavra, "One", 1);
    statistics.registerDevicesCount(2);
    Json::Value json = statistics.getSample().toJson();
    EXPECT_EQ(json["sockets"]["min"].asInt(), 2);
    EXPECT_EQ(json["sockets"]["avg"].asInt(), 2);
    EXPECT_EQ(json["sockets"]["max"].asInt(), 3);
    EXPECT_EQ(json["sockets"]["n"].asUInt(), 3u);
    EXPECT_EQ(json["handleError"].asUInt(), 3u);
    EXPECT_EQ(json["msgBytesIn"].asUInt64(), 10u);
    EXPECT_EQ(json["mdnsBytesOut"].asUInt64(), 79u);
    EXPECT_EQ(json["device"]["name"].asString(), "One");
    EXPECT_EQ(json["device"]["handle"].asUInt(), 1u);

    statistics.stopScanning();
    statistics.discoverySockets(-1);
    statistics.registerConnectedDevice("", "", 0);
    json = statistics.getSample().toJson();
    ASSERT_FALSE(json.isNull()) << "devices found keep the sample alive after scanning stops";
    EXPECT_FALSE(json["scanning"].asBool());
    EXPECT_EQ(json["devices"].asUInt(), 2u);
    EXPECT_EQ(json["sockets"]["min"].asInt(), -1);
    EXPECT_EQ(json["handleError"].asUInt(), 0u);
    EXPECT_FALSE(json.isMember("device"));

    json = statistics.getSample().toJson();
    EXPECT_EQ(json["sockets"]["n"].asUInt(), 0u);
    EXPECT_EQ(json["sockets"]["min"].asInt(), 0);
}
