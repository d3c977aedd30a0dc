/*
 * Seals and opens frames in two separate directions, each with its own cipher context, IV and
 * counter. encodeDirect writes the header, completes the IV and calls encryptDirect; openDirect
 * parses the header into the decode IV and calls decryptDirect, and takeOpened then commits what
 * the frame showed. On an initialized codec, newConnection and setKey leave the IVs and counters
 * alone: they set atomic flags, and each direction applies the restart or the new key at its next
 * frame. The subclasses choose through the reset and first-frame hooks which header fields are
 * sent.
 */
#include "encryption/Codec.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "encryption/TagParameter.h"

namespace protocol_encryption {

namespace {

void put16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

void put32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

uint16_t get16(const uint8_t* p) {
    return static_cast<uint16_t>((p[0] << 8) | p[1]);
}

// Each byte is widened to uint32_t before the shift, because a plain byte promotes to int and 0x80
// << 24 would not fit one.
uint32_t get32(const uint8_t* p) {
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

// The IV holds two zero bytes, then the device type at 2, the channel at 4, the connection id at 6
// and the counter at 8. The companion client's second frame on connection 5 is sealed with 00 00
// 00 02 00 03 00 05 00 00 00 01.
constexpr size_t IV_CONNECTION = 6;
constexpr size_t IV_COUNTER = 8;
// What decryptDirect reports when the tag does not match.
constexpr const char* TAG_MISMATCH = "EVP_DecryptFinal_ex";

}  // namespace

Codec::Codec(DeviceType device, ChannelType encodeChannel, ChannelType decodeChannel, unsigned relayId,
             bool generateKey, const std::array<uint8_t, 16>& key, const std::string& keyBase64)
    : relayId(relayId),
      deviceType(device),
      encodeChannel(encodeChannel),
      decodeChannel(decodeChannel),
      generateKey(generateKey),
      key(key),
      keyBase64(keyBase64) {}

Codec::~Codec() {
    freeContexts();
}

void Codec::freeContexts() {
    EVP_CIPHER_CTX_free(encryptContext);
    EVP_CIPHER_CTX_free(decryptContext);
    encryptContext = nullptr;
    decryptContext = nullptr;
}

void Codec::buildIv(std::array<uint8_t, 12>& iv, ChannelType channel) const {
    iv.fill(0);
    put16(iv.data() + 2, deviceType);
    put16(iv.data() + 4, static_cast<uint16_t>(channel));
    put16(iv.data() + IV_CONNECTION, connectionId.load());
}

bool Codec::initialize(std::string& error) {
    std::lock_guard lock(mutex);
    // Tested again under the mutex, since the encoding and decoding threads may both have found
    // the codec uninitialized.
    if (initialized.load()) return true;
    if (keyRefused.load()) {
        error = "no usable key";
        return false;
    }

    auto fail = [&](const char* text) {
        error = text;
        freeContexts();
        return false;
    };

    encryptContext = EVP_CIPHER_CTX_new();
    decryptContext = EVP_CIPHER_CTX_new();
    if (!encryptContext || !decryptContext) return fail("EVP_CIPHER_CTX_new");
    const EVP_CIPHER* cipher = EVP_aes_128_gcm();
    if (!cipher) return fail("cipher not found");
    if (EVP_EncryptInit_ex(encryptContext, cipher, nullptr, nullptr, nullptr) != 1)
        return fail("EVP_EncryptInit_ex cipher");
    if (EVP_DecryptInit_ex(decryptContext, cipher, nullptr, nullptr, nullptr) != 1)
        return fail("EVP_DecryptInit_ex cipher");
    // No padding switch: GCM has none, and OpenSSL 3 would pass that setting to the cipher again at every
    // frame's IV (about a tenth of a 64-byte frame's time).
    for (EVP_CIPHER_CTX* context : {encryptContext, decryptContext}) {
        if (EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_SET_IVLEN, IV_LENGTH, nullptr) != 1)
            return fail("EVP_CIPHER_CTX_ctrl");
        if (EVP_CIPHER_CTX_set_key_length(context, KEY_LENGTH) != 1) return fail("EVP_CIPHER_CTX_set_key_length");
    }

