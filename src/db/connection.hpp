#pragma once
// One open database connection of either engine (internal to src/db).
// A connection serves one caller at a time; the pool hands it out.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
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

// The error of a call that the stop broke off or gave up on: "gave up
// waiting for the database: the server is stopping".
DbError stopped_waiting();

// The instant a wait ends by, asked again at every step of the wait (about
// ten times a second), so that a stop that comes meanwhile is seen.
using WaitUntil = std::function<std::chrono::steady_clock::time_point()>;

class Connection {
public:
    using clock = std::chrono::steady_clock;

    virtual ~Connection() = default;

    virtual Dialect dialect() const noexcept = 0;

    // The calls that talk to the database. Each records while it waits for
    // the answer, so that a stop can tell a database that answers slowly
    // from one that does not answer at all (see Pool::stop_waiting). On a
    // connection cut short they fail at once.

    // Run one statement with its parameters; keep at most max_rows rows
    // (0 keeps all).
    [[nodiscard]] std::expected<ResultSet, DbError> run(std::string_view sql, const Params& params,
                                                        std::size_t max_rows) {
        if (refuses_calls()) return std::unexpected(stopped_waiting());
        Asking asking(*this);
        return do_run(sql, params, max_rows);
    }
    // Run a batch of statements without parameters (migration scripts,
    // BEGIN/COMMIT).
    [[nodiscard]] std::expected<void, DbError> execute_batch(std::string_view script) {
        if (refuses_calls()) return std::unexpected(stopped_waiting());
        Asking asking(*this);
        return do_execute_batch(script);
    }
    // A text that differs from any earlier one whenever data may have been
    // committed since, by this process or another (see Db::data_version).
    [[nodiscard]] std::expected<std::string, DbError> data_version() {
        if (refuses_calls()) return std::unexpected(stopped_waiting());
        Asking asking(*this);
        return do_data_version();
    }
    // Is the connection still usable? Called before an idle connection is
    // handed out again; a server that has not answered by the deadline
    // counts as gone (and the connection may not be used again).
    bool ping(clock::time_point deadline) {
        if (was_cut_short()) return false;
        Asking asking(*this);
        return do_ping(deadline);
    }
    // May the connection go back to the idle set? False when it broke, was
    // cut short or was left inside a transaction (which it first tries to
    // roll back).
    bool reusable() {
        if (was_cut_short()) return false;
        Asking asking(*this);
        return do_reusable();
    }

    // Which database the connection reached (see Db::location).
    virtual DbLocation location() = 0;

    // Called from another thread while the connection is in use, when the
    // stop breaks off the work on the database (it went silent, or the
    // stop's budget is spent; see Pool): the call under way is asked to end
    // and the calls after it fail at once; nothing that returns from now on
    // counts as an answer. PostgreSQL has the server cancel the statement
    // under way (a cancel request), which then fails and leaves nothing of
    // itself: a statement that only loses its socket goes on in the server,
    // a wait for a row lock included, and commits once it may. SQLite
    // interrupts it (sqlite3_interrupt) and ends its wait for a lock that
    // another connection holds. A statement that is about done as the cut
    // comes may still run to its end, and its answer comes back as it is.
    // On PostgreSQL the answer is then what the database did, and its
    // request goes on: the calls after it are made as without the stop
    // until `carry_on_until`, so that a change the database made is
    // answered as made, not as broken off (the cut cancels any of them that
    // still waits a pause later). So does a request that the cut finds
    // between two calls (none under way): what it changed so far stands,
    // and the call that would read it back is not to fail. Without
    // `answer_awaited` (the database answers nothing) no answer is waited
    // for once the request to end the call is out, as after hang_up(), and
    // nothing carries on. True when the call under way was hung up on at
    // once, before any answer (no request to end it could be sent): what
    // the database makes of it is not known.
    bool cut_short(bool answer_awaited, clock::time_point carry_on_until = clock::time_point::min()) noexcept {
        answer_awaited_.store(answer_awaited);
        carry_on_until_.store(carry_on_until.time_since_epoch().count());
        // Before the cut is marked, so that a call that begins as it comes
        // finds the request going on, not refused; a call under way settles
        // it by its answer (note_cut_answer).
        carrying_on_.store(answer_awaited && carries_on() && clock::now() < carry_on_until);
        // Ordered before what interrupt() reads of the call under way, as a
        // call marks itself under way before it looks at the cut (see
        // postgres_connection.cpp): one of the two sees the other.
        cut_short_.store(true);
        return interrupt(answer_awaited);
    }
    bool was_cut_short() const noexcept { return cut_short_.load(); }
    // Does a call fail at once? After the cut, unless its request carries
    // on (and only until the end cut_short() gave).
    bool refuses_calls() const noexcept {
        if (!cut_short_.load()) return false;
        return !carrying_on_.load() || clock::now() >= clock::time_point(clock::duration(carry_on_until_.load()));
    }

