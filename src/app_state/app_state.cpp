/*
 * Builds the application state in two stages: the steps that can fail come first and return a
 * report with context, then the shared objects are made and wired to each other.
 */
#include "app_state/app_state.hpp"

namespace velmora {

std::expected<AppState, Report> AppState::make(std::shared_ptr<db::Db> db, std::shared_ptr<const Config> config,
                                               const auth::AuthService::Limits& auth,
                                               util::ThreadStarter::Start start_thread) {
    // Opened before the AI state, so a store that fails to open returns before `start_thread` is
    // handed on.
    auto store = content_store::ContentStore::open(config->scenes_dir);
    if (!store) return std::unexpected(Report(store.error().message()).context("failed to open content store"));
    auto ai = ai::new_ai_state(domain::ai_settings::ai_settings_from_variables(config->ai),
                               config->progress_hmac_secret, std::move(start_thread));
    if (!ai) return std::unexpected(Report(std::move(ai.error())).context("failed to set up AI advice"));
    AppState state;
    state.db = std::move(db);
    // Must exist before the connection ender below, which captures this handle by value and so
    // shares ownership of the registry.
    state.presence = std::make_shared<presence::Presence>();
    state.content = std::make_shared<content_store::ContentStore>(std::move(*store));
    state.auth = std::make_shared<auth::AuthService>(auth::steady_clock(), auth);
    // A session that ends takes its room connection with it; the service
    // itself knows nothing of rooms.
    state.auth->set_connection_ender(
        [presence = state.presence](std::string_view token) { presence->evict_session(token); });
    // Copies three handles already set above; made any earlier, it would receive null pointers.
    state.session_sync = std::make_shared<domain::session_sync::SessionSync>(state.db, state.auth, state.presence);
    state.ai = std::move(*ai);
    state.started_at = std::chrono::steady_clock::now();
    state.progress_hmac_secret = config->progress_hmac_secret;
    // An unresolved directory is no error: `booths` then keeps its non-null default.
    if (auto dir = domain::content::resolve_content_dir(config->content_dir))
        state.booths = std::make_shared<const domain::content::BoothFiles>(std::move(*dir));
    // Moved last, because the steps above still read through `config`, which is null after the
    // move.
    state.config = std::move(config);
    return state;
}

} // namespace velmora
