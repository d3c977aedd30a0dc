#pragma once
#include <memory>

#include "qavra_protocol.pb.h"

namespace qavra_network {

using GameToPhoneSniffedData = qavra::protobuf::GameToPhoneSniffedData;

// What the traffic sniffer needs of the companion-link controller, which implements it; both operations are
// called on the sniffer's loop thread and, for the first, on producers' threads.
class SniffedDataReceiver {
public:
    virtual ~SniffedDataReceiver() = default;
    virtual bool should_send_sniffed_data_to_hc() const = 0;
    virtual void send_sniffed_data(const std::shared_ptr<GameToPhoneSniffedData>& data) = 0;
};

}  // namespace qavra_network
