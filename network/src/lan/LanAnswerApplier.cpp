#include "lan/LanAnswerApplier.h"

#include <algorithm>
#include <string_view>
#include <utility>

#include "lan/LanText.h"
#include "util/Logger.h"

namespace qavra_network {

namespace {

std::string cutAtZero(std::string_view text) {
    return std::string(text.substr(0, text.find('\0')));
}

}  // namespace

std::vector<LanAnswerApplier::ServiceEntry> LanAnswerApplier::defaultServiceTable() {
    return {{LanExerciseDeviceType::LAN_EXERCISE_DEVICE_TYPE_QAVRA, "Qavra", "_qavra-protocol._tcp.local."},
            {LanExerciseDeviceType::LAN_EXERCISE_DEVICE_TYPE_WAHOO, "Wahoo", "_wahoo-fitness-tnp._tcp.local."}};
}

LanAnswerApplier::LanAnswerApplier(LanDeviceTable& devices, std::vector<ServiceEntry> serviceTable)
    : devices(devices), serviceTable(std::move(serviceTable)) {
    for (const auto& entry : this->serviceTable) names.push_back(entry.serviceName);
}

void LanAnswerApplier::setServiceName(LanExerciseDeviceType type, const std::string& serviceName) {
    for (size_t i = 0; i < serviceTable.size(); ++i) {
        if (serviceTable[i].type == type) {
            serviceTable[i].serviceName = serviceName;
            names[i] = serviceName;
            return;
        }
    }
}

std::vector<std::shared_ptr<LanExerciseDevice>> LanAnswerApplier::named(const std::string& instanceName) const {
    std::vector<std::shared_ptr<LanExerciseDevice>> found;
    for (const auto& [handle, device] : devices.all()) {
        if (mdns::sameName(device->info.name, instanceName)) found.push_back(device);
    }
    return found;
}

LanAnswerApplier::Answer LanAnswerApplier::apply(const uint8_t* data, size_t length, const std::string& senderText,
                                                 const LanInterfaceAddress& arrival) {
    mdns::AnswerParser::Known known;
    known.instance = [this](std::string_view name) {
        return std::any_of(devices.all().begin(), devices.all().end(),
                           [&](const auto& entry) { return mdns::sameName(entry.second->info.name, name); });
    };
    known.host = [this](std::string_view host) {
        return std::any_of(devices.all().begin(), devices.all().end(),
                           [&](const auto& entry) { return mdns::sameName(entry.second->host, host); });
    };
    auto result = answerParser.parse(data, length, names, known, senderText);
    Answer answer{result.records, !result.wanted.empty(), {}};
    touched.clear();
    // Goodbyes first: an answer may withdraw a record and give the one that replaces it.
    for (const auto& record : result.wanted) {
        if (record.ttl == 0) withdraw(record);
    }
    for (const auto& record : result.wanted) {
        if (record.ttl == 0) continue;
        if (record.type == mdns::TYPE_PTR) addDevice(record.name, record.target, answer);
    }
    // A host's addresses in this answer, in the responder's order, and whether one came with the cache-flush bit.
    struct HostAddresses {
        std::string host;
        std::vector<std::string> addresses;
        bool flush = false;
    };
    std::vector<HostAddresses> hosts;
    // The attributes this answer's TXT records give each device, applied once its records are read.
    std::vector<AttributeSet> attributeSets;
    // Devices this answer gave a host and port: further SRV records of it join their set.
    std::vector<const LanExerciseDevice*> located;
    for (const auto& record : result.wanted) {
        if (record.ttl == 0) continue;
        if (record.type == mdns::TYPE_SRV) {
            for (auto& device : named(record.name)) {
                touch(device, record.port != 0, answer);
                if (record.port == 0) continue;  // a record too short to carry one
                // RFC 6762, section 10.2: without the cache-flush bit the record joins the set held rather than
                // replace it, and the device is still reached where it was while that answers; anyone on the link
                // may send one. Once the held one has stopped answering, the first record of an answer takes its
                // place, as one with the bit always does.
                const bool held = device->port != 0 && !device->host.empty();
                const bool same = device->port == record.port && mdns::sameName(device->host, record.target);
                const bool first = std::find(located.begin(), located.end(), device.get()) == located.end();
                if (held && !same && !(first && (record.cacheFlush || device->link.addressFailed()))) {
                    keepService(*device, record.target, record.port);
                    if (lan::debugEnabled()) {
                        Logger::debug("LAN Exercise Device: KEPT %s, and %.*s:%d beside it", dump(*device).c_str(),
                                      static_cast<int>(record.target.size()), record.target.data(), record.port);
                    }
                    continue;
                }
                located.push_back(device.get());
                if (record.cacheFlush && first) device->keptServices.clear();
                forgetKeptService(*device, record.target, record.port);
                updateDevicePort(*device, record.target, record.port);
            }
        } else if (record.type == mdns::TYPE_TXT) {
            for (auto& device : named(record.name)) {
                touch(device, false, answer);
                auto set = std::find_if(attributeSets.begin(), attributeSets.end(),
                                        [&](const AttributeSet& s) { return s.device == device.get(); });
                if (set == attributeSets.end()) {
                    set = attributeSets.insert(attributeSets.end(), {device.get(), false, {}, {}});
                }
                // RFC 6762, section 10.2: the record is the device's whole set, not an addition to what it held.
                // So is the first one after a goodbye: what it withdrew is no part of the set.
                if ((record.cacheFlush || device->attributesWithdrawn) && !set->replace) {
                    set->replace = true;
                    set->pairs.clear();
                    set->index.clear();
                }
                for (const auto& [key, value] : record.txt) set->add(cutAtZero(key), cutAtZero(value));
            }
        } else if (record.type == mdns::TYPE_A) {
            auto host = std::find_if(hosts.begin(), hosts.end(),
                                     [&](const auto& h) { return mdns::sameName(h.host, record.name); });
            if (host == hosts.end()) host = hosts.insert(hosts.end(), {std::string(record.name), {}, false});
            host->flush = host->flush || record.cacheFlush;
            if (std::find(host->addresses.begin(), host->addresses.end(), record.target) == host->addresses.end()) {
                host->addresses.push_back(record.target);
            }
        }
    }
    for (const auto& set : attributeSets) applyAttributes(*set.device, set);
    for (const auto& [host, addresses, flush] : hosts) {
        for (const auto& [handle, device] : devices.all()) {
            if (!mdns::sameName(device->host, host)) continue;
            touch(device, true, answer);
            // With the cache-flush bit the answer's addresses are the host's set; without it they join the set
            // held, after it, so the device is still tried where it was reached.
            std::vector<std::string> set = flush ? addresses : device->addresses;
            if (!flush) {
                for (const auto& address : addresses) {
                    if (set.size() >= MAX_ADDRESSES) break;
                    if (std::find(set.begin(), set.end(), address) == set.end()) set.push_back(address);
                }
            }
            if (set.size() > MAX_ADDRESSES) set.resize(MAX_ADDRESSES);
            updateDeviceAddresses(*device, set, arrival);
        }
    }
    // The same answer again, as every responder sends each second, changes nothing the game has not heard of. What a
    // goodbye alone withdrew is not reported; a device named again in the same answer is compared with what it was
    // before the goodbye.
    for (const Before& before : touched) {
        if (!before.named) continue;
        LanExerciseDevice& device = *before.device;
        if (device.info.status != before.status || device.info.outcome != before.outcome ||
            device.info.attributes != before.attributes || device.addresses != before.addresses ||
            device.port != before.port) {
            device.changed = true;
        }
    }
    touched.clear();
    return answer;
}

LanAnswerApplier::Before& LanAnswerApplier::note(const std::shared_ptr<LanExerciseDevice>& device) {
    auto before = std::find_if(touched.begin(), touched.end(), [&](const Before& b) { return b.device == device; });
    if (before != touched.end()) return *before;
    return touched.emplace_back(Before{device, false, device->info.status, device->info.outcome,
                                       device->info.attributes, device->addresses, device->port});
}

void LanAnswerApplier::touch(const std::shared_ptr<LanExerciseDevice>& device, bool address, Answer& answer) {
    note(device).named = true;
    auto named = std::find_if(answer.named.begin(), answer.named.end(),
                              [&](const Named& entry) { return entry.device == device; });
    if (named != answer.named.end()) {
        named->address = named->address || address;
    } else {
        answer.named.push_back({device, address});
    }
}

// A goodbye withdraws what it names and reports nothing: the device stays in the table with its status, and a
// connection to it resolves afresh. Its attributes stay until its next TXT record: a responder that comes back
// answers the address query with SRV and A records alone, and the connection that answer starts is reported with
// what the device last said of itself, not with nothing.
void LanAnswerApplier::withdraw(const mdns::MdnsRecord& record) {
    auto withdrawn = [](LanExerciseDevice& device, const char* what) {
        if (lan::debugEnabled()) Logger::debug("LAN Exercise Device: WITHDRAW %s %s", what, dump(device).c_str());
    };
    if (record.type == mdns::TYPE_PTR) {
        if (auto device = devices.find(record.name, record.target)) {
            note(device);
            device->port = 0;
            device->portText.clear();
            device->host.clear();
            device->addresses.clear();
            device->address.clear();
            device->keptServices.clear();
            device->attributesWithdrawn = true;
            withdrawn(*device, "service");
        }
        return;
    }
    for (const auto& [handle, device] : devices.all()) {
        if (record.type == mdns::TYPE_SRV && mdns::sameName(device->info.name, record.name)) {
            forgetKeptService(*device, record.target, record.port);
        }
        if (record.type == mdns::TYPE_SRV && mdns::sameName(device->info.name, record.name) &&
            device->port == record.port && mdns::sameName(device->host, record.target)) {
            note(device);
            device->port = 0;
            device->portText.clear();
            withdrawn(*device, "port");
        } else if (record.type == mdns::TYPE_TXT && mdns::sameName(device->info.name, record.name)) {
            note(device);
            device->attributesWithdrawn = true;
            withdrawn(*device, "attributes");
        } else if (record.type == mdns::TYPE_A && mdns::sameName(device->host, record.name)) {
            note(device);
            auto& addresses = device->addresses;
            addresses.erase(std::remove(addresses.begin(), addresses.end(), record.target), addresses.end());
            device->address = addresses.empty() ? std::string() : addresses.front();
            if (addresses.empty()) withdrawn(*device, "address");
        }
    }
}

std::shared_ptr<LanExerciseDevice> LanAnswerApplier::addDevice(const std::string& serviceType,
                                                               const std::string& instanceName, Answer& answer) {
    if (auto device = devices.find(serviceType, instanceName)) {
        touch(device, false, answer);
        if (device->info.status == LanExerciseDeviceStatus::LAN_EXERCISE_DEVICE_STATUS_DISCONNECTED) {
            device->info.status = LanExerciseDeviceStatus::LAN_EXERCISE_DEVICE_STATUS_DISCOVERED;
            device->info.outcome = NetworkRequestOutcome::OK;
        }
        return device;
    }
    auto type = LanExerciseDeviceType::LAN_EXERCISE_DEVICE_TYPE_UNKNOWN;
    std::string vendor;
    for (const auto& entry : serviceTable) {
        if (mdns::sameName(entry.serviceName, serviceType)) {
            type = entry.type;
            vendor = entry.displayName;
            break;
        }
    }
    auto device = devices.add(serviceType, instanceName, type, vendor);
    if (device) touch(device, false, answer);  // new: already marked changed
    return device;
}

void LanAnswerApplier::updateDeviceAddresses(LanExerciseDevice& device, const std::vector<std::string>& addresses,
                                             const LanInterfaceAddress& arrival) {
    // A host may name an address the answer's network cannot reach (another interface's, a stale one); those on the
    // subnet the answer came in on are tried first, each group in the responder's order.
    auto onArrivalSubnet = [&](const std::string& text) {
        std::error_code error;
        const auto address = asio::ip::make_address_v4(text, error);
        const uint32_t mask = arrival.netmask.to_uint();
        return !error && (address.to_uint() & mask) == (arrival.address.to_uint() & mask);
    };
    std::vector<std::string> ordered = addresses;
    std::stable_partition(ordered.begin(), ordered.end(), onArrivalSubnet);
    if (ordered != device.addresses) {
        device.addresses = std::move(ordered);
        device.address = device.addresses.empty() ? std::string() : device.addresses.front();
    }
    device.info.outcome = NetworkRequestOutcome::OK;
    if (lan::debugEnabled()) {
        Logger::debug("LAN Exercise Device: RESOLVE (%s) %s ", dump(device).c_str(),
                      device.resolved() ? "resolved" : "not resolved");
    }
}

void LanAnswerApplier::updateDevicePort(LanExerciseDevice& device, const std::string& host, uint16_t newPort) {
    device.placeService(host, newPort);
    device.info.outcome = NetworkRequestOutcome::OK;
    if (lan::debugEnabled()) {
        Logger::debug("LAN Exercise Device: RESOLVE %s resolved: %s", dump(device).c_str(),
                      device.resolved() ? "yes" : "no");
    }
}

void LanAnswerApplier::keepService(LanExerciseDevice& device, const std::string& host, uint16_t port) {
    forgetKeptService(device, host, port);
    auto& kept = device.keptServices;
    // The newest word of the device counts most: it is the one tried first.
    if (kept.size() >= MAX_KEPT_SERVICES) kept.erase(kept.begin());
    kept.push_back({host, port});
}

void LanAnswerApplier::forgetKeptService(LanExerciseDevice& device, const std::string& host, uint16_t port) {
    auto& kept = device.keptServices;
    kept.erase(std::remove_if(kept.begin(), kept.end(),
                              [&](const LanServiceTarget& target) {
                                  return target.port == port && mdns::sameName(target.host, host);
                              }),
               kept.end());
}

void LanAnswerApplier::AttributeSet::add(std::string key, std::string value) {
    const auto [at, added] = index.try_emplace(key, pairs.size());
    if (added) {
        pairs.emplace_back(std::move(key), std::move(value));
    } else {
        pairs[at->second].second = std::move(value);
    }
}

void LanAnswerApplier::applyAttributes(LanExerciseDevice& device, const AttributeSet& set) {
    if (set.replace) clearAttributes(device);
    // Responders repeat their answer every second, and near the bound it must change nothing the second time. Taken
    // pair by pair in order, room freed by a later pair (or record) would admit, next time, one refused before it.
    // So the answer counts as one set, a key's later value kept, and its changes that free bytes (or keep them) go
    // first; the rest only take room, so the bytes and keys held only grow while they are applied, and a pair
    // refused once is refused again. A set within the bound is thereby stored whole, whatever its order.
    auto takesRoom = [&](const std::pair<std::string, std::string>& pair) {
        const auto held = device.info.attributes.find(pair.first);
        return held == device.info.attributes.end() || pair.second.size() > held->second.size();
    };
    for (const auto& pair : set.pairs) {
        if (!takesRoom(pair)) addAttribute(device, pair.first, pair.second);
    }
    for (const auto& pair : set.pairs) {
        if (takesRoom(pair)) addAttribute(device, pair.first, pair.second);
    }
}

void LanAnswerApplier::addAttribute(LanExerciseDevice& device, const std::string& key, const std::string& value) {
    auto& attributes = device.info.attributes;
    auto it = attributes.find(key);
    const bool isNew = it == attributes.end();
    if (isNew || it->second != value) {
        const size_t bytes =
            device.attributeBytes - (isNew ? 0 : it->second.size()) + (isNew ? key.size() : 0) + value.size();
        if (bytes <= MAX_ATTRIBUTE_BYTES && (!isNew || attributes.size() < MAX_ATTRIBUTES)) {
            attributes[key] = value;
            device.attributeBytes = bytes;
        } else if (!device.attributesCut) {
            device.attributesCut = true;
            Logger::warn("LAN Exercise Device: Attributes of %s beyond %zu keys or %zu bytes dropped",
                         device.info.name.c_str(), MAX_ATTRIBUTES, MAX_ATTRIBUTE_BYTES);
        }
    }
    device.info.outcome = NetworkRequestOutcome::OK;
    if (lan::debugEnabled()) Logger::debug("LAN Exercise Device: ATTRIBUTE %s", dump(device).c_str());
}

void LanAnswerApplier::clearAttributes(LanExerciseDevice& device) {
    device.info.attributes.clear();
    device.attributeBytes = 0;
    device.attributesWithdrawn = false;
}

}  // namespace qavra_network
