#include "db/pool.hpp"

#include <algorithm>
#include <vector>

#include "log/log.hpp"
#include "util/atomic_lower.hpp"

namespace velmora::db {
namespace {

using util::lower;

using clock = std::chrono::steady_clock;

// How often, past the cut-off, the pool looks whether the database answers.
constexpr auto kJudgeStep = std::chrono::milliseconds(50);

DbError pool_closed() { return DbError::driver("attempted to acquire a connection on a closed pool"); }

// Calls that a hang-up ended before their answer came.
void warn_unknown(std::size_t calls) {
    log::warn("velmora::db::pool",
              "the database did not end the work broken off in time: what it makes of it is not known",
              {{"under_way", static_cast<unsigned long long>(calls)}});
}

} // namespace

DbError acquire_timed_out(std::vector<std::string> causes) {
    return DbError::driver("pool timed out while waiting for an open connection", std::move(causes));
}

DbError stopped_waiting() { return DbError::driver("gave up waiting for the database: the server is stopping"); }

PooledConnection& PooledConnection::operator=(PooledConnection&& other) noexcept {
    if (this != &other) {
        give_back();
        pool_ = std::move(other.pool_);
        conn_ = std::move(other.conn_);
        created_ = other.created_;
    }
    return *this;
}

PooledConnection::~PooledConnection() { give_back(); }

void PooledConnection::give_back() {
    if (pool_ && conn_) pool_->release(std::move(conn_), created_);
    pool_.reset();
    conn_.reset();
}

Pool::Pool(PoolOptions options, Opener opener) : options_(options), opener_(std::move(opener)) {}

std::expected<std::shared_ptr<Pool>, DbError> Pool::open(PoolOptions options, Opener opener) {
    if (options.max_connections == 0) options.max_connections = 1;
    std::shared_ptr<Pool> pool(new Pool(options, std::move(opener)));
    // No stop can come before the pool exists.
    const auto deadline = clock::now() + options.acquire_timeout;
    auto first = pool->opener_(deadline, [deadline] { return deadline; });
    if (!first) return std::unexpected(std::move(first.error()));
    auto now = clock::now();
    {
        util::MutexLock lk(pool->mu_);
        pool->open_ = 1;
        pool->idle_.push_back(Idle{std::move(*first), now, now});
    }
    auto maintenance = util::start_thread(options.start_thread, [p = pool.get()] { p->maintain(); });
    if (!maintenance)
        return std::unexpected(DbError::driver("cannot start the pool's maintenance thread: " + maintenance.error()));
    pool->maintenance_ = std::move(*maintenance);
    if (pool->options_.opened) pool->options_.opened(1);
    return pool;
}

Pool::~Pool() {
    {
        util::MutexLock lk(mu_);
        closed_ = true;
        stop_maintenance_ = true;
        end_look();
    }
    maintenance_cv_.notify_all();
    if (maintenance_.joinable()) maintenance_.join();
}

bool Pool::expired(clock::time_point created, clock::time_point now) const {
    return !options_.keep_connections && now - created >= options_.max_lifetime;
}

void Pool::offer_slot() {
    if (closed_ || waiters_.empty() || open_ >= options_.max_connections) return;
    Waiter* w = waiters_.front();
    waiters_.pop_front();
    ++open_;
    w->may_open = true;
    // Signalled under the lock: once it sees its grant, the waiter may return
    // and its Waiter (on its stack) is gone.
    w->cv.notify_one();
}

DbError Pool::refusal() const {
    if (cut_) return stopped_waiting();
    return closed_ ? pool_closed() : acquire_timed_out();
}

void Pool::forget_one() {
    util::MutexLock lk(mu_);
    --open_;
    offer_slot();
    if (closed_ && open_ == 0) drained_cv_.notify_all();
}

PooledConnection Pool::handed_out(std::unique_ptr<Connection> conn, clock::time_point created,
                                  clock::time_point start) {
    auto waited = clock::now() - start;
    if (waited > options_.slow_acquire)
        log::warn("velmora::db::pool", "acquired connection, but time to acquire exceeded slow threshold",
                  {{"elapsed_ms",
                    static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(waited).count())}});
    return PooledConnection(shared_from_this(), std::move(conn), created);
}

