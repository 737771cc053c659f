#include "util/digest.hpp"

#include <new>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "util/encoding.hpp"

namespace velmora::util {

std::string sha256_hex(std::string_view bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr) != 1) return {};
    return lower_hex(digest, len);
}

Sha256Digest sha256_digest(std::initializer_list<std::string_view> chunks) {
    Sha256Digest out{};
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    bool ok = ctx != nullptr && EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1;
    for (std::string_view chunk : chunks) ok = ok && EVP_DigestUpdate(ctx, chunk.data(), chunk.size()) == 1;
    unsigned int len = 0;
    ok = ok && EVP_DigestFinal_ex(ctx, out.data(), &len) == 1 && len == out.size();
    EVP_MD_CTX_free(ctx);
    // Only an allocation failure inside OpenSSL gets here; the caller's
    // catch turns it into a refusal rather than a digest of nothing.
    if (!ok) throw std::bad_alloc();
    return out;
}

std::string hmac_sha256_hex(std::string_view key, std::string_view message) {
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    // HMAC() takes a null key pointer as "no key given"; an empty key must
    // still be the empty key.
    static const unsigned char empty = 0;
    const void* k = key.empty() ? static_cast<const void*>(&empty) : key.data();
    if (!HMAC(EVP_sha256(), k, static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(message.data()),
              message.size(), mac, &len))
        return {};
    return lower_hex(mac, len);
}

} // namespace velmora::util
