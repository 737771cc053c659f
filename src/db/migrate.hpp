#pragma once
// Schema migrations: the scripts of src/db/migrations/<dialect>/, embedded at
// build time with their SHA-384 checksums, and the runner that applies them.
//
// The runner keeps one row per applied migration in `schema_migrations`
// (version, description, installed_on, success, checksum, execution_time).
// It applies every missing version in ascending order, each script together
// with its row in one transaction, and refuses to go on when the recorded
// history disagrees with the embedded one: a recorded version that is not
// embedded, a recorded checksum that differs (scripts are frozen once
// released; a schema change is a new migration), or a row left unsuccessful.
// On PostgreSQL it holds an advisory lock keyed by the database name while it
// runs, so two servers starting at once apply each migration once.

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>

#include "db/error.hpp"
#include "db/sql.hpp"

namespace velmora::db {

class Db;

struct Migration {
    std::int64_t version;
    std::string_view description;
    std::string_view script;
    std::array<unsigned char, 48> checksum; // SHA-384 of the script's bytes
};

// The embedded list of the dialect, in ascending version order.
std::span<const Migration> embedded_migrations(Dialect dialect);

// Bring the database up to date with the given list (Db::migrate passes the
// embedded one). Every failure is DbError::Migrate.
[[nodiscard]] std::expected<void, DbError> run_migrations(const Db& db, std::span<const Migration> migrations);

} // namespace velmora::db
