// The presence registry under concurrent use, as the server uses it: joins,
// moves, chat phrases, leaves, kicks and evictions from several threads at
// once, while receivers live on their own "I/O threads" and read what they
// are woken for, some of them too slowly to keep up with the ring. At the
// end every receiver's list of players must equal the room's.
//
// Self-contained (only the presence module and GoogleTest) so that it can be
// built with -fsanitize=thread; under ThreadSanitizer every lock and
// hand-over it exercises is checked.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "presence/presence.hpp"

using namespace velmora::presence;
namespace util = velmora::util;

namespace {

// One thread that runs posted tasks in order, like an I/O thread.
class ThreadExecutor final : public util::Executor {
public:
    ThreadExecutor() : thread_([this] { loop(); }) {}
    ~ThreadExecutor() override {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }
    void post(std::function<void()> task) override {
        {
            std::lock_guard lock(mutex_);
            tasks_.push_back(std::move(task));
        }
        cv_.notify_all();
    }
    // Waits until nothing is queued or running.
    void wait_idle() {
        std::unique_lock lock(mutex_);
        idle_cv_.wait(lock, [&] { return tasks_.empty() && !running_; });
    }

private:
    void loop() {
        std::unique_lock lock(mutex_);
        for (;;) {
            cv_.wait(lock, [&] { return stop_ || !tasks_.empty(); });
            if (tasks_.empty()) return;
            auto task = std::move(tasks_.front());
            tasks_.pop_front();
            running_ = true;
            lock.unlock();
            task();
            task = nullptr;
            lock.lock();
            running_ = false;
            if (tasks_.empty()) idle_cv_.notify_all();
        }
    }

    std::mutex mutex_;
    std::condition_variable cv_, idle_cv_;
    std::deque<std::function<void()>> tasks_;
    bool running_ = false;
    bool stop_ = false;
    std::thread thread_;
};

// The player id a Join or Leave text is about, and whether it is a Join.
bool roster_change(const std::string& text, std::string& id, bool& join) {
    static const std::string join_prefix = R"({"type":"Join","player_id":")";
    static const std::string leave_prefix = R"({"type":"Leave","player_id":")";
    if (text.rfind(join_prefix, 0) == 0) {
        join = true;
        id = text.substr(join_prefix.size(), 36);
        return true;
    }
    if (text.rfind(leave_prefix, 0) == 0) {
        join = false;
        id = text.substr(leave_prefix.size(), 36);
        return true;
    }
    return false;
}

// A connection as the socket loop runs it: it lives on one executor, reads
// what it is woken for and keeps the client's list of players from the
// texts alone (not from the receiver's own bookkeeping).
class Client : public std::enable_shared_from_this<Client> {
public:
    enum class Pace { Keeps_up, Slow, Stalled };
    Client(Joined j, std::shared_ptr<ThreadExecutor> ex, Pace pace)
        : joined_(std::move(j)), executor_(std::move(ex)), pace_(pace), initial_pace_(pace) {
        for (const auto& s : joined_.snapshot) roster_.insert(s.player_id);
        roster_.insert(joined_.player_id);
    }

    // On the executor.
    void start(KickReceiver kick) {
        std::weak_ptr<Client> weak = weak_from_this();
        kick.on_kick(executor_, [weak] {
            if (auto self = weak.lock()) self->kicked_ = true;
        });
        joined_.receiver->attach(executor_, [weak] {
            if (auto self = weak.lock()) self->pump();
        });
        pump();
    }
    // On the executor: the end of the connection.
    void stop() {
        stopped_ = true;
        joined_.receiver.reset();
    }
    // On the executor: read whatever is left, however slow the client is.
    void catch_up() {
        pace_ = Pace::Keeps_up;
        pump();
    }

    const std::set<std::string>& roster() const { return roster_; }
    const Joined& joined() const { return joined_; }
    const std::shared_ptr<ThreadExecutor>& executor() const { return executor_; }
    Pace pace() const { return initial_pace_; }
    bool kicked() const { return kicked_; }
    bool closed() const { return closed_; }

private:
    void pump() {
        // A stalled client reads nothing until it catches up: it falls far
        // behind the ring.
        if (stopped_ || !joined_.receiver || pace_ == Pace::Stalled) return;
        std::vector<BroadcastPtr> batch;
        for (;;) {
            batch.clear();
            // A slow client takes a few messages per wake-up and comes back
            // later, so the ring runs ahead of it.
            auto p = joined_.receiver->poll(batch, pace_ == Pace::Slow ? 2 : 64);
            for (auto& m : batch) {
                std::string id;
                bool join = false;
                if (!roster_change(m->text, id, join)) continue;
                if (join) roster_.insert(id);
                else roster_.erase(id);
            }
            if (p == Receiver::Poll::Closed) closed_ = true;
            if (p != Receiver::Poll::Messages) return;
            if (pace_ == Pace::Slow) {
                auto self = shared_from_this();
                executor_->post([self] { self->pump(); });
                return;
            }
        }
    }

