#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "lan/LanExerciseDeviceStatistics.h"
#include "lan/Mdns.h"
#include "QavraNetwork/LocalDeviceRecords.h"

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
    size_t start = 0;
    while (start < dotted.size()) {
        size_t dot = dotted.find('.', start);
        if (dot == std::string::npos) dot = dotted.size();
        if (dot > start) {
            out.push_back(static_cast<uint8_t>(dot - start));
            out.insert(out.end(), dotted.begin() + static_cast<long>(start), dotted.begin() + static_cast<long>(dot));
        }
        start = dot + 1;
    }
    out.push_back(0);
    return out;
}

Bytes header(uint16_t questions, uint16_t answers, uint16_t authority, uint16_t additional) {
    return {0, 0, 0x84, 0, uint8_t(questions >> 8), uint8_t(questions), uint8_t(answers >> 8), uint8_t(answers),
            uint8_t(authority >> 8), uint8_t(authority), uint8_t(additional >> 8), uint8_t(additional)};
}

Bytes rr(const Bytes& owner, uint16_t type, const Bytes& data) {
    return owner + Bytes{uint8_t(type >> 8), uint8_t(type), 0, 1, 0, 0, 0, 120, uint8_t(data.size() >> 8),
                         uint8_t(data.size())} +
           data;
}

Bytes srvData(uint16_t port) { return Bytes{0, 0, 0, 0, uint8_t(port >> 8), uint8_t(port)} + name("dev.local."); }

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

TEST(MdnsAnswers, CollectsWantedServicesFromRealAnswers) {
    const Bytes question = name(kQavra) + Bytes{0, 12, 0, 1};
    // The PTR target points back to the question's name (offset 12).
    const Bytes ptrTarget = Bytes{7, 'T', 'r', 'a', 'i', 'n', 'e', 'r', 0xC0, 12};
    const Bytes full = header(1, 1, 1, 3) + question + rr(Bytes{0xC0, 12}, 12, ptrTarget) +
                       rr(name("ns.local."), 2, name("x.local.")) + rr(name("Trainer." + kQavra), 33, srvData(3030)) +
                       rr(name("Trainer." + kQavra), 16, txtData({"serial=42", "flag", "", "=x", "a="})) +
                       rr(name("dev.local."), 1, Bytes{192, 168, 1, 20});
    AnswerParser parser;
    auto result = parser.parse(full.data(), full.size(), kWanted, "127.0.0.1");
    EXPECT_EQ(result.records, 4u) << "the authority record is passed over";
    ASSERT_EQ(result.responses.size(), 1u);
    EXPECT_EQ(result.responses[0]->address, "192.168.1.20");
    ASSERT_EQ(result.responses[0]->services.size(), 1u);
    const auto& service = *result.responses[0]->services[0];
    EXPECT_EQ(service.instanceName, "Trainer." + kQavra);
    EXPECT_EQ(service.serviceType, kQavra);
    EXPECT_EQ(service.port, 3030);
    const std::unordered_map<std::string, std::string> txt = {
        {"serial", "42"}, {"flag", ""}, {"", ""}, {"=x", ""}, {"a", ""}};
    EXPECT_EQ(service.txt, txt);
}

TEST(MdnsAnswers, SectionRulesAndUnwantedRecords) {
    struct Case {
        const char* what;
        Bytes message;
        size_t records;
        size_t services;     // in the one response, or 0 for none
        uint16_t lastPort;   // of the last service
        std::string address;
    };
    const Bytes ptrQ = rr(name(kQavra), 12, name("One." + kQavra));
    const Bytes ptrW = rr(name(kWahoo), 12, name("Two." + kWahoo));
    const Bytes srv = rr(name("One." + kQavra), 33, srvData(7000));
    const Bytes a = rr(name("dev.local."), 1, Bytes{10, 0, 0, 7});
    const Bytes cutSrv = rr(name("One." + kQavra), 33, srvData(9));
    const std::vector<Case> cases = {
        {"A record before the PTR ends the section's handing over", header(0, 2, 0, 0) + a + ptrQ, 1, 0, 0, ""},
        {"two PTRs make one response; SRV sets the second's port", header(0, 3, 0, 0) + ptrQ + ptrW + srv, 3, 2, 7000,
         ""},
        {"letter case matters", header(0, 1, 0, 0) + rr(name("_Qavra-protocol._tcp.local."), 12, name("X.local.")), 1,
         0, 0, ""},
        {"other types are passed without ending the section",
         header(0, 3, 0, 0) + rr(name("x.local."), 28, Bytes(16, 0)) + ptrQ + a, 3, 1, 0, "10.0.0.7"},
        {"the service's own query carries no answers", header(1, 0, 0, 0) + name(kQavra) + Bytes{0, 12, 0, 1}, 0, 0, 0,
         ""},
        {"shorter than a header", Bytes{0, 0, 0}, 0, 0, 0, ""},
        {"bad question name stops everything", header(1, 1, 0, 0) + Bytes{0xC0, 0xFF, 0, 12, 0, 1} + ptrQ, 0, 0, 0, ""},
        {"data running past the message is not handed over",
         header(0, 2, 0, 0) + ptrQ + Bytes(cutSrv.begin(), cutSrv.end() - 3),
         1, 1, 0, ""},
        // 0.0.0.0 would send the connection to this host: a record of the wrong size must leave no address.
        {"A record too short is ignored", header(0, 2, 0, 0) + ptrQ + rr(name("d.local."), 1, Bytes{1, 2, 3}), 2, 1, 0,
         ""},
        {"A record too long is ignored", header(0, 2, 0, 0) + ptrQ + rr(name("d.local."), 1, Bytes{1, 2, 3, 4, 5}), 2,
         1, 0, ""},
        {"A record of the wrong size keeps the address before it",
         header(0, 3, 0, 0) + ptrQ + a + rr(name("d.local."), 1, Bytes{}), 3, 1, 0, "10.0.0.7"},
        {"short SRV data gives port 0", header(0, 2, 0, 0) + ptrQ + rr(name("One." + kQavra), 33, Bytes{0, 0, 0, 0, 0x1B}),
         2, 1, 0, ""},
    };
    AnswerParser parser;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto result = parser.parse(c.message.data(), c.message.size(), kWanted, "peer");
        EXPECT_EQ(result.records, c.records);
        if (c.services == 0) {
            EXPECT_TRUE(result.responses.empty());
            continue;
        }
        ASSERT_EQ(result.responses.size(), 1u);
        ASSERT_EQ(result.responses[0]->services.size(), c.services);
        EXPECT_EQ(result.responses[0]->services.back()->port, c.lastPort);
        if (c.services == 2) {
            EXPECT_EQ(result.responses[0]->services[0]->port, 0);
        }
        EXPECT_EQ(result.responses[0]->address, c.address);
    }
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
    EXPECT_EQ(buildQuery(TYPE_PTR, {std::string(600, 'a')}, false, buffer), 0u) << "does not fit in 512 bytes";
    std::vector<std::string> many(20, kQavra);  // 20 * 32 bytes
    EXPECT_EQ(buildQuery(TYPE_PTR, many, false, buffer), 0u);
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
