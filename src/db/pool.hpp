#pragma once
// A thread-safe pool of connections of one engine (internal to src/db).
//
// Callers block in acquire() for at most the acquire time-out and are served
// in the order in which they asked: a returned connection (or the room to
// open one) goes straight to the longest waiting caller, and only that caller
// is woken, so many waiters cost nothing while they wait. A connection that
// has been idle for a while is checked before it is handed out again (one
// used moments ago is not: on PostgreSQL the check is a round trip, which
// would double the cost of every short statement); connections idle longer
// than the idle time-out or older than the maximum lifetime are closed by a
// small maintenance thread (and at hand-out and return). A pool that keeps its
// connections (an in-memory SQLite database, whose data lives only as long as
// its connection) never closes one for age or idleness.
//
// A stop lets a database that answers finish what is under way, within the
// stop's budget, and waits on one that does not answer no longer than a
// grace: stop_waiting() sets the stop's cut-off, the stop plus the grace,
// and the end of its budget. From the cut-off on the maintenance thread
// judges the pool by the database's answers, not by the clock alone: a
// database under load may keep a call waiting for seconds (for a
// connection, for SQLite's write lock, for a PostgreSQL row lock) and still
// answer the calls ahead of it all along, so no call is broken off for
// having waited. Where every connection waits (ten statements behind ten
// row locks), none answers, so the pool also has a look of its own at the
// database (PoolOptions::start_look: PostgreSQL asks it over and over on a
// connection of its own from the stop on). Only when something has waited
// on the database for the grace and nothing at all has been answered
// meanwhile, the look included, does the database count as silent. Then,
// and at the latest when the budget is spent, the pool is cut: it closes,
// the callers waiting for a connection fail with stopped_waiting(), the
// openings give up and every connection in use is broken off
// (Connection::cut_short), so what is still under way fails as on a
// database that went away. A database that went silent before the stop is
// cut at the cut-off, one that goes silent later a grace after its last
// answer; one WARN line says which of the two cuts it was.
//
// A cut asks the database to end what is under way (PostgreSQL cancels the
// statement in the server), and the answer tells what became of it: a
// statement cancelled left nothing, one that had finished stands and its
// request goes on for a quarter of a grace. So does a request that the cut
// finds between two calls, what it changed already made: its connection
// held, or given back within the last quarter of a grace (then kept for the
// next call from the thread that gave it back). From a silent database no
// answer is awaited once the request is out; one cut for the budget is
// given half a grace for its answers, so that the requests it fails are
// still answered within the clients' grace after the budget. Half a grace
// after the cut, whatever is still in use is hung up on
// (Connection::hang_up): a request that did not get out, or an answer that
// did not come. What a hang-up ends before its answer came (also one made
// at once, at the cut, for want of a way to ask the database) is not known,
// and a WARN line says so. A connection that comes back cut short rolls
// back what the cut left open (Connection::settle) before it is closed.
//
// Nothing is logged, and no thread is started, while the pool's lock is
// held: the cut only marks the connections and queues their requests.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "db/connection.hpp"
#include "db/error.hpp"
#include "util/thread_safety.hpp"
#include "util/thread_starter.hpp"

namespace velmora::db {

// The stop's look at whether the database answers, apart from the pool's
// connections, for the judgement of silence: started by the first
// stop_waiting(), it asks the database until it is ended (at the cut, or
// once the pool has closed), and says when the database last answered it.
// Nothing waits for it, and it waits on nothing of the pool's.
struct Look {
    std::atomic<std::chrono::steady_clock::rep> answered_at{
        std::chrono::steady_clock::time_point::min().time_since_epoch().count()};
    std::atomic<bool> ended{false};
};

struct PoolOptions {
    std::size_t max_connections = 10;
    std::chrono::milliseconds acquire_timeout = std::chrono::seconds(30);
    std::chrono::milliseconds slow_acquire = std::chrono::seconds(2);
    std::chrono::milliseconds idle_timeout = std::chrono::seconds(600);
    std::chrono::milliseconds max_lifetime = std::chrono::seconds(1800);
    // A connection idle for at least this long is checked before it is
    // handed out again.
    std::chrono::milliseconds check_after_idle = std::chrono::milliseconds(500);
    // Never close a connection for idleness or age.
    bool keep_connections = false;
    // Starts the maintenance thread; empty: std::thread's own.
    util::ThreadStarter::Start start_thread;
    // Called outside the lock once a connection has opened, with how many
    // are open (the engine holds in reserve what their cut will need).
    std::function<void(std::size_t open)> opened;
    // Starts the stop's look at the database (see Look); returns at once,
    // false when it cannot. Empty: the pool judges by its own calls alone.
    std::function<bool(std::shared_ptr<Look>)> start_look;
};

// The pool's own error: no connection within the acquire time-out (with
// why the last opening failed, when one did). A wait that a stop ended
// fails with stopped_waiting() (connection.hpp).
DbError acquire_timed_out(std::vector<std::string> causes = {});

class Pool;

// A connection taken from the pool; goes back when destroyed.
class PooledConnection {
public:
    PooledConnection() = default;
    PooledConnection(PooledConnection&&) noexcept = default;
    PooledConnection& operator=(PooledConnection&& other) noexcept;
    ~PooledConnection();