    Joined joined_;
    std::shared_ptr<ThreadExecutor> executor_;
    Pace pace_;
    const Pace initial_pace_;
    bool stopped_ = false;
    bool kicked_ = false;
    bool closed_ = false;
    std::set<std::string> roster_;
};

} // namespace

TEST(PresenceConcurrency, RostersAgreeAfterConcurrentJoinsMovesAndLeaves) {
    Presence presence;
    std::vector<std::shared_ptr<ThreadExecutor>> io;
    for (int i = 0; i < 4; ++i) io.push_back(std::make_shared<ThreadExecutor>());
    const std::vector<std::string> rooms = {"r1", "r2"};

    std::mutex clients_mutex;
    std::vector<std::shared_ptr<Client>> clients; // everyone ever joined

    auto driver = [&](int seed) {
        std::mt19937 rng(seed);
        std::vector<std::shared_ptr<Client>> mine;
        for (int step = 0; step < 1000; ++step) {
            int op = static_cast<int>(rng() % 10);
            if (mine.size() < 4 || op < 2) {
                const std::string& room = rooms[rng() % rooms.size()];
                const auto r = rng() % 6;
                auto pace = r == 0 ? Client::Pace::Slow : r == 1 ? Client::Pace::Stalled : Client::Pace::Keeps_up;
                // Stalled clients stay to the end (own token, never left), so
                // that they come back from far behind the ring.
                const std::string token = pace == Client::Pace::Stalled
                                              ? "s" + std::to_string(seed) + "-" + std::to_string(step)
                                              : "t" + std::to_string(seed) + "-" + std::to_string(rng() % 6);
                // As the upgrade does it: evict, join, register, start.
                presence.evict_session(token);
                auto j = presence.join_room(room, "p" + std::to_string(step), "b");
                ASSERT_TRUE(j.has_value());
                auto kick = presence.register_occupant(token, room, j->player_id,
                                                       {"d-" + token, true, "", "student", std::nullopt});
                auto ex = io[rng() % io.size()];
                auto c = std::make_shared<Client>(std::move(*j), ex, pace);
                ex->post([c, kick]() mutable { c->start(std::move(kick)); });
                if (pace != Client::Pace::Stalled) mine.push_back(c);
                std::lock_guard lock(clients_mutex);
                clients.push_back(c);
            } else if (op < 4) {
                // A connection ends: leave, release, then its thread drops it.
                auto idx = rng() % mine.size();
                auto c = mine[idx];
                mine.erase(mine.begin() + static_cast<std::ptrdiff_t>(idx));
                const auto& j = c->joined();
                presence.leave_room(j.receiver->room()->key(), j.player_id);
            } else if (op < 9) {
                auto& c = mine[rng() % mine.size()];
                auto& room = *c->joined().receiver->room();
                float v = static_cast<float>(rng() % 1000) - 500.0f;
                ASSERT_TRUE(presence
                                .apply_client_message(room, c->joined().player_id,
                                                      client::PositionUpdate{v, 0, -v, v, "halle-1"})
                                .has_value());
            } else {
                auto& c = mine[rng() % mine.size()];
                ASSERT_TRUE(
                    presence.chat_bubble(*c->joined().receiver->room(), c->joined().player_id, "wow").has_value());
            }
            if (step % 50 == 0) (void)presence.online_count();
        }
    };

    std::vector<std::thread> drivers;
    for (int i = 0; i < 4; ++i) drivers.emplace_back(driver, 1000 + i);
    for (auto& t : drivers) t.join();

    // Quiet now: every client catches up on its own thread.
    for (auto& c : clients) c->executor()->post([c] { c->catch_up(); });
    for (int round = 0; round < 3; ++round)
        for (auto& ex : io) ex->wait_idle();

    // The room as it is now: a probe's snapshot lists everyone present.
    std::map<std::string, std::set<std::string>> present;
    std::size_t total = 0;
    for (const auto& room : rooms) {
        if (!presence.find_room(room)) continue;
        auto probe = presence.join_room(room, "probe", "a");
        ASSERT_TRUE(probe.has_value());
        for (const auto& s : probe->snapshot) present[room].insert(s.player_id);
        total += probe->snapshot.size();
        presence.leave_room(room, probe->player_id);
    }
    EXPECT_EQ(presence.online_count(), total);
    // The probes' own Join and Leave reach the clients too; let them pass.
    for (int round = 0; round < 3; ++round)
        for (auto& ex : io) ex->wait_idle();

    std::size_t checked = 0, stalled = 0;
    for (auto& c : clients) {
        const auto& j = c->joined();
        if (!j.receiver) continue;
        const std::string& room = j.receiver->room()->key();
        auto it = present[room].find(j.player_id);
        if (it == present[room].end()) continue; // left, evicted or kicked
        EXPECT_FALSE(c->kicked());
        EXPECT_EQ(c->roster(), present[room]) << "client " << j.player_id << " in " << room;
        ++checked;
        if (c->pace() == Client::Pace::Stalled) ++stalled;
    }
    EXPECT_GT(checked, 0u);
    EXPECT_GT(stalled, 0u);

    // The receivers go on their own threads.
    for (auto& c : clients) c->executor()->post([c] { c->stop(); });
    for (auto& ex : io) ex->wait_idle();
}
