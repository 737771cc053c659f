#pragma once
// One open database connection of either engine (internal to src/db).
// A connection serves one caller at a time; the pool hands it out.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "db/error.hpp"
#include "db/row.hpp"
#include "db/sql.hpp"

namespace velmora::db {

struct ResultSet {
    Rows rows;
    std::uint64_t rows_affected = 0;
};

struct DbLocation;

class Connection {
public:
    virtual ~Connection() = default;

    virtual Dialect dialect() const noexcept = 0;
    // Run one statement with its parameters; keep at most max_rows rows
    // (0 keeps all).
    [[nodiscard]] virtual std::expected<ResultSet, DbError> run(std::string_view sql, const Params& params,
                                                                std::size_t max_rows) = 0;
    // Run a batch of statements without parameters (migration scripts,
    // BEGIN/COMMIT).
    [[nodiscard]] virtual std::expected<void, DbError> execute_batch(std::string_view script) = 0;
    // A text that differs from any earlier one whenever data may have been
    // committed since, by this process or another (see Db::data_version).
    [[nodiscard]] virtual std::expected<std::string, DbError> data_version() = 0;
    // Is the connection still usable? Called before an idle connection is
    // handed out again.
    virtual bool ping() = 0;
    // May the connection go back to the idle set? False when it broke or was
    // left inside a transaction.
    virtual bool reusable() = 0;
    // Which database the connection reached (see Db::location).
    virtual DbLocation location() = 0;
};

} // namespace velmora::db
