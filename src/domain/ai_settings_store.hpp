#pragma once
// The AI settings as the ai_settings row keeps them: reading the settings
// in force (the row, else the environment), writing the row, and seeding it
// at the first start.
//
// The provider key is sealed before it is written when the server has a
// secret (PROGRESS_HMAC_SECRET): AES-256-GCM under a key derived from that
// secret. Keys stored before that, or on a server without the secret, are
// plain text and are read as they are. A sealed key that no longer opens
// (the secret changed) counts as no key; the admin is told once to enter it
// again.

#include <atomic>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "db/db.hpp"
#include "db/error.hpp"
#include "domain/ai_advice.hpp"
#include "domain/ai_settings.hpp"
#include "domain/rule_error.hpp"
#include "util/secret_box.hpp"

namespace velmora::domain::ai_settings {

// The error of the settings operations: BadRequest (answered 400 with its
// text), Db (500) or Unavailable: the settings could not be put in force,
// their provider's threads being refused by the system (503, as a request
// that no thread will take; the text says why, for the log).
enum class AiSettingsErrorKind { BadRequest, Db, Unavailable };

class AiSettingsError : public TextOrDbError<AiSettingsErrorKind, AiSettingsErrorKind::Db> {
public:
    static AiSettingsError bad_request(std::string text) { return AiSettingsError(Kind::BadRequest, std::move(text)); }
    static AiSettingsError db(db::DbError error) { return AiSettingsError(std::move(error)); }
    static AiSettingsError unavailable(std::string text) { return AiSettingsError(Kind::Unavailable, std::move(text)); }

    // The display text: the text itself, or the database error's text.
    std::string message() const { return kind() == Kind::Db ? db_error()->message() : text(); }

private:
    using TextOrDbError::TextOrDbError;
};

// The provider id of an update: trimmed, ASCII letters lower-cased;
// "provider required" when nothing is left.
[[nodiscard]] std::expected<std::string, AiSettingsError> update_provider_id(std::string_view provider);

// The update laid over the settings in force: the flag as sent, the id,
// base URL and model trimmed, the prompt exactly as sent; the key cleared,
// replaced by a non-blank one (trimmed) or kept.
records::AiSettings merge_ai_settings(const records::AiSettings& base, const ai_advice::UpdateAiSettingsBody& body,
                                      std::string provider_id);

// What the admin sees: everything but the key, which shows only as set or
// not.
ai_advice::AiSettingsView ai_settings_view(const records::AiSettings& settings);

// Turns the provider key into its stored form and back.
class ApiKeyVault {
public:
    // Seals keys when a server secret is given.
    explicit ApiKeyVault(const std::optional<std::string>& server_secret);
    ApiKeyVault(const ApiKeyVault&) = delete;
    ApiKeyVault& operator=(const ApiKeyVault&) = delete;

    bool seals() const noexcept { return box_.has_value(); }
    // The stored form: empty and blank keys as they are, others sealed when
    // a secret is set. An error only when sealing itself failed.
    [[nodiscard]] std::expected<std::string, std::string> to_stored(std::string_view key) const;
    // The key of a stored form; the empty text for a sealed key that does
    // not open (logged once per process as a warning).
    std::string from_stored(std::string_view stored) const;

private:
    std::optional<util::SecretBox> box_;
    mutable std::atomic<bool> warned_{false};
};

// The stored row with its key opened, or the settings of the AI variables
// (`from_environment`) when there is no row.
[[nodiscard]] std::expected<records::AiSettings, db::DbError> current_ai_settings(
    const db::Db& db, const ApiKeyVault& vault, const records::AiSettings& from_environment);

// Writes row 1 with the key in its stored form.
[[nodiscard]] std::expected<void, db::DbError> upsert_ai_settings(const db::Db& db, const records::AiSettings& settings,
                                                                  const ApiKeyVault& vault,
                                                                  std::string_view updated_at);

// Start-up: writes the row from the environment when it is missing and logs
// "seeded ai_settings from environment"; an existing row is left alone.
[[nodiscard]] std::expected<void, db::DbError> seed_ai_settings(const db::Db& db, const ApiKeyVault& vault,
                                                                const records::AiSettings& from_environment);

} // namespace velmora::domain::ai_settings
