/*
 * Carries the AI settings between an admin's update, the database row and the settings in force.
 * An update gets its provider id checked, is merged over the current settings and is then written;
 * reading goes the other way. The provider key is plain text in every AiSettings that callers
 * handle and takes its stored form only inside upsert_ai_settings, while current_ai_settings turns
 * it back, both through the same ApiKeyVault.
 */
#include "domain/ai_settings_store.hpp"

#include "db/orientation.hpp"
#include "util/ascii.hpp"
#include "util/unicode.hpp"
#include "log/log.hpp"
#include "util/time.hpp"

namespace velmora::domain::ai_settings {

namespace {
constexpr const char* kTarget = "velmora::domain::ai_settings";
// Names what the derived key is for, so it differs from every other key
// derived from the same server secret.
constexpr std::string_view kKeyPurpose = "velmora ai_settings api_key";
} // namespace

std::expected<std::string, AiSettingsError> update_provider_id(std::string_view provider) {
    std::string id = util::ascii::lower(util::unicode::trim(provider));
    if (id.empty()) return std::unexpected(AiSettingsError::bad_request("provider required"));
    return id;
}

// With "k1" in force, an update key of " k2 " gives "k2", while a blank or absent one leaves "k1".
// The provider id is taken as it is, so it should come from update_provider_id.
records::AiSettings merge_ai_settings(const records::AiSettings& base, const ai_advice::UpdateAiSettingsBody& body,
                                      std::string provider_id) {
    records::AiSettings merged;
    merged.enabled = body.enabled;
    merged.provider = std::move(provider_id);
    merged.base_url = std::string(util::unicode::trim(body.base_url));
    merged.model = std::string(util::unicode::trim(body.model));
    merged.system_prompt = body.system_prompt;
    if (body.clear_api_key) merged.api_key.clear();
    else if (body.api_key && !util::unicode::trim(*body.api_key).empty())
        merged.api_key = std::string(util::unicode::trim(*body.api_key));
    else merged.api_key = base.api_key;
    return merged;
}

ai_advice::AiSettingsView ai_settings_view(const records::AiSettings& s) {
    return {s.enabled, s.provider, s.base_url, s.model, s.system_prompt, ai_advice::api_key_is_set(s.api_key)};
}

// Without a secret box_ stays empty and to_stored passes keys through unsealed. The purpose goes
// into the derivation, so changing kKeyPurpose would make keys sealed earlier unreadable.
ApiKeyVault::ApiKeyVault(const std::optional<std::string>& server_secret) {
    if (server_secret) box_ = util::SecretBox::derive(*server_secret, kKeyPurpose);
}

std::expected<std::string, std::string> ApiKeyVault::to_stored(std::string_view key) const {
    if (!box_ || util::unicode::trim(key).empty()) return std::string(key);
    return box_->seal(key);
}

// The stored text itself decides, not box_: an unsealed key is still read after a secret is
// introduced, and a sealed one without a secret falls through to the warning.
std::string ApiKeyVault::from_stored(std::string_view stored) const {
    if (!util::SecretBox::is_sealed(stored)) return std::string(stored);
    if (box_)
        if (auto key = box_->open(stored)) return std::move(*key);
    // exchange returns the earlier value, so when several threads fail at once only the first of
    // them logs.
    if (!warned_.exchange(true))
        log::warn(kTarget,
                  "the stored AI provider key cannot be decrypted (PROGRESS_HMAC_SECRET differs from the one it was "
                  "saved with); advice stays off until an admin enters the key again");
    return {};
}

std::expected<records::AiSettings, db::DbError> current_ai_settings(const db::Db& db, const ApiKeyVault& vault,
                                                                    const records::AiSettings& from_environment) {
    auto row = db::orientation::load_ai_settings(db);
    if (!row) return std::unexpected(std::move(row.error()));
    // A row replaces the environment as a whole; its fields are not filled up from the variables
    // one by one.
    if (!*row) return from_environment;
    records::AiSettings settings = std::move(**row);
    settings.api_key = vault.from_stored(settings.api_key);
    return settings;
}

std::expected<void, db::DbError> upsert_ai_settings(const db::Db& db, const records::AiSettings& settings,
                                                    const ApiKeyVault& vault, std::string_view updated_at) {
    auto stored_key = vault.to_stored(settings.api_key);
    if (!stored_key)
        return std::unexpected(db::DbError::message("cannot seal the AI provider key: " + stored_key.error()));
    // Sealing is done on a copy, so the caller's settings keep the usable key.
    records::AiSettings stored = settings;
    stored.api_key = std::move(*stored_key);
    return db::orientation::upsert_ai_settings(db, stored, updated_at);
}

std::expected<void, db::DbError> seed_ai_settings(const db::Db& db, const ApiKeyVault& vault,
                                                  const records::AiSettings& from_environment) {
    auto row = db::orientation::load_ai_settings(db);
    if (!row) return std::unexpected(std::move(row.error()));
    // Leaving here keeps an admin's saved changes across restarts, even when the variables say
    // something else.
    if (*row) return {};
    const records::AiSettings& settings = from_environment;
    if (auto w = upsert_ai_settings(db, settings, vault, util::now_rfc3339()); !w) return w;
    // Logs the provider and the flag only; the key must stay out of the log.
    log::info(kTarget, "seeded ai_settings from environment",
              {{"provider", settings.provider}, {"enabled", settings.enabled}});
    return {};
}

} // namespace velmora::domain::ai_settings
