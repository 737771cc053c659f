#include "app_state/app_state.hpp"

namespace velmora {

std::expected<AppState, content_store::ContentStoreError> AppState::make(std::shared_ptr<db::Db> db,
                                                                         std::shared_ptr<const Config> config,
                                                                         const auth::AuthService::Limits& auth) {
    auto store = content_store::ContentStore::open(config->scenes_dir);
    if (!store) return std::unexpected(store.error());
    AppState state;
    state.db = std::move(db);
    state.presence = std::make_shared<presence::Presence>();
    state.content = std::make_shared<content_store::ContentStore>(std::move(*store));
    state.auth = std::make_shared<auth::AuthService>(auth::steady_clock(), auth);
    // A session that ends takes its room connection with it; the service
    // itself knows nothing of rooms.
    state.auth->set_connection_ender(
        [presence = state.presence](std::string_view token) { presence->evict_session(token); });
    state.session_sync = std::make_shared<domain::session_sync::SessionSync>(state.db, state.auth, state.presence);
    state.ai =
        ai::new_ai_state(domain::ai_settings::ai_settings_from_variables(config->ai), config->progress_hmac_secret);
    state.started_at = std::chrono::steady_clock::now();
    state.progress_hmac_secret = config->progress_hmac_secret;
    if (auto dir = domain::content::resolve_content_dir(config->content_dir))
        state.booths = std::make_shared<const domain::content::BoothFiles>(std::move(*dir));
    state.config = std::move(config);
    return state;
}

} // namespace velmora