    // A generated key wins over keyBase64, which wins over the raw bytes. setKey clears
    // generateKey and fills keyBase64, so a key set before the first frame comes through here
    // unchanged: 16 bytes, 24 characters, 16 bytes again.
    if (generateKey.load()) {
        if (EVP_CIPHER_CTX_rand_key(encryptContext, key.data()) != 1) return fail("EVP_CIPHER_CTX_rand_key");
        keyBase64 = base64::encode(key.data(), KEY_LENGTH);
    } else if (!keyBase64.empty()) {
        const std::vector<unsigned char> decoded = base64::decode(keyBase64);
        if (decoded.size() != KEY_LENGTH) return fail("decode key is greater than expected");
        std::copy(decoded.begin(), decoded.end(), key.begin());
    } else {
        keyBase64 = base64::encode(key.data(), KEY_LENGTH);
    }
    encryptKeyPending.store(true);
    decryptKeyPending.store(true);

    buildIv(encodeIv, encodeChannel);
    buildIv(decodeIv, decodeChannel);
    // Runs with the mutex held, so an override must not call anything that locks it, such as
    // setKey or getKey.
    onReset();
    // Set last, because encodeDirect and openDirect test it without the mutex and then use the
    // contexts and IVs at once.
    initialized.store(true);
    return true;
}

bool Codec::newConnection(std::string& error) {
    if (!initialized.load() && !initialize(error)) return false;
    if (keyRefused.load()) {
        error = "no usable key";
        return false;
    }
    uint16_t id = 0;
    {
        std::lock_guard lock(mutex);
        std::error_code stored;
        if (!ledger->next(key, deviceType, encodeChannel, id, stored)) {
            error = stored ? "connection id not recorded: " + stored.message() : "no connection id left for this key";
            return false;
        }
    }
    connectionId.store(id);
    connectionReserved.store(true);
    failedOpens.store(0);
    onReset();
    // The restart flags come last, so that a thread that sees one set reads the new connection id.
    // Each direction then changes its own IV and counter.
    decodeRestart.store(true);
    encodeRestart.store(true);
    return true;
}

bool Codec::claimConnectionId(uint16_t id, std::string& error) {
    std::lock_guard lock(mutex);
    std::error_code stored;
    if (!ledger->claim(key, deviceType, encodeChannel, id, stored)) {
        error = stored ? "connection id not recorded: " + stored.message() : "connection id already used with this key";
        return false;
    }
    connectionId.store(id);
    connectionReserved.store(true);
    return true;
}

bool Codec::isUsableKey(const std::string& secret) {
    return secret.size() == KEY_LENGTH && secret.find_first_not_of('\0') != std::string::npos;
}

bool Codec::setKey(const std::string& secret) {
    std::lock_guard lock(mutex);
    // Cleared even for a refused key, so that initialize cannot put a random key in its place.
    generateKey.store(false);
    if (!isUsableKey(secret)) {
        keyRefused.store(true);
        return false;
    }
    // Loading the same key again keeps the reservation, and the counters simply run on. After a
    // refusal even the same bytes count as a new key, so the next encodeDirect asks the ledger for
    // another id. The exchange stands first so that the refusal is lifted in either case.
    if (keyRefused.exchange(false) || std::memcmp(key.data(), secret.data(), KEY_LENGTH) != 0) {
        // Ids handed out and frames that failed under another key say nothing about this one.
        connectionReserved.store(false);
        failedOpens.store(0);
    }
    std::memcpy(key.data(), secret.data(), KEY_LENGTH);
    keyBase64 = base64::encode(key.data(), KEY_LENGTH);
    encryptKeyPending.store(true);
    decryptKeyPending.store(true);
    return true;
}

void Codec::setConnectionIdLedger(std::shared_ptr<ConnectionIdLedger> newLedger) {
    std::lock_guard lock(mutex);
    ledger = std::move(newLedger);
    // The reservation belongs to the previous ledger, so the next encodeDirect draws an id from
    // this one, which must not be null.
    connectionReserved.store(false);
}

std::error_code Codec::reserveConnectionId() {
    std::lock_guard lock(mutex);
    if (keyRefused.load()) return {};
    return ledger->reserve(key, deviceType, encodeChannel);
}

std::array<uint8_t, 16> Codec::getKey() const {
    std::lock_guard lock(mutex);
    return key;
}

std::string Codec::getKeyBase64() const {
    std::lock_guard lock(mutex);
    return keyBase64;
}

// Returns the frame's length, -1 with error set, or COUNTER_SPENT. For 100 bytes of plaintext the
// companion client's first frame on a connection takes 3 + 100 + 4 = 107 bytes and later ones 1 +
// 100 + 4 = 105.
int Codec::encodeDirect(const uint8_t* in, size_t inLength, uint8_t* out, size_t outCapacity, std::string& error) {
    if (!initialized.load() && !initialize(error)) return -1;
    if (keyRefused.load()) {
        error = "no usable key";
        return -1;
    }
    // Never seal under an id that another codec of this key may have used.
    if (!connectionReserved.load() && !newConnection(error)) return -1;
    if (encodeRestart.load()) {
        put16(encodeIv.data() + IV_CONNECTION, connectionId.load());
        encodeCounter = 0;
        encodeRestart.store(false);
    }
    // A wrapped counter would seal under the connection's first IVs again.
    if (encodeCounter >= encodeCounterLimit.load()) {
        error = "frame counter spent on this connection";
        return COUNTER_SPENT;
    }

    if (outCapacity == 0) {
        error = "buffer too short for header";
        return -1;
    }
    uint8_t flags = 0;
    size_t position = 1;
    if (sendRelayId.load()) {
        if (outCapacity < position + 4) {
            error = "buffer too short for header";
            return -1;
        }
        put32(out + position, relayId.load());
        flags |= FLAG_RELAY_ID;
        position += 4;
    }
    if (sendConnectionId.load()) {
        if (outCapacity < position + 2) {
            error = "buffer too short for header";
            return -1;
        }
        put16(out + position, connectionId.load());
        flags |= FLAG_CONNECTION_ID;
        position += 2;
    }
    if (sendCounter.load()) {
        if (outCapacity < position + 4) {
            error = "buffer too short for header";
            return -1;
        }
        put32(out + position, encodeCounter);
        flags |= FLAG_COUNTER;
        position += 4;
    }
    out[0] = flags;

    if (inLength > static_cast<size_t>(INT32_MAX - TAG_LENGTH)) {
        error = "buffer too small for message";
        return -1;
    }
    put32(encodeIv.data() + IV_COUNTER, encodeCounter);
    const size_t room = std::min<size_t>(outCapacity - position, INT32_MAX);
    const int written = encryptDirect(in, static_cast<int>(inLength), out, static_cast<int>(position), encodeIv.data(),
                                      out + position, static_cast<int>(room), error);
    if (written < 0) return -1;
    // A number is used up only by a sealed frame, which keeps a peer that counts for itself in
    // step. The hook runs after the first frame, so that frame still carried the ids.
    const uint32_t before = encodeCounter++;
    if (before == 0) onFirstEncode();
    return static_cast<int>(position) + written;
}

// On -1 the contents of out must be ignored: plaintext may already be there when takeOpened
// refuses the connection id.
int Codec::decodeDirect(const uint8_t* in, size_t inLength, uint8_t* out, size_t outCapacity, std::string& error) {
    OpenedFrame frame;
    const int plainLength = openDirect(in, inLength, out, outCapacity, frame, error);
    if (plainLength < 0 || !takeOpened(frame, error)) return -1;
    return plainLength;
}

int Codec::openDirect(const uint8_t* in, size_t inLength, uint8_t* out, size_t outCapacity, OpenedFrame& frame,
                      std::string& error) {
    if (!initialized.load() && !initialize(error)) return -1;
    if (keyRefused.load()) {
        error = "no usable key";
        return -1;
    }
    if (decodeRestart.load()) {
        put16(decodeIv.data() + IV_CONNECTION, connectionId.load());
        decodeCounter = 0;
        decodeRestart.store(false);
    }

    if (failedOpens.load() >= MAX_FAILED_OPENS) {
        error = "too many failed verifications on this connection";
        return -1;
    }
    // These values stand for a header that names neither; decodeHeader replaces them as needed,
    // while the members wait for takeOpened.
    uint16_t connection = connectionId.load();
    uint32_t counter = decodeCounter;
    const int headerLength = decodeHeader(in, inLength, connection, counter, error);
    if (headerLength < 0) return -1;
    if (inLength - headerLength > static_cast<size_t>(INT32_MAX)) {
        error = "buffer too small for message";
        return -1;
    }
    const int plainLength =
        decryptDirect(in + headerLength, static_cast<int>(inLength - headerLength), in, headerLength, decodeIv.data(),
                      out, static_cast<int>(std::min<size_t>(outCapacity, INT32_MAX)), error);
    if (plainLength < 0) {
        // Only a tag mismatch counts; frames refused for their header, length or buffer do not use
        // up the allowance.
        if (error == TAG_MISMATCH) failedOpens.fetch_add(1);
        return -1;
    }
    frame = {connection, counter};
    return plainLength;
}

bool Codec::takeOpened(const OpenedFrame& frame, std::string& error) {
    // The known connection goes on: after counter 7, the next frame without a counter is read as
    // 8.
    if (connectionIdKnown.load() && frame.connectionId == connectionId.load()) {
        decodeCounter = frame.counter + 1;
        if (frame.counter == 0) onFirstDecode();
    } else {
        // The encode side restarts on the peer's id, so that id must be new to this key.
        if (!(connectionReserved.load() && frame.connectionId == connectionId.load()) &&
            !claimConnectionId(frame.connectionId, error))
            return false;
        connectionIdKnown.store(true);
        encodeRestart.store(true);
        decodeCounter = 1;
        onFirstDecode();
    }
    decodedCounter = frame.counter;
    return true;
}

// Reads the fields in the order encodeDirect writes them and returns the header's length. With all
// three flags set, the relay id is at 1, the connection id at 5, the counter at 7, and the result
// is 11.
int Codec::decodeHeader(const uint8_t* in, size_t length, uint16_t& connection, uint32_t& counter, std::string& error) {
    if (length == 0) {
        error = "message too short";
        return -1;
    }
    const uint8_t flags = in[0];
    if (flags >= 16) {
        error = "invalid protocol version";
        return -1;
    }
    size_t position = 1;
    if (flags & FLAG_RELAY_ID) {
        if (length < position + 4) {
            error = "message too short";
            return -1;
        }
        if (get32(in + position) != relayId.load()) {
            error = "invalid relay id";
            return -1;
        }
        position += 4;
    }
    if (flags & FLAG_CONNECTION_ID) {
        if (length < position + 2) {
            error = "message too short";
            return -1;
        }
        const uint16_t received = get16(in + position);
        const uint16_t current = connectionId.load();
        // A frame of the known connection keeps the running counter; any other starts at 0 unless
        // it carries one. With current id 10, ids 10 to 26 pass, 9 is too old and 27 too far
        // ahead. The difference is taken in int, so ids do not wrap past 65535.
        if (!(connectionIdKnown.load() && received == current)) {
            if (received < current) {
                error = "decreasing connection id";
                return -1;
            }
            if (received - current > MAX_CONNECTION_ID_STEP) {
                error = "connection id too far ahead";
                return -1;
            }
            connection = received;
            counter = 0;
        }
        position += 2;
    }
    if (flags & FLAG_COUNTER) {
        if (length < position + 4) {
            error = "message too short";
            return -1;
        }
        counter = get32(in + position);
        position += 4;
    }
    put16(decodeIv.data() + IV_CONNECTION, connection);
    put32(decodeIv.data() + IV_COUNTER, counter);
    return static_cast<int>(position);
}

int Codec::encryptDirect(const uint8_t* plain, int plainLength, const uint8_t* aad, int aadLength, const uint8_t* iv,
                         uint8_t* out, int outCapacity, std::string& error) {
    if (static_cast<long long>(plainLength) + TAG_LENGTH > outCapacity) {
        error = "buffer too small for message";
        return -1;
    }
    if (encryptKeyPending.load()) {
        std::array<uint8_t, 16> currentKey = getKey();
        if (EVP_EncryptInit_ex(encryptContext, nullptr, nullptr, currentKey.data(), iv) != 1) {
            error = "EVP_EncryptInit_ex key-IV";
            return -1;
        }
        encryptKeyPending.store(false);
    } else if (EVP_EncryptInit_ex(encryptContext, nullptr, nullptr, nullptr, iv) != 1) {
        error = "EVP_EncryptInit_ex IV";
        return -1;
    }
    int length = 0;
    // A null output marks this input as additional data: it is authenticated but not encrypted,
    // and must go in before the plaintext.
    if (EVP_EncryptUpdate(encryptContext, nullptr, &length, aad, aadLength) != 1) {
        error = "EVP_EncryptUpdate AAD";
        return -1;
    }
    int written = 0;
    if (EVP_EncryptUpdate(encryptContext, out, &length, plain, plainLength) != 1) {
        error = "EVP_EncryptUpdate";
        return -1;
    }
    written = length;
    if (EVP_EncryptFinal_ex(encryptContext, out + written, &length) != 1) {
        error = "EVP_EncryptFinal_ex";
        return -1;
    }
    written += length;
    if (EVP_CIPHER_CTX_get_params(encryptContext, TagParameter(out + written, TAG_LENGTH)) != 1) {
        error = "EVP_CIPHER_CTX_get_params tag";
        return -1;
    }
    return written + TAG_LENGTH;
}

int Codec::decryptDirect(const uint8_t* cipher, int cipherLength, const uint8_t* aad, int aadLength, const uint8_t* iv,
                         uint8_t* out, int outCapacity, std::string& error) {
    // Under 4 bytes the difference is negative and passes, and the next check refuses the input.
    // Exactly 4 bytes is a valid frame with empty plaintext, so a result of 0 is a success.
    if (cipherLength - TAG_LENGTH > outCapacity) {
        error = "buffer too small for message";
        return -1;
    }
    if (cipherLength < TAG_LENGTH) {
        error = "input too small";
        return -1;
    }
    if (decryptKeyPending.load()) {
        std::array<uint8_t, 16> currentKey = getKey();
        if (EVP_DecryptInit_ex(decryptContext, nullptr, nullptr, currentKey.data(), iv) != 1) {
            error = "EVP_DecryptInit_ex key-IV";
            return -1;
        }
        decryptKeyPending.store(false);
    } else if (EVP_DecryptInit_ex(decryptContext, nullptr, nullptr, nullptr, iv) != 1) {
        error = "EVP_DecryptInit_ex IV";
        return -1;
    }
    int length = 0;
    if (EVP_DecryptUpdate(decryptContext, nullptr, &length, aad, aadLength) != 1) {
        error = "EVP_DecryptUpdate AAD";
        return -1;
    }
    const int bodyLength = cipherLength - TAG_LENGTH;
    if (EVP_DecryptUpdate(decryptContext, out, &length, cipher, bodyLength) != 1) {
        error = "EVP_DecryptUpdate";
        return -1;
    }
    int written = length;
    // OpenSSL reads the expected tag through a non-const pointer but does not change it.
    uint8_t tag[TAG_LENGTH];
    std::memcpy(tag, cipher + bodyLength, TAG_LENGTH);
    if (EVP_CIPHER_CTX_set_params(decryptContext, TagParameter(tag, TAG_LENGTH)) != 1) {
        error = "EVP_CIPHER_CTX_set_params tag";
        return -1;
    }
    // The plaintext is already in out at this point, so a mismatch means that out must not be
    // used.
    if (EVP_DecryptFinal_ex(decryptContext, out + written, &length) != 1) {
        error = TAG_MISMATCH;
        return -1;
    }
    return written + length;
}

TcpRelayClientCodec::TcpRelayClientCodec()
    : ClientCodec(RELAY_CLIENT, TCP_CLIENT_TO_SERVER, TCP_SERVER_TO_CLIENT, 0, true, {}, "") {}

void TcpRelayClientCodec::onReset() {
    sendRelayId.store(true);
    sendConnectionId.store(true);
    connectionIdKnown.store(true);
}

void TcpRelayClientCodec::onFirstEncode() {
    // The header shrinks from 7 bytes to 1 until the next reset.
    sendRelayId.store(false);
    sendConnectionId.store(false);
}

UdpRelayClientCodec::UdpRelayClientCodec()
    : ClientCodec(RELAY_CLIENT, UDP_CLIENT_TO_SERVER, UDP_SERVER_TO_CLIENT, 0, true, {}, "") {
    // Set here as well as in onReset, so that nextHeaderLength already answers 11 before
    // initialize has run.
    sendRelayId.store(true);
    sendConnectionId.store(true);
    sendCounter.store(true);
}

void UdpRelayClientCodec::onReset() {
    sendRelayId.store(true);
    sendConnectionId.store(true);
    sendCounter.store(true);
    connectionIdKnown.store(true);
}

void UdpRelayClientCodec::onFirstDecode() {
    // Waits for a server datagram, because a sent one may be lost; the counter stays, since
    // datagrams may also arrive out of order. The header goes from 11 bytes to 5.
    sendRelayId.store(false);
    sendConnectionId.store(false);
}

// Shares its channel numbers with the TCP relay client; the device type keeps their IVs apart
// under one key.
HcClientCodec::HcClientCodec()
    : ClientCodec(COMPANION_CLIENT, TCP_CLIENT_TO_SERVER, TCP_SERVER_TO_CLIENT, 0, true, {}, "") {}

void HcClientCodec::onReset() {
    // sendRelayId is left at its default of false, so the first header is 3 bytes: flags and
    // connection id.
    sendConnectionId.store(true);
    connectionIdKnown.store(true);
}

void HcClientCodec::onFirstEncode() {
    sendConnectionId.store(false);
}

}  // namespace protocol_encryption
