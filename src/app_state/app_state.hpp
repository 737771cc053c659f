#pragma once
// The one application state every handler receives. All shared objects sit
// behind reference-counted handles and guard themselves; the state value
// itself never changes after start-up, so copying it per request is cheap.

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "ai/state.hpp"
#include "auth/service.hpp"
#include "content_store/content_store.hpp"
#include "db/db.hpp"
#include "domain/booth_files.hpp"
#include "domain/session_sync.hpp"
#include "app_state/config.hpp"
#include "presence/presence.hpp"
#include "util/report.hpp"
#include "util/thread_starter.hpp"

namespace velmora {

struct AppState {
    std::shared_ptr<db::Db> db;
    std::shared_ptr<presence::Presence> presence;
    std::shared_ptr<content_store::ContentStore> content;
    std::shared_ptr<auth::AuthService> auth;
    std::shared_ptr<ai::SharedAiState> ai;
    // Ends here what other servers on the database ended (see session_sync.hpp).
    std::shared_ptr<domain::session_sync::SessionSync> session_sync;
    // Taken when the shared objects are made, before the bootstrap runs.
    std::chrono::steady_clock::time_point started_at;
    std::optional<std::string> progress_hmac_secret;
    std::optional<std::string> allowed_origin;
    // The booth-file test of the profession views, over the content
    // directory resolved once when the state is made (when it does not
    // resolve, no view has a booth file).
    std::shared_ptr<const domain::content::BoothFiles> booths =
        std::make_shared<const domain::content::BoothFiles>(std::nullopt);
    // The process configuration, read once at start; a state made without
    // one sees every default.
    std::shared_ptr<const Config> config = std::make_shared<const Config>();

    // Opens the content store under the configured SCENES_DIR and makes the
    // shared objects; the AI state comes from the configured AI variables,
    // and its providers start their threads through `start_thread` (empty:
    // std::thread's own). Fails when the store does not open or the system
    // refuses the provider's threads.
    [[nodiscard]] static std::expected<AppState, Report> make(std::shared_ptr<db::Db> db,
                                                              std::shared_ptr<const Config> config,
                                                              const auth::AuthService::Limits& auth = {},
                                                              util::ThreadStarter::Start start_thread = {});
};

} // namespace velmora
