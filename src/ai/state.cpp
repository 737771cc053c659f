#include "ai/state.hpp"

#include "util/time.hpp"

namespace velmora::ai {

std::shared_ptr<AiStateLock> new_ai_state(domain::ai_settings::AiSettings settings,
                                          const std::optional<std::string>& server_secret) {
    auto provider = build_ai_provider(settings);
    return std::make_shared<AiStateLock>(AiState{std::move(settings), std::move(provider)}, server_secret);
}

bool ai_available(const AiStateLock& lock) { return lock.available(); }

void apply_ai_settings(AiStateLock& lock, domain::ai_settings::AiSettings settings) {
    auto provider = build_ai_provider(settings);
    lock.replace(AiState{std::move(settings), std::move(provider)});
}

std::expected<domain::ai_settings::AiSettings, domain::ai_settings::AiSettingsError> save_ai_settings(
    const db::Db& db, AiStateLock& lock, const domain::ai_advice::UpdateAiSettingsBody& body) {
    using namespace domain::ai_settings;
    auto id = update_provider_id(body.provider);
    if (!id) return std::unexpected(std::move(id.error()));
    auto serialised = lock.lock_updates();
    auto base = current_ai_settings(db, lock);
    if (!base) return std::unexpected(AiSettingsError::db(std::move(base.error())));
    AiSettings merged = merge_ai_settings(*base, body, std::move(*id));
    if (auto w = upsert_ai_settings(db, merged, lock.vault(), util::now_rfc3339()); !w)
        return std::unexpected(AiSettingsError::db(std::move(w.error())));
    apply_ai_settings(lock, merged);
    return merged;
}

std::expected<domain::ai_settings::AiSettings, db::DbError> current_ai_settings(const db::Db& db,
                                                                              const AiStateLock& lock) {
    return domain::ai_settings::current_ai_settings(db, lock.vault(), lock.environment_settings());
}

std::expected<void, db::DbError> load_ai_state(const db::Db& db, AiStateLock& lock) {
    auto settings = current_ai_settings(db, lock);
    if (!settings) return std::unexpected(std::move(settings.error()));
    apply_ai_settings(lock, std::move(*settings));
    return {};
}

} // namespace velmora::ai
