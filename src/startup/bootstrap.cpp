#include "startup/bootstrap.hpp"

#include "db/users.hpp"
#include "domain/content_dir.hpp"
#include "domain/questionnaire.hpp"
#include "domain/users.hpp"
#include "log/log.hpp"
#include "seed/seed.hpp"
#include "startup/config.hpp"

namespace velmora::startup {

namespace {
constexpr const char* kTarget = "velmora::startup";

template <class E>
Report error_report(const E& e) {
    return Report(e.message(), e.causes());
}

// Only reports: a server without staff accounts still starts.
void check_staff_accounts(const db::Db& db) {
    auto rows = db::list_user_rows(db);
    if (!rows) {
        log::warn(kTarget, "could not count staff accounts", {{"err", rows.error().message()}});
        return;
    }
    if (rows->empty()) {
        log::warn(kTarget,
                  "no staff accounts exist — every login will be refused; set BOOTSTRAP_ADMIN_USERNAME and "
                  "BOOTSTRAP_ADMIN_PASSWORD and restart");
        return;
    }
    std::size_t admins = 0;
    for (const auto& u : *rows)
        if (u.role == "admin") ++admins;
    if (admins > 0)
        log::info(kTarget, "staff accounts ready", {{"staff", rows->size()}, {"admins", admins}});
    else
        log::warn(kTarget, "no account holds the admin role — the admin panel stays closed", {{"staff", rows->size()}});
}

std::expected<void, Report> seed_sample_content(const AppState& state) {
    const bool fallback_on = state.db->dialect() == db::Dialect::Sqlite;
    if (!run_seed_enabled(*state.config, fallback_on)) {
        log::info(kTarget, "skipping content seed (RUN_SEED disabled or Postgres without RUN_SEED=1)");
        return {};
    }
    auto dir = domain::content::resolve_content_dir(state.config->content_dir);
    if (!dir) return std::unexpected(std::move(dir.error()).context("failed to resolve CONTENT_DIR for seed"));
    if (auto seeded = seed::seed_content(*state.db, *state.content, *dir); !seeded)
        return std::unexpected(std::move(seeded.error()).context("failed to seed sample content"));
    return {};
}
} // namespace

std::expected<void, Report> bootstrap(AppState& state) {
    if (auto admin = domain::users::bootstrap_admin(*state.db, state.config->bootstrap_admin_username,
                                                    state.config->bootstrap_admin_password);
        !admin)
        return std::unexpected(error_report(admin.error()).context("failed to bootstrap admin user"));

    check_staff_accounts(*state.db);

    // The questionnaire row, from the seed file when absent: a first start
    // needs a readable, valid seed file even with RUN_SEED off.
    if (auto seeded = domain::assessment::seed_questionnaire_if_missing(
            *state.db, domain::content::default_content_dir(state.config->content_dir));
        !seeded)
        return std::unexpected(error_report(seeded.error()).context("failed to seed assessment questionnaire"));

    // The AI-settings row is seeded here once the AI subsystem stores it.

    return seed_sample_content(state);
}

} // namespace velmora::startup