std::expected<PooledConnection, DbError> Pool::acquire() {
    const auto start = clock::now();
    const auto deadline = start + options_.acquire_timeout;
    std::optional<Idle> item;
    {
        util::MutexLock lk(mu_);
        if (closed_) {
            // After the cut, only the next call of a request that carries
            // on, with the connection it had.
            const auto mine = std::find_if(parked_.begin(), parked_.end(), [](const Parked& p) {
                return p.thread == std::this_thread::get_id() && !p.conn->refuses_calls();
            });
            if (mine == parked_.end()) return std::unexpected(refusal());
            auto conn = std::move(mine->conn);
            const auto created = mine->created;
            parked_.erase(mine);
            lk.unlock();
            return handed_out(std::move(conn), created, start);
        }
        if (waiters_.empty() && !idle_.empty()) {
            // Most recently used first, so surplus connections stay idle
            // long enough to be closed.
            item = std::move(idle_.back());
            idle_.pop_back();
            in_use_.push_back(item->conn.get());
        } else if (waiters_.empty() && open_ < options_.max_connections) {
            ++open_;
        } else {
            // First come, first served: wait to be handed a connection or a
            // slot by release(), forget_one() or the maintenance thread.
            Waiter me;
            waiters_.push_back(&me);
            while (!closed_ && !me.handed && !me.may_open)
                if (!me.cv.wait_until(mu_, deadline)) break;
            if (me.handed) {
                item = std::move(me.handed); // in in_use_ since release()
            } else if (!me.may_open) {
                std::erase(waiters_, &me);
                return std::unexpected(refusal());
            }
        }
    }

    if (item) {
        const auto now = clock::now();
        const bool fresh = now - item->since < options_.check_after_idle;
        if (!expired(item->created, now) && (fresh || item->conn->ping(deadline)))
            return handed_out(std::move(item->conn), item->created, start);
        // Broken, too old or silent: close it and open a fresh one in its slot.
        {
            util::MutexLock lk(mu_);
            std::erase(in_use_, item->conn.get());
        }
        item->conn.reset();
    }
    std::multiset<clock::time_point>::iterator opening;
    {
        util::MutexLock lk(mu_);
        opening = openings_.insert(clock::now());
    }
    auto opened = opener_(deadline, [this, deadline] { return opening_ends(deadline); });
    bool registered = false;
    std::size_t open = 0;
    {
        util::MutexLock lk(mu_);
        openings_.erase(opening);
        // Opened just as the cut came, it would be a connection that the
        // stop cannot break off.
        if (opened && !cut_) {
            in_use_.push_back(opened->get());
            last_answer_ = std::max(last_answer_, clock::now());
            registered = true;
            open = open_;
        }
    }
    if (!opened) {
        forget_one();
        return std::unexpected(std::move(opened.error()));
    }
    if (!registered) {
        opened->reset();
        forget_one();
        return std::unexpected(stopped_waiting());
    }
    if (options_.opened) options_.opened(open);
    return handed_out(std::move(*opened), clock::now(), start);
}

void Pool::release(std::unique_ptr<Connection> conn, clock::time_point created) {
    // A connection whose request carries on after the cut (the database
    // finished its statement itself) waits for that request's next call,
    // which comes from this thread: it would find the pool closed.
    if (conn->was_cut_short() && !conn->refuses_calls()) {
        util::MutexLock lk(mu_);
        if (!hung_up_) {
            parked_.push_back(Parked{std::move(conn), created, std::this_thread::get_id()});
            return;
        }
    }
    // reusable() and settle() may talk to the server (a rollback); keep them
    // outside the lock. The connection stays in in_use_ meanwhile, so a cut
    // breaks off a rollback that waits on a server that does not answer. One
    // cut short is not used again: its answers would no longer count.
    bool keep = !conn->was_cut_short() && conn->reusable() && !expired(created, clock::now());
    if (conn->was_cut_short()) conn->settle();
    util::MutexLock lk(mu_);
    last_answer_ = std::max(last_answer_, conn->answered_at());
    if (keep && !closed_) {
        auto now = clock::now();
        if (!waiters_.empty()) {
            // Straight to the longest waiting caller, and only that one
            // wakes; it stays in use.
            Waiter* w = waiters_.front();
            waiters_.pop_front();
            w->handed = Idle{std::move(conn), created, now};
            w->cv.notify_one();
            return;
        }
        std::erase(in_use_, conn.get());
        idle_.push_back(Idle{std::move(conn), created, now, std::this_thread::get_id()});
        return;
    }
    std::erase(in_use_, conn.get());
    --open_;
    offer_slot();
    if (closed_ && open_ == 0) drained_cv_.notify_all();
    lk.unlock();
    conn.reset();
}