    explicit operator bool() const noexcept { return conn_ != nullptr; }
    Connection& operator*() const { return *conn_; }
    Connection* operator->() const { return conn_.get(); }

private:
    friend class Pool;
    PooledConnection(std::shared_ptr<Pool> pool, std::unique_ptr<Connection> conn,
                     std::chrono::steady_clock::time_point created)
        : pool_(std::move(pool)), conn_(std::move(conn)), created_(created) {}
    void give_back();

    std::shared_ptr<Pool> pool_;
    std::unique_ptr<Connection> conn_;
    std::chrono::steady_clock::time_point created_{};
};

class Pool : public std::enable_shared_from_this<Pool> {
public:
    // Opens one connection, waiting until `until` says at most: the end of
    // one acquire time-out (`deadline`), brought forward when a stop gives
    // up on the opening; an opening that ends before its deadline ends for
    // the stop.
    using Opener = std::function<std::expected<std::unique_ptr<Connection>, DbError>(
        std::chrono::steady_clock::time_point deadline, const WaitUntil& until)>;

    // Create the pool and establish its first connection at once.
    [[nodiscard]] static std::expected<std::shared_ptr<Pool>, DbError> open(PoolOptions options, Opener opener);

    ~Pool();
    Pool(const Pool&) = delete;
    Pool& operator=(const Pool&) = delete;

    [[nodiscard]] std::expected<PooledConnection, DbError> acquire();

    // Refuse new acquires, close idle connections, wait until every
    // connection in use has come back (and close it). Idempotent. After
    // stop_waiting(), the work on a database that answers is waited for
    // until it is done or the budget is spent; on one that does not, until
    // the calls that the stop broke off have come back.
    void close();

    // The process is stopping: from `grace` from now, a database that does
    // not answer is cut off as the header says, and `budget` from now the
    // work still under way is. Until then, and for as long as the database
    // answers, the pool serves as before. Returns at once; a later call may
    // only bring the cut-off and the budget's end forward and shorten the
    // grace.
    void stop_waiting(std::chrono::milliseconds grace, std::chrono::milliseconds budget);

    // The most connections open at once.
    std::size_t max_size() const noexcept { return options_.max_connections; }
    // For tests and the health of the pool: open and idle counts.
    std::size_t size() const;
    std::size_t idle() const;

private:
    struct Idle {
        std::unique_ptr<Connection> conn;
        std::chrono::steady_clock::time_point created;
        std::chrono::steady_clock::time_point since;
        std::thread::id by{}; // the thread that gave it back (none: never used)
    };
    // A caller waiting in acquire(). It lives on that caller's stack; whoever
    // serves it takes it out of the queue and signals it under the lock.
    struct Waiter {
        util::CondVar cv;
        std::optional<Idle> handed; // a returned connection, now this caller's
        bool may_open = false;      // a slot of open_ reserved for this caller
    };

