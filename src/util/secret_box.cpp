/*
 * Seals short texts into printable strings and opens them again. derive() makes the key, and
 * seal() and open() must agree on one byte layout: nonce, cipher text, tag, all in base64 behind
 * the prefix. Both also feed the same kAad to the cipher, so changing that text, the salt or the
 * layout makes everything sealed earlier unreadable. Each call uses its own cipher context and
 * leaves the key untouched.
 */
#include "util/secret_box.hpp"

#include "util/encoding.hpp"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>

#include <memory>

namespace velmora::util {

namespace {

constexpr std::size_t kNonce = 12;
constexpr std::size_t kTag = 16;
// Binds the cipher text to this format.
constexpr std::string_view kAad = "velmora secret box v1";

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

std::string base64(std::string_view bytes) {
    // Four characters for every three bytes begun: 5 bytes need 8. EVP_EncodeBlock also writes a
    // closing zero, which lands on the string's own terminator.
    std::string out(4 * ((bytes.size() + 2) / 3), '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

std::optional<std::string> unbase64(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    // EVP_DecodeBlock skips white space around the text, so the alphabet is checked first to
    // refuse it.
    for (char c : text)
        if (c != '=' && base64_value(c) < 0) return std::nullopt;
    std::string out(3 * (text.size() / 4), '\0');
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    if (n < 0) return std::nullopt;
    // DecodeBlock counts the padding as zero bytes.
    std::size_t pad = 0;
    // "QUI=" decodes to three bytes, the last of them only padding, so one is cut and two remain.
    if (!text.empty() && text.back() == '=') ++pad;
    if (text.size() > 1 && text[text.size() - 2] == '=') ++pad;
    out.resize(static_cast<std::size_t>(n) - pad);
    return out;
}

} // namespace

std::optional<SecretBox> SecretBox::derive(std::string_view secret, std::string_view purpose) {
    std::array<unsigned char, 32> key{};
    EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
    EVP_KDF_CTX* ctx = kdf ? EVP_KDF_CTX_new(kdf) : nullptr;
    // The context holds its own reference to the algorithm, so this one can be released already;
    // freeing null does nothing.
    EVP_KDF_free(kdf);
    if (!ctx) return std::nullopt;
    static constexpr char digest[] = "SHA256";
    // The salt is passed without its closing zero. It is part of the derivation, so another salt
    // gives another key.
    static constexpr char salt[] = "velmora";
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>(digest), 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<char*>(secret.data()), secret.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<char*>(salt), sizeof salt - 1),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(purpose.data()), purpose.size()),
        OSSL_PARAM_construct_end()};
    // The purpose goes in as the HKDF info: the same secret and purpose give the same key again,
    // which lets a restarted server open what it sealed before.
    const int ok = EVP_KDF_derive(ctx, key.data(), key.size(), params);
    EVP_KDF_CTX_free(ctx);
    if (ok != 1) return std::nullopt;
    return SecretBox(key);
}

std::expected<std::string, std::string> SecretBox::seal(std::string_view plain) const {
    unsigned char nonce[kNonce];
    // Each seal draws a new nonce, since GCM loses its protection when a nonce repeats under one
    // key. Sealing the same text twice therefore gives different results.
    if (RAND_bytes(nonce, kNonce) != 1) return std::unexpected("no random bytes for the nonce");
    std::string raw(reinterpret_cast<const char*>(nonce), kNonce);
    // Resized before the pointer is taken, because growing the string may move its bytes. GCM adds
    // no padding: 5 plain bytes make 12 + 5 + 16 = 33 raw bytes, 44 in base64 and 51 with the
    // prefix.
    raw.resize(kNonce + plain.size() + kTag);
    auto* out = reinterpret_cast<unsigned char*>(raw.data()) + kNonce;
    CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    int len = 0;
    int tail = 0;
    // The update without an output buffer feeds in the additional data, which is authenticated but
    // not stored. The tag can be read only after the final step.
    if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key_.data(), nonce) != 1 ||
        EVP_EncryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(kAad.data()),
                          static_cast<int>(kAad.size())) != 1 ||
        EVP_EncryptUpdate(ctx.get(), out, &len, reinterpret_cast<const unsigned char*>(plain.data()),
                          static_cast<int>(plain.size())) != 1 ||
        EVP_EncryptFinal_ex(ctx.get(), out + len, &tail) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTag, out + plain.size()) != 1)
        return std::unexpected("AES-256-GCM encryption failed");
    return std::string(prefix) + base64(raw);
}

std::optional<std::string> SecretBox::open(std::string_view sealed) const {
    if (!is_sealed(sealed)) return std::nullopt;
    auto raw = unbase64(sealed.substr(prefix.size()));
    // Anything shorter than 28 bytes cannot hold nonce and tag, and the subtraction below would
    // wrap around. Exactly 28 is the sealed empty text.
    if (!raw || raw->size() < kNonce + kTag) return std::nullopt;
    const auto* bytes = reinterpret_cast<const unsigned char*>(raw->data());
    const std::size_t n = raw->size() - kNonce - kTag;
    std::string plain(n, '\0');
    auto* out = reinterpret_cast<unsigned char*>(plain.data());
    CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    int len = 0;
    int tail = 0;
    unsigned char tag[kTag];
    // Copied because the control call takes a pointer to non-const data.
    std::copy(bytes + kNonce + n, bytes + kNonce + n + kTag, tag);
    // The decrypted bytes are in the buffer before the tag is compared; that happens in the final
    // step. On a mismatch the buffer is dropped and the caller gets nothing, with no hint which
    // step failed.
    if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key_.data(), bytes) != 1 ||
        EVP_DecryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(kAad.data()),
                          static_cast<int>(kAad.size())) != 1 ||
        EVP_DecryptUpdate(ctx.get(), out, &len, bytes + kNonce, static_cast<int>(n)) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTag, tag) != 1 ||
        EVP_DecryptFinal_ex(ctx.get(), out + len, &tail) != 1)
        return std::nullopt;
    return plain;
}

} // namespace velmora::util
