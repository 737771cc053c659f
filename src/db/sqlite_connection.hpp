#pragma once
// SQLite connections and the SQLite form of DATABASE_URL (internal).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "db/connection.hpp"

namespace velmora::db {

// What a "sqlite:" URL asks for.
struct SqliteOptions {
    std::string path;           // ":memory:" for an in-memory database
    bool read_only = false;     // mode=ro
    bool memory = false;        // the path ":memory:" or mode=memory
    std::optional<bool> shared_cache; // cache=shared / cache=private
    bool immutable = false;
    std::string vfs;            // empty: the default VFS
    // How long a statement that finds the file locked by another
    // connection waits before it fails with "database is locked" (not
    // from the URL: the tests of a wait that outlasts the stop set it).
    std::chrono::milliseconds busy_timeout{5000};
};

// Parse the URL (it begins with "sqlite:"). Unknown parameters and values
// are refused.
[[nodiscard]] std::expected<SqliteOptions, DbError> parse_sqlite_url(std::string_view url);

// `commits` counts the commits of every connection of one pool; a
// connection adds one after each of its own commits and whenever it finds
// that another connection (of this process or another) has committed since
// it last looked. Its data_version() is that count.
[[nodiscard]] std::expected<std::unique_ptr<Connection>, DbError> open_sqlite(
    const SqliteOptions& options, std::shared_ptr<std::atomic<std::uint64_t>> commits);

} // namespace velmora::db
