#pragma once
// Authenticated encryption of short secrets kept at rest (AES-256-GCM with a
// random 96-bit nonce). The key is derived from a server secret with
// HKDF-SHA256 and a purpose text, so one server secret can serve several
// uses without their keys ever being equal.
//
// Sealed form: "enc:v1:" followed by the standard base64 of nonce,
// cipher text and the 128-bit tag. The prefix names the format, so that a
// later format can be told apart and text stored before encryption was
// turned on can be recognised as plain.

#include <array>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::util {

class SecretBox {
public:
    static constexpr std::string_view prefix = "enc:v1:";

    // The box whose key HKDF-SHA256 derives from `secret` for `purpose`;
    // nothing only when the crypto library cannot derive keys at all.
    [[nodiscard]] static std::optional<SecretBox> derive(std::string_view secret, std::string_view purpose);

    // The sealed form of `plain`, or why it could not be made.
    [[nodiscard]] std::expected<std::string, std::string> seal(std::string_view plain) const;
    // The plain text of a sealed form; nothing when it was not sealed with
    // this key or has been altered.
    [[nodiscard]] std::optional<std::string> open(std::string_view sealed) const;

    // Does the text carry the sealed form's prefix?
    static bool is_sealed(std::string_view text) noexcept { return text.starts_with(prefix); }

private:
    explicit SecretBox(std::array<unsigned char, 32> key) : key_(key) {}
    std::array<unsigned char, 32> key_;
};

} // namespace velmora::util
