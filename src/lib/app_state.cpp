/*
 * Builds the application state; the content store is opened first, so a failure to open it goes
 * back to the caller before the other services are made.
 */
#include "lib/app_state.hpp"

namespace velmora {

std::expected<AppState, content_store::ContentStoreError> AppState::make(
    std::shared_ptr<db::Db> db, const std::filesystem::path& scenes_root,
    std::optional<std::string> progress_hmac_secret) {
    auto store = content_store::ContentStore::open(scenes_root);
    if (!store) return std::unexpected(store.error());
    AppState state;
    state.db = std::move(db);
    state.presence = std::make_shared<presence::Presence>();
    state.content = std::make_shared<content_store::ContentStore>(std::move(*store));
    state.auth = std::make_shared<auth::AuthService>();
    state.ai = ai::new_ai_state();
    // A steady clock, so time measured from here does not jump when the system clock is set.
    state.started_at = std::chrono::steady_clock::now();
    state.progress_hmac_secret = std::move(progress_hmac_secret);
    return state;
}

} // namespace velmora