    Pool(PoolOptions options, Opener opener);
    void release(std::unique_ptr<Connection> conn, std::chrono::steady_clock::time_point created);
    bool expired(std::chrono::steady_clock::time_point created, std::chrono::steady_clock::time_point now) const;
    void maintain();
    // A connection was closed (or could not be opened): its slot is free.
    void forget_one();
    // Give a free slot to the longest waiting caller.
    void offer_slot() REQUIRES(mu_);
    // The error of an acquire that gets no connection.
    DbError refusal() const REQUIRES(mu_);
    // Until when an opening whose own deadline is `deadline` may wait.
    std::chrono::steady_clock::time_point opening_ends(std::chrono::steady_clock::time_point deadline) const;
    // Past the cut-off: is the database silent?
    bool silent() const REQUIRES(mu_);
    // The database is silent or the budget spent: close, wake the waiters,
    // break off what is in use, to be hung up on at hang_up_at_; gives the
    // idle connections, to be closed outside the lock, and how many calls
    // were hung up on at once.
    struct Cut {
        std::deque<Idle> closing;
        std::size_t unknown = 0;
    };
    Cut cut(bool silent) REQUIRES(mu_);
    // The look ends: nothing needs it any more.
    void end_look() REQUIRES(mu_);
    // Hang up on every connection in use; how many were still waiting for
    // an answer.
    std::size_t hang_up() REQUIRES(mu_);
    PooledConnection handed_out(std::unique_ptr<Connection> conn, std::chrono::steady_clock::time_point created,
                                std::chrono::steady_clock::time_point start);

    friend class PooledConnection;

    const PoolOptions options_;
    const Opener opener_;

    // Set by stop_waiting(), the grace first (whoever finds a cut-off finds
    // its grace), and read by the maintenance thread; each is its type's
    // greatest value until then.
    std::atomic<std::chrono::steady_clock::rep> grace_{std::chrono::steady_clock::duration::max().count()};
    std::atomic<std::chrono::steady_clock::rep> cut_off_{
        std::chrono::steady_clock::time_point::max().time_since_epoch().count()};
    std::atomic<std::chrono::steady_clock::rep> budget_end_{
        std::chrono::steady_clock::time_point::max().time_since_epoch().count()};
    // The pool was cut: written under mu_, read by the openings without it.
    std::atomic<bool> cut_{false};

    // mu_ is never held while a connection is opened, checked or closed; a
    // Waiter's grant is written and read under it too. The connections in
    // in_use_ are read (what they wait for) and cut short under it, so each
    // exists while it is.
    mutable util::Mutex mu_;
    std::deque<Idle> idle_ GUARDED_BY(mu_);       // never non-empty while callers wait
    std::deque<Waiter*> waiters_ GUARDED_BY(mu_); // in arrival order
    std::size_t open_ GUARDED_BY(mu_) = 0;        // connections that exist or are being opened
    bool closed_ GUARDED_BY(mu_) = false;
    // Handed out or being checked: what the cut breaks off.
    std::vector<Connection*> in_use_ GUARDED_BY(mu_);
    // When each opening under way began.
    std::multiset<std::chrono::steady_clock::time_point> openings_ GUARDED_BY(mu_);
    // After a cut: when what is in use is hung up on, and whether it was.
    std::chrono::steady_clock::time_point hang_up_at_ GUARDED_BY(mu_) = std::chrono::steady_clock::time_point::max();
    // After a cut: until when what the database finished itself carries on.
    std::chrono::steady_clock::time_point carry_on_end_ GUARDED_BY(mu_) = std::chrono::steady_clock::time_point::max();
    bool hung_up_ GUARDED_BY(mu_) = false;
    // The last answer of a connection no longer in use, or of an opening.
    std::chrono::steady_clock::time_point last_answer_ GUARDED_BY(mu_) = std::chrono::steady_clock::time_point::min();
    // The stop's look, once begun.
    std::shared_ptr<Look> look_ GUARDED_BY(mu_);
    // After the cut: connections whose request carries on, between its
    // calls, each for the thread that made them (still in in_use_, and
    // closed once carry_on_end_ has passed).
    struct Parked {
        std::unique_ptr<Connection> conn;
        std::chrono::steady_clock::time_point created;
        std::thread::id thread;
    };
    std::vector<Parked> parked_ GUARDED_BY(mu_);
    util::CondVar drained_cv_; // close(): open_ reached 0
    bool stop_maintenance_ GUARDED_BY(mu_) = false;
    util::CondVar maintenance_cv_;
    std::thread maintenance_;
};

} // namespace velmora::db
