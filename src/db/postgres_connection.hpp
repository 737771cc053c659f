#pragma once
// PostgreSQL connections through libpq (internal).

#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "db/connection.hpp"

namespace velmora::db {

// Check that the text is a connection URI libpq can read.
[[nodiscard]] std::expected<void, DbError> check_postgres_url(const std::string& url);

// Open one connection. Everything the URL leaves open comes from the
// standard PG* environment variables and the password file, TLS included
// (sslmode from the URL or PGSSLMODE, libpq's "prefer" otherwise). While the
// server refuses connections or is still starting up, retry with a growing
// pause until the deadline, then fail with the pool's time-out error.
[[nodiscard]] std::expected<std::unique_ptr<Connection>, DbError> open_postgres(
    const std::string& url, std::chrono::steady_clock::time_point deadline);

} // namespace velmora::db
