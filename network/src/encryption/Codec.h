#pragma once
#include <openssl/evp.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <system_error>

#include "encryption/ConnectionIdLedger.h"
#include "util/Base64.h"

namespace protocol_encryption {

// AES-128-GCM frame codec with a 4-byte tag. The IV is never sent: both peers build it from the device type,
// the channel of the direction, the connection id and a per-direction frame counter. The clear header is the
// AAD. initialize, setKey and the key accessors lock; encoding and decoding (openDirect and takeOpened included)
// take no lock, so each owner calls them from one thread at a time (one thread may encode while another decodes).
class Codec {
public:
    enum DeviceType : uint16_t { RELAY_CLIENT = 1, COMPANION_CLIENT = 2 };
    enum ChannelType : uint32_t {
        UDP_CLIENT_TO_SERVER = 1,
        UDP_SERVER_TO_CLIENT = 2,
        TCP_CLIENT_TO_SERVER = 3,
        TCP_SERVER_TO_CLIENT = 4,
    };

    static constexpr int TAG_LENGTH = 4;
    static constexpr int IV_LENGTH = 12;
    static constexpr int KEY_LENGTH = 16;
    static constexpr int MAX_HEADER_LENGTH = 11;
    // Largest growth of a frame over its plaintext.
    static constexpr int MAX_OVERHEAD = MAX_HEADER_LENGTH + TAG_LENGTH;

    static constexpr uint8_t FLAG_RELAY_ID = 4;
    static constexpr uint8_t FLAG_CONNECTION_ID = 2;
    static constexpr uint8_t FLAG_COUNTER = 1;
    // What encodeDirect answers once the connection has sealed as many frames as its counter can number: the
    // owner starts the next connection (under a new connection id) before it seals more.
    static constexpr int COUNTER_SPENT = -2;
    // How far past the current connection id a peer's frame may move it. The peer only ever answers on ids this
    // side handed out, one per connection, and a process that stopped early skips fewer than the ledger's
    // reservation block: a genuine peer is a few ids ahead at most. A frame naming one further is refused, so a
    // single frame cannot spend the key's ids.
    static constexpr uint16_t MAX_CONNECTION_ID_STEP = 16;
    // Frames that may fail to verify on one connection before the codec opens nothing more until the next
    // connection or key (NIST SP 800-38D, appendix C, limits the decryptions under a key sharply for 32-bit tags).
    // A forged frame passes with a chance of about its length in 16-byte blocks over 2^32: for a datagram of
    // 1,492 bytes 2^-25, so 16 tries keep a forgery under one in two million per connection. As DTLS 1.3 closes a
    // connection at its integrity limit, the owner then treats the connection as lost; its next connection counts
    // afresh, and a key numbers at most 65,536 connections, so a key meets at most 2^20 forgeries in all. Genuine
    // frames seldom fail: damage on the way is caught below us and replays are refused before decryption, but a
    // datagram the peer sealed for the connection before, still on its way, fails on the new one.
    static constexpr uint32_t MAX_FAILED_OPENS = 16;

    Codec(DeviceType device, ChannelType encodeChannel, ChannelType decodeChannel, unsigned relayId, bool generateKey,
          const std::array<uint8_t, 16>& key, const std::string& keyBase64);
    virtual ~Codec();
    Codec(const Codec&) = delete;
    Codec& operator=(const Codec&) = delete;

    virtual void onReset() {}
    virtual void onFirstDecode() {}
    virtual void onFirstEncode() {}
    virtual bool newConnection(std::string& error);

    bool initialize(std::string& error);
    bool isInitialized() const { return initialized.load(); }

    int encodeDirect(const uint8_t* in, size_t inLength, uint8_t* out, size_t outCapacity, std::string& error);
    // What openDirect learnt of a frame that authenticated: the connection id and frame counter of its IV.
    struct OpenedFrame {
        uint16_t connectionId = 0;
        uint32_t counter = 0;
    };

    // openDirect, then takeOpened.
    int decodeDirect(const uint8_t* in, size_t inLength, uint8_t* out, size_t outCapacity, std::string& error);
    // Checks and decrypts one frame as decodeDirect does, but records nothing of it, so that its owner can still
    // refuse it (a replay) and leave the codec as it was. Only a pending restart of the decode side is applied.
    int openDirect(const uint8_t* in, size_t inLength, uint8_t* out, size_t outCapacity, OpenedFrame& frame,
                   std::string& error);
    // Records the frame the last openDirect opened as received: the counter expected next, or the peer's new
    // connection id. False, with error set, when that id may not be used with this key.
    bool takeOpened(const OpenedFrame& frame, std::string& error);
    int decodeHeader(const uint8_t* in, size_t length, uint16_t& connectionId, uint32_t& counter, std::string& error);
    int encryptDirect(const uint8_t* plain, int plainLength, const uint8_t* aad, int aadLength, const uint8_t* iv,
                      uint8_t* out, int outCapacity, std::string& error);
    int decryptDirect(const uint8_t* cipher, int cipherLength, const uint8_t* aad, int aadLength, const uint8_t* iv,
                      uint8_t* out, int outCapacity, std::string& error);