    // Called from another thread after cut_short(), once the database has
    // had its time to end the call under way: no answer is waited for any
    // longer. PostgreSQL shuts the socket down under the call, which then
    // fails at once; what the server makes of a statement still running is
    // not known. SQLite's cut needs nothing more.
    void hang_up() noexcept { do_hang_up(); }

    // After the cut, on the thread that used the connection, before it is
    // closed: a transaction that the cut left open is rolled back, so that
    // it is known ended (PostgreSQL; no longer once hung up, and the hang-up
    // breaks off a rollback still waiting). SQLite rolls it back as it
    // closes.
    void settle() noexcept { do_settle(); }

    // Read from another thread while the connection is in use. Since when
    // the call under way has waited for the database (none when no call
    // runs), and when a call last returned with the database's answer
    // (clock::time_point::min() before the first).
    std::optional<clock::time_point> waiting_since() const noexcept {
        const auto since = waiting_since_.load(std::memory_order_relaxed);
        if (since == kNone) return std::nullopt;
        return clock::time_point(clock::duration(since));
    }
    clock::time_point answered_at() const noexcept {
        return clock::time_point(clock::duration(answered_at_.load(std::memory_order_relaxed)));
    }

protected:
    // For the engine, on the thread that uses the connection, as a call
    // returns after the cut with what the database made of it: `done` when
    // the database ended it itself (its answer or its own failure, not the
    // cut's). Its request goes on when the cut awaited answers; a call that
    // the cut ended stops it.
    void note_cut_answer(bool done) noexcept { carrying_on_.store(done && answer_awaited_.load()); }

private:
    static constexpr clock::rep kNone = clock::time_point::min().time_since_epoch().count();

    // One call that waits for the database: begun when made, answered when
    // it returns, unless the connection was cut short meanwhile (what
    // returns then is the failure the cut caused, no answer).
    class Asking {
    public:
        explicit Asking(Connection& c) noexcept : c_(c) {
            c_.waiting_since_.store(clock::now().time_since_epoch().count(), std::memory_order_relaxed);
        }
        ~Asking() {
            if (!c_.cut_short_.load(std::memory_order_relaxed))
                c_.answered_at_.store(clock::now().time_since_epoch().count(), std::memory_order_relaxed);
            c_.waiting_since_.store(kNone, std::memory_order_relaxed);
        }
        Asking(const Asking&) = delete;
        Asking& operator=(const Asking&) = delete;

    private:
        Connection& c_;
    };

    [[nodiscard]] virtual std::expected<ResultSet, DbError> do_run(std::string_view sql, const Params& params,
                                                                   std::size_t max_rows) = 0;
    [[nodiscard]] virtual std::expected<void, DbError> do_execute_batch(std::string_view script) = 0;
    [[nodiscard]] virtual std::expected<std::string, DbError> do_data_version() = 0;
    virtual bool do_ping(clock::time_point deadline) = 0;
    virtual bool do_reusable() = 0;
    // What cut_short(), hang_up() and settle() do; nothing by default.
    // interrupt() is true when it hung up on the call under way at once.
    virtual bool interrupt(bool /*answer_awaited*/) noexcept { return false; }
    // Can a request go on after the cut (the engine breaks off what it asks
    // then, should it wait)? SQLite's cut refuses every later call.
    virtual bool carries_on() const noexcept { return false; }
    virtual void do_hang_up() noexcept {}
    virtual void do_settle() noexcept {}

    std::atomic<clock::rep> waiting_since_{kNone};
    std::atomic<clock::rep> answered_at_{kNone};
    std::atomic<bool> cut_short_{false};
    std::atomic<bool> answer_awaited_{false};
    std::atomic<clock::rep> carry_on_until_{kNone};
    std::atomic<bool> carrying_on_{false}; // on the thread that uses the connection
};

} // namespace velmora::db
