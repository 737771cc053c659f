#pragma once
// One open database connection of either engine (internal to src/db).
// A connection serves one caller at a time; the pool hands it out.

#include <algorithm>
#include <atomic>
#include <chrono>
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

// The instant by which every wait on the database ends, once a stop has
// set it (Pool::stop_waiting); until then there is none. Read by the threads
// that wait, set by the one that stops.
class CutOff {
public:
    using clock = std::chrono::steady_clock;

    // Moves the instant earlier, never later.
    void set(clock::time_point at) noexcept {
        auto want = at.time_since_epoch().count();
        auto now = at_.load(std::memory_order_relaxed);
        while (want < now && !at_.compare_exchange_weak(now, want, std::memory_order_relaxed)) {}
    }
    clock::time_point at() const noexcept {
        return clock::time_point(clock::duration(at_.load(std::memory_order_relaxed)));
    }
    // The earlier of the deadline and the cut-off.
    clock::time_point bound(clock::time_point deadline) const noexcept { return std::min(deadline, at()); }

private:
    std::atomic<clock::rep> at_{clock::time_point::max().time_since_epoch().count()};
};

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
    // handed out again; a server that has not answered by the deadline
    // counts as gone (and the connection may not be used again).
    virtual bool ping(std::chrono::steady_clock::time_point deadline) = 0;
    // May the connection go back to the idle set? False when it broke or was
    // left inside a transaction.
    virtual bool reusable() = 0;
    // Which database the connection reached (see Db::location).
    virtual DbLocation location() = 0;

    // Called from another thread while the connection is in use, when a
    // stop will wait for it no longer: what runs on it now fails soon, and
    // so does everything after. PostgreSQL shuts the socket down under the
    // statement; SQLite has nothing to break off (a statement waits for a
    // lock at most its busy time-out).
    virtual void interrupt() noexcept {}
};

} // namespace velmora::db
