#pragma once
#include <openssl/core_names.h>
#include <openssl/params.h>

#include <cstddef>
#include <cstdint>

namespace protocol_encryption {

// An AEAD tag of the given length as the cipher's own parameter, to read a sealed frame's tag from the cipher or to
// hand it one to check. The GCM control calls of OpenSSL 3 build this same parameter and hand it on; going to the
// cipher directly spares about a thirtieth of a 64-byte frame's instructions. It knows no frame format: the codec
// says how long its tags are.
struct TagParameter {
    OSSL_PARAM list[2];
    TagParameter(uint8_t* tag, size_t length)
        : list{OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, tag, length),
               OSSL_PARAM_construct_end()} {}
    operator OSSL_PARAM*() { return list; }
};

}  // namespace protocol_encryption
