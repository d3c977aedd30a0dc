#pragma once
#include <openssl/core_names.h>
#include <openssl/params.h>

#include <cstdint>

#include "encryption/Codec.h"

namespace protocol_encryption {

// The frame's tag as the cipher's own parameter. The GCM control calls of OpenSSL 3 build this same parameter and
// hand it on; going to the cipher directly spares about a thirtieth of a 64-byte frame's instructions.
struct TagParameter {
    OSSL_PARAM list[2];
    explicit TagParameter(uint8_t* tag)
        : list{OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, tag, Codec::TAG_LENGTH),
               OSSL_PARAM_construct_end()} {}
    operator OSSL_PARAM*() { return list; }
};

}  // namespace protocol_encryption
