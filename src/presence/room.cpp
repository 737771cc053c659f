/*
 * Carries a room's messages to its receivers and tracks who is present. send_locked puts a message
 * into a ring and queues at most one wake-up per group; run_wake then calls the group's receivers
 * on their executor, and they fetch messages with poll. Each receiver has its own cursor, so a
 * sender does not wait for a slow one. A receiver that falls too far behind is brought up to date
 * from the player map.
 */
#include "presence/room.hpp"

#include <algorithm>

#include "presence/messages.hpp"

namespace velmora::presence {

bool Roster::contains(const PlayerKey& player) const {
    if (!buckets_) return false;
    const auto& bucket = (*buckets_)[bucket_of(player)];
    return bucket && std::binary_search(bucket->begin(), bucket->end(), player);
}

std::size_t Roster::size() const {
    std::size_t n = 0;
    if (buckets_)
        for (const auto& bucket : *buckets_)
            if (bucket) n += bucket->size();
    return n;
}

// Builds a new roster that shares the other buckets with this one and replaces only the player's,
// so rosters already attached to messages stay as they were. An emptied bucket becomes null, which
// contains and size treat as empty.
Roster Roster::changed(const PlayerKey& player, Bucket bucket) const {
    auto buckets = buckets_ ? std::make_shared<Buckets>(*buckets_) : std::make_shared<Buckets>();
    auto& slot = (*buckets)[bucket_of(player)];
    if (bucket.empty()) slot.reset();
    else slot = std::make_shared<const Bucket>(std::move(bucket));
    Roster r;
    r.buckets_ = std::move(buckets);
    return r;
}

Roster Roster::with(const PlayerKey& player) const {
    if (contains(player)) return *this;
    Bucket bucket;
    if (buckets_)
        if (const auto& old = (*buckets_)[bucket_of(player)]) {
            bucket.reserve(old->size() + 1);
            bucket = *old;
        }
    bucket.insert(std::lower_bound(bucket.begin(), bucket.end(), player), player);
    return changed(player, std::move(bucket));
}

Roster Roster::without(const PlayerKey& player) const {
    if (!contains(player)) return *this;
    Bucket bucket = *(*buckets_)[bucket_of(player)];
    bucket.erase(std::lower_bound(bucket.begin(), bucket.end(), player));
    return changed(player, std::move(bucket));
}

// Each task holds a shared pointer to the room, which owns the group, so both are still alive when
// the executor gets to it.
void Wakeups::post() {
    for (auto& wake : wakes_) {
        // The executor of a group never changes once the group exists.
        wake.group->executor->post([room = std::move(wake.room), group = wake.group] { room->run_wake(group); });
    }
    wakes_.clear();
}

detail::WakeGroup* Room::group_for(const std::shared_ptr<util::Executor>& executor) {
    for (auto& g : groups_)
        if (g->executor == executor) return g.get();
    groups_.push_back(std::make_unique<WakeGroup>());
    groups_.back()->executor = executor;
    return groups_.back().get();
}

void Room::send_locked(BroadcastPtr message, Wakeups& wakeups) {
    BroadcastPtr oldest;
    {
        util::MutexLock ring(ring_mutex_);
        const std::uint64_t head = head_.load(std::memory_order_relaxed);
        BroadcastPtr& slot = ring_[head % channel_capacity];
        // The displaced message is moved out so that, if this was its last reference, it is
        // destroyed after the ring lock is released.
        oldest = std::move(slot);
        slot = std::move(message);
        head_.store(head + 1, std::memory_order_release);
        for (auto& g : groups_) {
            // A group already waiting for its wake-up needs no second one: three sends before it
            // runs lead to one run_wake, which sees the newest head.
            if (g->member_count == 0 || g->wake_pending) continue;
            g->wake_pending = true;
            wakeups.wakes_.push_back({shared_from_this(), g.get()});
        }
    }
}

// Wakes receivers that are up to date as well, since closing adds no message: run_wake calls every
// attached member once closed is set.
void Room::close_locked(Wakeups& wakeups) {
    util::MutexLock ring(ring_mutex_);
    closed_.store(true, std::memory_order_release);
    for (auto& g : groups_) {
        if (g->member_count == 0 || g->wake_pending) continue;
        g->wake_pending = true;
        wakeups.wakes_.push_back({shared_from_this(), g.get()});
    }
}

void Room::run_wake(WakeGroup* group) {
    {
        // Cleared before the head is read: a message sent from now on
        // queues a new wake-up.
        util::MutexLock ring(ring_mutex_);
        group->wake_pending = false;
    }
    const std::uint64_t head = head_.load(std::memory_order_acquire);
    const bool closed = closed_.load(std::memory_order_acquire);
    ++group->iterating;
    // By index: a callback may attach or detach receivers of this group.
    for (std::size_t i = 0; i < group->members.size(); ++i) {
        Receiver* r = group->members[i];
        if (r && (r->cursor_ < head || closed)) r->ready_();
    }
    if (--group->iterating == 0 && group->holes) {
        std::erase(group->members, nullptr);
        group->holes = false;
    }
}

// The members list is changed outside the ring lock, so attach, detach and run_wake of one group
// must not overlap. member_count is changed under that lock because senders read it.
void Receiver::attach(std::shared_ptr<util::Executor> executor, std::function<void()> ready) {
    detach();
    ready_ = std::move(ready);
    {
        util::MutexLock ring(room_->ring_mutex_);
        group_ = room_->group_for(executor);
        ++group_->member_count;
    }
    group_->members.push_back(this);
}

void Receiver::detach() {
    if (!group_) return;
    auto& members = group_->members;
    if (auto it = std::find(members.begin(), members.end(), this); it != members.end()) {
        // During a pass of run_wake the slot is only nulled, so the members behind it keep their
        // indexes and none is skipped; the outermost pass removes the holes.
        if (group_->iterating) {
            *it = nullptr;
            group_->holes = true;
        } else {
            members.erase(it);
        }
    }
    {
        util::MutexLock ring(room_->ring_mutex_);
        --group_->member_count;
    }
    group_ = nullptr;
}

// max bounds one batch, not the whole call, and the messages of a resynchronisation are not
// counted against it.
Receiver::Poll Receiver::poll(std::vector<BroadcastPtr>& out, std::size_t max) {
    const std::size_t first = out.size();
    bool closed = false;
    // Again only after a resynchronisation, for what was sent since.
    for (int pass = 0; pass < 3; ++pass) {
        const std::size_t start = out.size();
        bool lagged = false;
        {
            util::MutexLock ring(room_->ring_mutex_);
            const std::uint64_t head = room_->head_.load(std::memory_order_relaxed);
            // The ring holds the last channel_capacity messages, so a receiver exactly that far
            // behind can still read them all; one further and its next message has been
            // overwritten.
            if (head - cursor_ > Room::channel_capacity) {
                lagged = true;
            } else {
                const std::uint64_t n = std::min<std::uint64_t>(head - cursor_, max);
                for (std::uint64_t i = 0; i < n; ++i)
                    out.push_back(room_->ring_[(cursor_ + i) % Room::channel_capacity]);
                cursor_ += n;
                // Closed is reported only once the cursor has reached head, so messages sent
                // before the close are delivered first.
                closed = cursor_ == head && room_->closed_.load(std::memory_order_relaxed);
            }
        }
        if (lagged) resynchronise(out);
        // The roster follows each batch at once: a second resynchronisation
        // must compare with what the client will have been told. (The
        // messages of a resynchronisation carry none; it sets the roster.)
        for (std::size_t i = start; i < out.size(); ++i)
            if (out[i]->roster) roster_ = *out[i]->roster;
        if (!lagged) break;
    }
    if (out.size() > first) return Poll::Messages;
    return closed ? Poll::Closed : Poll::Empty;
}

// Sends the difference between room and roster: with A and B known and B and C present, the client
// gets a Join for C and a Leave for A. Missed chat bubbles and the moves of players already known
// are not replayed.
void Receiver::resynchronise(std::vector<BroadcastPtr>& out) {
    std::vector<PlayerKey> present;
    util::MutexLock players(room_->players_mutex_);
    present.reserve(room_->players_.size());
    for (const auto& [key, p] : room_->players_) {
        present.push_back(key);
        if (roster_.contains(key)) continue;
        auto join = std::make_shared<Broadcast>();
        join->kind = Broadcast::Kind::Join;
        join->player = key;
        join->text = server_message_to_json(
            server::Join{player_id_text(key), p.nickname, p.avatar_id, p.x, p.y, p.z, p.rot_y, p.posed, p.hall_id});
        out.push_back(std::move(join));
    }
    std::sort(present.begin(), present.end());
    roster_.for_each([&](const PlayerKey& known) {
        if (std::binary_search(present.begin(), present.end(), known)) return;
        auto leave = std::make_shared<Broadcast>();
        leave->kind = Broadcast::Kind::Leave;
        leave->player = known;
        leave->text = server_message_to_json(server::Leave{player_id_text(known)});
        out.push_back(std::move(leave));
    });
    // Every send happens under the players lock, so the room as it stands
    // now is exactly the room after the newest message.
    cursor_ = room_->head_locked();
    roster_ = room_->roster_;
}

} // namespace velmora::presence
