#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "QavraNetwork/LocalDeviceRecords.h"
#include "lan/LanDeviceTable.h"
#include "lan/LanDiscoveryNetwork.h"
#include "lan/LanExerciseDevice.h"
#include "lan/Mdns.h"

namespace qavra_network {

// Applies the records of each mDNS answer to the devices of the table they name: PTR records of the wanted services
// make devices, SRV records give a device its host and port, TXT records its attributes, A records the addresses of
// the hosts that SRV records name; goodbyes (TTL 0) withdraw what they name, though withdrawn attributes stay until
// the next TXT record replaces them. A record with the cache-flush bit replaces what the device held of its kind, one
// without it adds to it (RFC 6762, section 10.2): TXT records add attributes and A records addresses, within a
// bound, and an SRV record is kept beside the host and port held, which it replaces only once they stop answering.
// Nothing is kept between answers but what the devices hold; a device is marked changed only when the answer changed
// it. Loop thread of the service.
class LanAnswerApplier {
public:
    // Anyone on the network can send TXT records for a device, and every report hands the game the whole set. A real
    // device's TXT record holds a handful of keys (RFC 6763, section 6.2: typically 200 bytes or less, under 1,300 to
    // fit one Ethernet packet); the bounds leave three times the largest and keep 64 devices within 256 KiB.
    static constexpr size_t MAX_ATTRIBUTES = 64;
    static constexpr size_t MAX_ATTRIBUTE_BYTES = 4096;  // keys and values
    // A host has an IPv4 address or two per interface it is on; records without the cache-flush bit, which anyone
    // can send, add to a host's set only up to this many.
    static constexpr size_t MAX_ADDRESSES = 16;
    // A device's responder names one host and port for it, and a device that moved a second; more SRV records
    // without the cache-flush bit come from other senders. Beyond this many kept beside the held one, the oldest
    // goes.
    static constexpr size_t MAX_KEPT_SERVICES = 4;
    struct ServiceEntry {
        LanExerciseDeviceType type;
        std::string displayName;
        std::string serviceName;
    };
    // A device whose records the answer carries, goodbyes aside.
    struct Named {
        std::shared_ptr<LanExerciseDevice> device;
        bool address = false;  // an SRV record with a port, or an A record of its host
    };
    struct Answer {
        size_t records = 0;   // records handed over by the parser
        bool wanted = false;  // some of them concern a wanted service
        std::vector<Named> named;
    };

    // The maker's devices and Wahoo devices.
    static std::vector<ServiceEntry> defaultServiceTable();

    LanAnswerApplier(LanDeviceTable& devices, std::vector<ServiceEntry> serviceTable);

    // arrival: the interface the answer came in on; senderText names the sender in the debug lines.
    Answer apply(const uint8_t* data, size_t length, const std::string& senderText, const LanInterfaceAddress& arrival);
    // The table's service names, in table order.
    const std::vector<std::string>& serviceNames() const { return names; }
    void setServiceName(LanExerciseDeviceType type, const std::string& serviceName);

private:
    // What the game and the links see of a device, as it was before the answer touched it.
    struct Before {
        std::shared_ptr<LanExerciseDevice> device;
        bool named;  // by a record that is not a goodbye
        LanExerciseDeviceStatus status;
        NetworkRequestOutcome outcome;
        std::unordered_map<std::string, std::string> attributes;
        std::vector<std::string> addresses;
        uint16_t port;
    };

    // The TXT pairs one answer gives a device, one per key, in the order the keys first came.
    struct AttributeSet {
        LanExerciseDevice* device;
        bool replace = false;  // the device's whole set, not an addition to what it holds
        std::vector<std::pair<std::string, std::string>> pairs;
        std::unordered_map<std::string, size_t> index;  // of pairs, by key

        // A later value replaces the earlier one of its key.
        void add(std::string key, std::string value);
    };

    std::shared_ptr<LanExerciseDevice> addDevice(const std::string& serviceType, const std::string& instanceName,
                                                 Answer& answer);
    std::vector<std::shared_ptr<LanExerciseDevice>> named(const std::string& instanceName) const;
    void withdraw(const mdns::MdnsRecord& record);
    // Notes the device as it is, once per answer, before the answer changes it.
    Before& note(const std::shared_ptr<LanExerciseDevice>& device);
    // Notes a device that a record names, goodbyes aside.
    void touch(const std::shared_ptr<LanExerciseDevice>& device, bool address, Answer& answer);
    void updateDeviceAddresses(LanExerciseDevice& device, const std::vector<std::string>& addresses,
                               const LanInterfaceAddress& arrival);
    void updateDevicePort(LanExerciseDevice& device, const std::string& host, uint16_t port);
    void keepService(LanExerciseDevice& device, const std::string& host, uint16_t port);
    void forgetKeptService(LanExerciseDevice& device, const std::string& host, uint16_t port);
    void applyAttributes(LanExerciseDevice& device, const AttributeSet& set);
    void addAttribute(LanExerciseDevice& device, const std::string& key, const std::string& value);
    void clearAttributes(LanExerciseDevice& device);

    LanDeviceTable& devices;
    std::vector<ServiceEntry> serviceTable;
    std::vector<std::string> names;  // the table's service names, in table order
    mdns::AnswerParser answerParser;
    std::vector<Before> touched;  // during one answer; kept for its capacity
};

}  // namespace qavra_network