void Pool::close() {
    std::deque<Idle> closing;
    {
        util::MutexLock lk(mu_);
        closed_ = true;
        closing.swap(idle_);
        open_ -= closing.size();
        // Every waiter sees closed_ and leaves the queue itself.
        for (Waiter* w : waiters_) w->cv.notify_one();
    }
    closing.clear();
    {
        // The maintenance thread still makes the cut, should it come while
        // the connections in use are waited for.
        util::MutexLock lk(mu_);
        while (open_ != 0) drained_cv_.wait(mu_);
        stop_maintenance_ = true;
        end_look();
    }
    maintenance_cv_.notify_all();
    if (maintenance_.joinable() && maintenance_.get_id() != std::this_thread::get_id()) maintenance_.join();
}

void Pool::stop_waiting(std::chrono::milliseconds grace, std::chrono::milliseconds budget) {
    // The grace before the cut-off: whoever reads the cut-off finds the
    // grace that goes with it.
    const auto now = clock::now();
    lower(grace_, std::chrono::duration_cast<clock::duration>(grace).count());
    lower(cut_off_, (now + grace).time_since_epoch().count());
    lower(budget_end_, (now + budget).time_since_epoch().count());
    std::shared_ptr<Look> look;
    {
        // The maintenance thread sleeps until its next sweep: it is to wake
        // at the cut-off instead. Notified under the lock, so it cannot miss
        // it between reading the cut-off and going to sleep.
        util::MutexLock lk(mu_);
        maintenance_cv_.notify_all();
        if (look_ || cut_ || stop_maintenance_ || !options_.start_look) return;
        look = look_ = std::make_shared<Look>();
    }
    // Started outside the lock: the engine hands it to a thread of its own.
    // Without it, the pool's own calls are all it judges by.
    (void)options_.start_look(std::move(look));
}

void Pool::end_look() {
    if (look_) look_->ended.store(true);
}

clock::time_point Pool::opening_ends(clock::time_point deadline) const {
    // An opening is one more call that waits on the database: it gives up
    // early only with the cut.
    return cut_.load() ? clock::time_point::min() : deadline;
}

bool Pool::silent() const {
    const auto silent_since = clock::now() - clock::duration(grace_.load());
    // The last answer, and the wait on the database that began first.
    auto last = last_answer_;
    if (look_) last = std::max(last, clock::time_point(clock::duration(look_->answered_at.load())));
    auto oldest = openings_.empty() ? clock::time_point::max() : *openings_.begin();
    for (Connection* c : in_use_) {
        last = std::max(last, c->answered_at());
        if (auto since = c->waiting_since()) oldest = std::min(oldest, *since);
    }
    return oldest <= silent_since && last <= silent_since;
}

Pool::Cut Pool::cut(bool silent) {
    cut_ = true;
    closed_ = true;
    end_look();
    for (Waiter* w : waiters_) w->cv.notify_one();
    const auto now = clock::now();
    const auto grace = clock::duration(grace_.load());
    // What the database finished itself as the cut came goes on for a
    // quarter of a grace: time for the request's last calls (reading back
    // what it changed), and for their answers to come before the hang-up.
    Cut made;
    carry_on_end_ = now + grace / 4;
    for (Connection* c : in_use_)
        if (c->cut_short(!silent, carry_on_end_)) ++made.unknown;
    hang_up_at_ = now + grace / 2;
    // A request that takes a connection for each call may be between two
    // of them, its connection given back moments ago: what it changed
    // stands, so its next call, from the same thread, gets that connection
    // back while the request may go on, as if it had held it throughout.
    for (Idle& i : idle_) {
        if (!silent && i.by != std::thread::id{} && now - i.since <= grace / 4) {
            (void)i.conn->cut_short(true, carry_on_end_);
            if (!i.conn->refuses_calls()) {
                in_use_.push_back(i.conn.get());
                parked_.push_back(Parked{std::move(i.conn), i.created, i.by});
                continue;
            }
        }
        made.closing.push_back(std::move(i));
    }
    idle_.clear();
    open_ -= made.closing.size();
    if (open_ == 0) drained_cv_.notify_all();
    return made;
}

