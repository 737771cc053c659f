/*
 * Builds the application state step by step: the check for the progress secret, the database with
 * its migrations, the shared objects, the allowed origin and last the bootstrap. A step that fails
 * ends the build and comes back as a Report. Once the database is open, each failure path closes
 * it before returning, because the caller gets only the error and no handle to close. A step added
 * after the opening has to do the same.
 */
#include "startup/state.hpp"

#include "log/log.hpp"
#include "startup/bootstrap.hpp"
#include "startup/config.hpp"

namespace velmora::startup {

namespace {
constexpr const char* kTarget = "velmora::startup";

Report db_report(std::string context, const db::DbError& e) {
    return Report(e.message(), e.causes()).context(std::move(context));
}
} // namespace

std::expected<std::shared_ptr<db::Db>, Report> open_database(const std::string& url,
                                                             const util::ThreadStarter::Start& start_thread) {
    db::DbOptions options;
    options.start_thread = start_thread;
    auto db = db::connect(url, options);
    if (!db) return std::unexpected(db_report("failed to connect to database", db.error()));
    auto handle = std::make_shared<db::Db>(std::move(*db));
    // Migrations run before the handle is given out, so callers of open_database do not meet an
    // older schema.
    if (auto m = handle->migrate(); !m) {
        handle->close();
        return std::unexpected(db_report("failed to run migrations", m.error()));
    }
    // Named in full, so that after a restore or a change of settings the log
    // shows which database the server really uses.
    auto where = handle->location();
    if (!where) {
        handle->close();
        return std::unexpected(db_report("failed to connect to database", where.error()));
    }
    if (handle->is_sqlite())
        log::info(kTarget, "database ready", {{"backend", handle->backend_name()}, {"file", where->file}});
    else
        log::info(kTarget, "database ready",
                  {{"backend", handle->backend_name()},
                   {"host", where->host},
                   {"port", where->port},
                   {"database", where->database}});
    return handle;
}

std::expected<AppState, Report> build_state(std::shared_ptr<const Config> config, const auth::AuthService::Limits& auth,
                                            const util::ThreadStarter::Start& start_thread) {
    const std::string& url = config->database_url;
    // Checked before the database is opened, so a refusal here has nothing to close. With the
    // secret unset, a Postgres URL is an error, while another database only gets a warning.
    if (!config->progress_hmac_secret) {
        if (db::is_postgres_url(url))
            return std::unexpected(Report(
                "PROGRESS_HMAC_SECRET is required for Postgres (Cloud Hub). Digest-only exports are LAN/SQLite only."));
        log::warn(kTarget, "PROGRESS_HMAC_SECRET unset — progress exports will be digest-only (no HMAC)");
    }

    auto db = open_database(url, start_thread);
    if (!db) return std::unexpected(std::move(db.error()));

    auto state = AppState::make(*db, config, auth, start_thread);
    // There is no state to reach the database through here, so it is closed through the local
    // handle; the later steps go through state->db.
    if (!state) {
        (*db)->close();
        return std::unexpected(std::move(state.error()));
    }

    auto origin = allowed_web_origin(*config);
    if (!origin) {
        state->db->close();
        return std::unexpected(std::move(origin.error()));
    }
    // The origin may be empty without being an error; the log line is then left out.
    state->allowed_origin = std::move(*origin);
    if (state->allowed_origin) log::info(kTarget, "Hub WebSocket Origin locked", {{"origin", *state->allowed_origin}});

    // Runs last because it takes the whole state, the allowed origin included.
    if (auto b = bootstrap(*state); !b) {
        state->db->close();
        return std::unexpected(std::move(b.error()));
    }
    return std::move(*state);
}

} // namespace velmora::startup