    // The header the next encodeDirect writes, as long as no restart intervenes.
    size_t nextHeaderLength() const {
        return 1 + (sendRelayId.load() ? 4 : 0) + (sendConnectionId.load() ? 2 : 0) + (sendCounter.load() ? 4 : 0);
    }

    void setRelayId(uint32_t id) { relayId.store(id); }
    uint32_t getRelayId() const { return relayId.load(); }
    uint16_t getConnectionId() const { return connectionId.load(); }
    // The frame counter of the frame taken last, under the connection id it left current. Part of that frame's
    // IV, so it authenticated with it. The decoding thread only.
    uint32_t getDecodedCounter() const { return decodedCounter; }
    // Takes a secret of exactly 16 bytes that are not all zero; anything else is refused, and the codec then
    // refuses to work until it is given a usable key.
    bool setKey(const std::string& secret);
    static bool isUsableKey(const std::string& secret);
    // Where the connection ids of this codec's key come from; the process-wide ledger unless set.
    void setConnectionIdLedger(std::shared_ptr<ConnectionIdLedger> ledger);
    // Makes sure the ledger has the next connection id of this key recorded, so that newConnection writes
    // nothing; the ledger's store error when it cannot.
    std::error_code reserveConnectionId();
    // The connection met MAX_FAILED_OPENS frames that failed to verify: it opens nothing more.
    bool verificationsSpent() const { return failedOpens.load() >= MAX_FAILED_OPENS; }
    // Frames whose counter would reach the limit are refused with COUNTER_SPENT; the limit is the counter's
    // largest value, so that it never wraps. Tests lower it to reach it.
    void setEncodeCounterLimit(uint32_t limit) { encodeCounterLimit.store(limit); }
    std::array<uint8_t, 16> getKey() const;
    std::string getKeyBase64() const;

protected:
    std::atomic<uint32_t> relayId;
    const DeviceType deviceType;
    const ChannelType encodeChannel;
    const ChannelType decodeChannel;
    std::atomic<uint16_t> connectionId{0};
    uint32_t encodeCounter = 0;
    uint32_t decodeCounter = 0;
    uint32_t decodedCounter = 0;
    std::atomic<bool> sendRelayId{false};
    std::atomic<bool> sendConnectionId{false};
    std::atomic<bool> sendCounter{false};
    std::atomic<bool> connectionIdKnown{false};
    std::atomic<bool> decodeRestart{false};
    std::atomic<bool> encodeRestart{false};
    std::atomic<bool> decryptKeyPending{false};
    std::atomic<bool> encryptKeyPending{false};
    std::atomic<bool> initialized{false};
    std::atomic<bool> generateKey;
    // The current connection id was handed to this codec by the ledger, so frames may be sealed under it.
    std::atomic<bool> connectionReserved{false};
    std::atomic<bool> keyRefused{false};
    std::atomic<uint32_t> encodeCounterLimit{UINT32_MAX};
    // Frames that failed to verify on the current connection.
    std::atomic<uint32_t> failedOpens{0};

    // Makes id the current connection after the ledger agreed that it was never used with this key.
    bool claimConnectionId(uint16_t id, std::string& error);

private:
    void freeContexts();
    void buildIv(std::array<uint8_t, 12>& iv, ChannelType channel) const;

    // One context per direction, made and keyed once; a frame only sets its IV. The encrypting context is used
    // by the thread that calls encodeDirect, the decrypting one by the thread that calls decodeDirect; initialize
    // makes both under the mutex before either direction can use them.
    EVP_CIPHER_CTX* encryptContext = nullptr;
    EVP_CIPHER_CTX* decryptContext = nullptr;
    std::array<uint8_t, 16> key;  // guarded by mutex
    std::string keyBase64;        // guarded by mutex
    std::array<uint8_t, 12> decodeIv{};
    std::array<uint8_t, 12> encodeIv{};
    mutable std::mutex mutex;
    std::shared_ptr<ConnectionIdLedger> ledger = ConnectionIdLedger::processWide();  // guarded by mutex
};

class ClientCodec : public Codec {
public:
    using Codec::Codec;
    bool newConnection(std::string& error) override { return Codec::newConnection(error); }
};

// Relay id and connection id in the first frame after each reset, never a counter.
class TcpRelayClientCodec : public ClientCodec {
public:
    TcpRelayClientCodec();
    void onReset() override;
    void onFirstEncode() override;
};

// A counter in every datagram; relay id and connection id until the first server datagram decodes.
class UdpRelayClientCodec : public ClientCodec {
public:
    UdpRelayClientCodec();
    void onReset() override;
    void onFirstDecode() override;
};

// The connection id in the first frame after each reset only.
class HcClientCodec : public ClientCodec {
public:
    HcClientCodec();
    void onReset() override;
    void onFirstEncode() override;
};

}  // namespace protocol_encryption