std::size_t Pool::hang_up() {
    hung_up_ = true;
    std::size_t waiting = 0;
    for (Connection* c : in_use_) {
        if (c->waiting_since()) ++waiting;
        c->hang_up();
    }
    return waiting;
}

void Pool::maintain() {
    auto interval = std::min(options_.idle_timeout, options_.max_lifetime) / 2;
    interval = std::clamp<std::chrono::milliseconds>(interval, std::chrono::milliseconds(5), std::chrono::seconds(30));
    util::MutexLock lk(mu_);
    auto next_sweep = clock::now() + interval;
    auto judged = clock::time_point::min();
    while (!stop_maintenance_) {
        // From the cut-off on, the pool is judged every step until it is
        // cut; at the budget's end it is cut whatever it does.
        const auto cut_off = clock::time_point(clock::duration(cut_off_.load()));
        const auto budget_end = clock::time_point(clock::duration(budget_end_.load()));
        const auto judge_at =
            cut_ ? clock::time_point::max() : std::min(budget_end, std::max(cut_off, judged + kJudgeStep));
        const auto hang_up_at = hung_up_ ? clock::time_point::max() : hang_up_at_;
        const auto carry_on_end = parked_.empty() ? clock::time_point::max() : carry_on_end_;
        const auto now = clock::now();
        const auto wake = std::min({next_sweep, judge_at, hang_up_at, carry_on_end});
        if (now < wake) {
            // Woken early by stop_waiting() (the cut-off moved), close() and
            // the destructor.
            (void)maintenance_cv_.wait_until(mu_, wake);
            continue;
        }
        if (now >= carry_on_end) {
            // Whatever carried on has had its time, and its connection,
            // between two calls, is closed (its transaction, if any, rolled
            // back), so that the pool's close does not wait for the hang-up.
            std::vector<Parked> ended;
            ended.swap(parked_);
            for (const Parked& p : ended) std::erase(in_use_, p.conn.get());
            lk.unlock();
            for (Parked& p : ended) {
                p.conn->settle();
                p.conn.reset();
            }
            lk.lock();
            open_ -= ended.size();
            if (open_ == 0) drained_cv_.notify_all();
        }
        if (now >= hang_up_at) {
            if (const std::size_t unanswered = hang_up(); unanswered != 0) {
                lk.unlock();
                warn_unknown(unanswered);
                lk.lock();
            }
        }
        if (now >= judge_at) {
            judged = now;
            const bool spent = now >= budget_end;
            const bool silent_now = silent();
            if (spent || silent_now) {
                const std::size_t under_way = in_use_.size(), waiting = waiters_.size();
                auto made = cut(silent_now);
                lk.unlock();
                made.closing.clear(); // closing a connection may block on the network
                // Silent also when the budget is spent: that is what the
                // administrator is to look into.
                if (silent_now || under_way + waiting != 0)
                    log::warn("velmora::db::pool",
                              silent_now ? "the database does not answer: the work on it is broken off"
                                         : "the stop's budget is spent: the work on the database is broken off",
                              {{"under_way", static_cast<unsigned long long>(under_way)},
                               {"waiting", static_cast<unsigned long long>(waiting)}});
                if (made.unknown != 0) warn_unknown(made.unknown);
                lk.lock();
            }
        }
        if (now < next_sweep) continue;
        next_sweep = now + interval;
        if (options_.keep_connections) continue;
        std::vector<std::unique_ptr<Connection>> stale;
        for (auto it = idle_.begin(); it != idle_.end();) {
            if (now - it->since >= options_.idle_timeout || expired(it->created, now)) {
                stale.push_back(std::move(it->conn));
                it = idle_.erase(it);
            } else {
                ++it;
            }
        }
        if (stale.empty()) continue;
        open_ -= stale.size();
        offer_slot();
        lk.unlock();
        stale.clear(); // closing a connection may block on the network
        lk.lock();
    }
}

std::size_t Pool::size() const {
    util::MutexLock lk(mu_);
    return open_;
}

std::size_t Pool::idle() const {
    util::MutexLock lk(mu_);
    return idle_.size();
}

} // namespace velmora::db
