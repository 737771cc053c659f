// The presence registry: joins and their checks, moves, chat phrases,
// leaves, occupants and kick signals, and the rooms' broadcast channels
// (order, shared bytes, wake-ups per thread, lag and its roster repair,
// the end of a room).

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_set>
#include <vector>

#include "presence/presence.hpp"

using namespace velmora::presence;
namespace util = velmora::util;

namespace {

// A pupil of a class code: a holder that only its session's end can end.
Holder class_pupil(std::string digest) { return {std::move(digest), true, "", "student", std::nullopt}; }

// Tasks run only when the test says so, on the test's own thread.
class ManualExecutor final : public util::Executor {
public:
    void post(std::function<void()> task) override {
        std::lock_guard lock(mutex_);
        tasks_.push_back(std::move(task));
    }
    std::size_t pending() {
        std::lock_guard lock(mutex_);
        return tasks_.size();
    }
    // Runs tasks until none is left; the number run.
    std::size_t run() {
        std::size_t n = 0;
        for (;;) {
            std::vector<std::function<void()>> batch;
            {
                std::lock_guard lock(mutex_);
                batch.swap(tasks_);
            }
            if (batch.empty()) return n;
            for (auto& t : batch) t();
            n += batch.size();
        }
    }

private:
    std::mutex mutex_;
    std::vector<std::function<void()>> tasks_;
};

// Everything a receiver holds now, as texts; `closed` tells whether it ended.
struct Drained {
    std::vector<std::string> texts;
    bool closed = false;
};

Drained drain(Receiver& r) {
    Drained d;
    std::vector<BroadcastPtr> batch;
    for (;;) {
        batch.clear();
        auto p = r.poll(batch, 64);
        for (auto& m : batch) d.texts.push_back(m->text);
        if (p == Receiver::Poll::Closed) d.closed = true;
        if (p != Receiver::Poll::Messages) return d;
    }
}

std::string leave_text(const std::string& id) { return server_message_to_json(server::Leave{id}); }
std::string join_text(const server::Join& j) { return server_message_to_json(j); }

Joined must_join(Presence& p, std::string_view room, std::string_view nick, std::string_view avatar = "a") {
    auto j = p.join_room(room, nick, avatar);
    EXPECT_TRUE(j.has_value()) << (j ? "" : j.error().message());
    return std::move(*j);
}

bool kicked_now(const KickReceiver& k) { return k.kicked(); }

} // namespace

TEST(PresenceJoin, NicknameAndAvatarChecks) {
    Presence p;
    const std::string umlauts24 = [] {
        std::string s;
        for (int i = 0; i < 24; ++i) s += "ä";
        return s;
    }();
    struct Case {
        std::string nickname, avatar;
        std::optional<PresenceError::Kind> refused;
        std::string stored_nick, stored_avatar;
    };
    const std::vector<Case> cases = {
        {umlauts24, "a", std::nullopt, umlauts24, "a"},
        {umlauts24 + "ä", "a", PresenceError::Kind::InvalidNickname, "", ""},
        {" \t\u00a0 ", "a", PresenceError::Kind::InvalidNickname, "", ""},
        {"  Mia  ", " B ", std::nullopt, "Mia", "b"},
        {"Mia", "r", std::nullopt, "Mia", "r"},
        {"Mia", "s", PresenceError::Kind::InvalidAvatar, "", ""},
        {"Mia", "ab", PresenceError::Kind::InvalidAvatar, "", ""},
        {"Mia", "", PresenceError::Kind::InvalidAvatar, "", ""},
        {"Mia", "ä", PresenceError::Kind::InvalidAvatar, "", ""},
        {"", "s", PresenceError::Kind::InvalidNickname, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.nickname + "/" + c.avatar);
        auto j = p.join_room("r1", c.nickname, c.avatar);
        if (c.refused) {
            ASSERT_FALSE(j.has_value());
            EXPECT_EQ(j.error().kind(), *c.refused);
            continue;
        }
        ASSERT_TRUE(j.has_value()) << j.error().message();
        EXPECT_EQ(j->nickname, c.stored_nick);
        EXPECT_EQ(j->avatar_id, c.stored_avatar);
        EXPECT_EQ(j->player_id.size(), 36u);
        EXPECT_EQ(j->player_id[14], '4');
        // The joiner's own Join is the first thing its receiver holds.
        auto d = drain(*j->receiver);
        ASSERT_FALSE(d.texts.empty());
        EXPECT_EQ(d.texts.front(), join_text({j->player_id, c.stored_nick, c.stored_avatar, 0, 0, 0, 0, false, ""}));
    }
    EXPECT_EQ(PresenceError::invalid_nickname().message(), "invalid nickname");
    EXPECT_EQ(PresenceError::invalid_avatar().message(), "invalid avatar_id");
    EXPECT_EQ(PresenceError::room_full().message(), "room is full");
}

TEST(PresenceJoin, SnapshotCarriesCurrentStateAndTheFullRoomRefuses) {
    Presence p;
    auto first = must_join(p, "k", "Ada");
    EXPECT_TRUE(first.snapshot.empty());
    ASSERT_TRUE(p.move_player("k", first.player_id, 1.5f, 2, -3, 90, " halle-1 ").has_value());
    auto second = must_join(p, "k", "Bo", "c");
    ASSERT_EQ(second.snapshot.size(), 1u);
    const auto& s = second.snapshot[0];
    EXPECT_EQ(s.player_id, first.player_id);
    EXPECT_EQ(s.nickname, "Ada");
    EXPECT_EQ(s.x, 1.5f);
    EXPECT_EQ(s.z, -3.0f);
    EXPECT_EQ(s.rot_y, 90.0f);
    EXPECT_TRUE(s.posed);
    EXPECT_EQ(s.hall_id, "halle-1");

    Presence full;
    std::vector<Joined> members;
    for (std::size_t i = 0; i < max_players_per_room; ++i)
        members.push_back(must_join(full, "big", "p" + std::to_string(i)));
    EXPECT_EQ(full.online_count(), 500u);
    auto refused = full.join_room("big", "late", "a");
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind(), PresenceError::Kind::RoomFull);
    EXPECT_EQ(full.online_count(), 500u);
    full.leave_room("big", members[7].player_id);
    EXPECT_TRUE(full.join_room("big", "late", "a").has_value());
}

TEST(PresenceMove, BoundsAndHallIds) {
    Presence p;
    auto j = must_join(p, "k", "Ada");
    drain(*j.receiver);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        float x, y, z, rot;
        bool accepted;
    };
    const std::vector<Case> cases = {
        {512.0f, -512.0f, 0, 0, true}, {0, 0, 0, 10000.0f, true}, {512.5f, 0, 0, 0, false},
        {0, -512.5f, 0, 0, false},     {nan, 0, 0, 0, false},     {0, inf, 0, 0, false},
        {0, 0, -inf, 0, false},        {0, 0, 0, nan, false},     {0, 0, 0, inf, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.x) + "," + std::to_string(c.y) + "," + std::to_string(c.z) + "," +
                     std::to_string(c.rot));
        ASSERT_TRUE(p.move_player("k", j.player_id, c.x, c.y, c.z, c.rot, "halle-2").has_value());
        auto d = drain(*j.receiver);
        if (c.accepted) {
            ASSERT_EQ(d.texts.size(), 1u);
            EXPECT_EQ(d.texts[0],
                      server_message_to_json(server::PositionUpdate{j.player_id, c.x, c.y, c.z, c.rot, "halle-2"}));
        } else {
            EXPECT_TRUE(d.texts.empty());
        }
    }
    // An ignored update leaves the hall id alone too.
    ASSERT_TRUE(p.move_player("k", j.player_id, 1, 1, 1, 1, "halle-3").has_value());
    ASSERT_TRUE(p.move_player("k", j.player_id, nan, 1, 1, 1, "halle-4").has_value());
    auto other = must_join(p, "k", "Bo");
    ASSERT_EQ(other.snapshot.size(), 1u);
    EXPECT_EQ(other.snapshot[0].hall_id, "halle-3");

    const std::string sixty_four(64, 'a');
    const std::vector<std::pair<std::string, std::string>> halls = {
        {" halle-1 ", "halle-1"},
        {"Halle-1", ""},
        {"a--b", ""},
        {"-a", ""},
        {"a-", ""},
        {sixty_four + "a", ""},
        {"", ""},
        {sixty_four, sixty_four},
        {"ä", ""},
        {"h_1", ""},
    };
    drain(*j.receiver);
    for (const auto& [in, stored] : halls) {
        SCOPED_TRACE(in);
        ASSERT_TRUE(p.move_player("k", j.player_id, 0, 0, 0, 0, in).has_value());
        auto d = drain(*j.receiver);
        ASSERT_EQ(d.texts.size(), 1u);
        EXPECT_EQ(d.texts[0], server_message_to_json(server::PositionUpdate{j.player_id, 0, 0, 0, 0, stored}));
    }
    // No room, or a player who is not in it: nothing happens.
    EXPECT_TRUE(p.move_player("nowhere", j.player_id, 0, 0, 0, 0, "").has_value());
    EXPECT_TRUE(p.move_player("k", "00000000-0000-4000-8000-000000000000", 0, 0, 0, 0, "").has_value());
    EXPECT_TRUE(drain(*j.receiver).texts.empty());
}

TEST(PresenceChat, PhrasesAreExact) {
    Presence p;
    auto j = must_join(p, "k", "Ada");
    drain(*j.receiver);
    for (const char* ok : {"wow", "hallo", "hilfe", "tschuess", "gut_gemacht", "komme_gleich"}) {
        EXPECT_TRUE(chat_phrase_allowed(ok));
        ASSERT_TRUE(p.chat_bubble("k", j.player_id, ok).has_value());
        EXPECT_EQ(drain(*j.receiver).texts,
                  std::vector<std::string>{server_message_to_json(server::ChatBubble{j.player_id, ok})});
    }
    for (const char* bad : {"Hallo", " hallo", "hallo ", "", "tschüss"}) {
        SCOPED_TRACE(bad);
        auto r = p.chat_bubble("k", j.player_id, bad);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind(), PresenceError::Kind::UnknownPhrase);
        EXPECT_EQ(r.error().message(), std::string("unknown phrase_id: ") + bad);
    }
    // The phrase is judged before the room is looked up.
    EXPECT_FALSE(p.chat_bubble("nowhere", j.player_id, "Hallo").has_value());
    EXPECT_TRUE(p.chat_bubble("k", "00000000-0000-4000-8000-000000000000", "wow").has_value());
    EXPECT_TRUE(drain(*j.receiver).texts.empty());
    // apply_client_message takes both kinds of message.
    ASSERT_TRUE(p.apply_client_message(*j.receiver->room(), j.player_id, client::ChatBubble{"wow"}).has_value());
    ASSERT_TRUE(
        p.apply_client_message(*j.receiver->room(), j.player_id, client::PositionUpdate{1, 2, 3, 4, ""}).has_value());
    EXPECT_EQ(drain(*j.receiver).texts.size(), 2u);
    EXPECT_FALSE(p.apply_client_message("k", j.player_id, client::ChatBubble{"nope"}).has_value());
}

TEST(PresenceLeave, LeavesAndEmptyRooms) {
    Presence p;
    auto a = must_join(p, "k", "Ada");
    auto b = must_join(p, "k", "Bo");
    drain(*a.receiver);
    p.leave_room("k", "00000000-0000-4000-8000-000000000000"); // not there: nothing sent
    EXPECT_TRUE(drain(*a.receiver).texts.empty());
    p.leave_room("k", b.player_id);
    EXPECT_EQ(drain(*a.receiver).texts, std::vector<std::string>{leave_text(b.player_id)});
    p.leave_room("k", b.player_id); // twice: no second Leave
    EXPECT_TRUE(drain(*a.receiver).texts.empty());
    ASSERT_NE(p.find_room("k"), nullptr);
    p.leave_room("k", a.player_id);
    EXPECT_EQ(p.find_room("k"), nullptr);
    // The last receiver reads the last Leave, then the end.
    auto d = drain(*a.receiver);
    EXPECT_EQ(d.texts, std::vector<std::string>{leave_text(a.player_id)});
    EXPECT_TRUE(d.closed);
    // A new join of the key makes a new room.
    auto c = must_join(p, "k", "Cy");
    EXPECT_NE(c.receiver->room(), a.receiver->room());
    EXPECT_TRUE(c.snapshot.empty());

    EXPECT_EQ(p.online_count(), 1u);
}

TEST(PresenceRegistry, OnlineCount) {
    Presence p;
    EXPECT_EQ(p.online_count(), 0u);
    std::vector<Joined> joined;
    for (int i = 0; i < 3; ++i) joined.push_back(must_join(p, "three", "t" + std::to_string(i)));
    for (int i = 0; i < 4; ++i) joined.push_back(must_join(p, "four", "f" + std::to_string(i)));
    EXPECT_EQ(p.online_count(), 7u);
    p.leave_room("four", joined.back().player_id);
    EXPECT_EQ(p.online_count(), 6u);
}

TEST(PresenceOccupants, KicksReleasesAndEvictions) {
    Presence p;
    auto a = must_join(p, "k", "Ada");
    auto watcher = must_join(p, "k", "Wat");
    auto kick_a = p.register_occupant("tok", "k", a.player_id, class_pupil("d-tok"));
    EXPECT_FALSE(kicked_now(kick_a));
    drain(*watcher.receiver);

    // A second registration of the token kicks the first and its player leaves.
    auto b = must_join(p, "k", "Ada2");
    auto kick_b = p.register_occupant("tok", "k", b.player_id, class_pupil("d-tok"));
    EXPECT_TRUE(kicked_now(kick_a));
    EXPECT_FALSE(kicked_now(kick_b));
    auto seen = drain(*watcher.receiver).texts;
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1], leave_text(a.player_id));

    // Releasing with the old player id leaves the newer entry in place.
    p.release_occupant("tok", a.player_id);
    EXPECT_FALSE(kicked_now(kick_b));
    // Releasing with its own id drops the entry (which drops its signal).
    p.release_occupant("tok", b.player_id);
    EXPECT_TRUE(kicked_now(kick_b));
    p.evict_session("tok"); // nothing left to evict
    EXPECT_EQ(p.online_count(), 2u);

    // Eviction kicks and takes the player out.
    auto kick_w = p.register_occupant("tw", "k", watcher.player_id, class_pupil("d-tw"));
    drain(*b.receiver);
    p.evict_session("tw");
    EXPECT_TRUE(kicked_now(kick_w));
    EXPECT_EQ(drain(*b.receiver).texts, std::vector<std::string>{leave_text(watcher.player_id)});

    // The kick's callback runs on the connection's executor, also when it
    // is set after the signal fired.
    auto ex = std::make_shared<ManualExecutor>();
    int runs = 0;
    kick_w.on_kick(ex, [&] { ++runs; });
    auto c = must_join(p, "k", "Cy");
    auto kick_c = p.register_occupant("tc", "k", c.player_id, class_pupil("d-tc"));
    kick_c.on_kick(ex, [&] { ++runs; });
    EXPECT_EQ(runs, 0);
    p.evict_session("tc");
    EXPECT_EQ(runs, 0);
    EXPECT_EQ(ex->run(), 2u);
    EXPECT_EQ(runs, 2);
}

TEST(PresenceOccupants, TheHoldersOfConnections) {
    // What the comparison with the rows finds of each connection, also once
    // the session behind it is gone: by digest, by account, and the list of
    // those a row can end (a seat's pupil, a staff account).
    Presence p;
    auto seat = must_join(p, "k", "Seat");
    auto shared = must_join(p, "k", "Shared");
    auto home = must_join(p, "k", "Home");
    auto away = must_join(p, "other", "Away");
    auto kick_seat = p.register_occupant("t-seat", "k", seat.player_id, {"d-seat", true, "", "student", "SEAT"});
    auto kick_shared = p.register_occupant("t-shared", "k", shared.player_id, {"d-shared", true, "", "student", {}});
    auto kick_home = p.register_occupant("t-home", "k", home.player_id, {"d-home", false, "u1", "teacher", {}});
    auto kick_away = p.register_occupant("t-away", "other", away.player_id, {"d-away", false, "u1", "admin", {}});

    EXPECT_EQ(p.token_with_digest("d-seat"), "t-seat");
    EXPECT_EQ(p.token_with_digest("t-seat"), std::nullopt); // a token is no digest
    EXPECT_EQ(p.token_with_digest(""), std::nullopt);
    auto listed = [&](const std::unordered_set<std::string_view>& known) {
        std::set<std::string> tokens;
        for (const Connection& c : p.connections_to_judge(known)) tokens.insert(c.token);
        return tokens;
    };
    EXPECT_EQ(listed({}), (std::set<std::string>{"t-seat", "t-home", "t-away"}));
    // Staff connections are listed whatever their sessions.
    EXPECT_EQ(listed({"t-home", "t-shared", "t-seat"}), (std::set<std::string>{"t-home", "t-away"}));
    auto of_account = [&](std::string_view user) {
        std::set<std::tuple<std::string, std::string, std::string, std::string>> out;
        for (const Connection& c : p.connections_of_account(user))
            out.emplace(c.token, c.room_key, c.player_id, c.holder.role);
        return out;
    };
    EXPECT_EQ(of_account("u1"),
              (std::set<std::tuple<std::string, std::string, std::string, std::string>>{
                  {"t-home", "k", home.player_id, "teacher"}, {"t-away", "other", away.player_id, "admin"}}));
    EXPECT_TRUE(of_account("").empty());

    // A newer connection of the session keeps the digest; one that goes
    // takes it along.
    auto again = must_join(p, "k", "Seat2");
    auto kick_again = p.register_occupant("t-seat", "k", again.player_id, {"d-seat", true, "", "student", "SEAT"});
    EXPECT_TRUE(kicked_now(kick_seat));
    EXPECT_EQ(p.token_with_digest("d-seat"), "t-seat");
    p.release_occupant("t-seat", again.player_id);
    EXPECT_EQ(p.token_with_digest("d-seat"), std::nullopt);
    p.evict_session("t-shared");
    EXPECT_EQ(p.token_with_digest("d-shared"), std::nullopt);

    // A blocked account loses every connection, in every room.
    p.evict_account("u1");
    EXPECT_TRUE(kicked_now(kick_home));
    EXPECT_TRUE(kicked_now(kick_away));
    EXPECT_TRUE(listed({}).empty());
    EXPECT_EQ(p.token_with_digest("d-home"), std::nullopt);
}

TEST(PresenceOccupants, AJudgmentOfARoleAppliesToTheConnectionItJudged) {
    Presence p;
    auto home = must_join(p, "k", "Home");
    auto away = must_join(p, "other", "Away");
    auto kick_home = p.register_occupant("t-home", "k", home.player_id, {"d-home", false, "u1", "admin", {}});
    auto kick_away = p.register_occupant("t-away", "other", away.player_id, {"d-away", false, "u1", "admin", {}});
    auto seen = p.connections_of_account("u1");
    ASSERT_EQ(seen.size(), 2u);
    const Connection seen_home = seen[0].token == "t-home" ? seen[0] : seen[1];
    const Connection seen_away = seen[0].token == "t-away" ? seen[0] : seen[1];
    auto role_of = [&](std::string_view token) {
        for (const Connection& c : p.connections_of_account("u1"))
            if (c.token == token) return c.holder.role;
        return std::string("gone");
    };

    // Allowed: it holds its room with the new role, and a judgment of what
    // was seen before that no longer applies.
    p.judge_role(seen_home, "teacher", true);
    EXPECT_EQ(role_of("t-home"), "teacher");
    p.judge_role(seen_home, "student", false);
    EXPECT_FALSE(kicked_now(kick_home));
    EXPECT_EQ(role_of("t-home"), "teacher");

    // A newer connection of the session, admitted with the same role, is
    // not the one that was judged.
    auto again = must_join(p, "other", "Again");
    auto kick_again = p.register_occupant("t-away", "other", again.player_id, {"d-away", false, "u1", "admin", {}});
    EXPECT_TRUE(kicked_now(kick_away));
    p.judge_role(seen_away, "teacher", false);
    EXPECT_FALSE(kicked_now(kick_again));

    // Refused: it ends and its player leaves the room.
    auto now = p.connections_of_account("u1");
    for (const Connection& c : now)
        if (c.token == "t-away") p.judge_role(c, "teacher", false);
    EXPECT_TRUE(kicked_now(kick_again));
    EXPECT_EQ(role_of("t-away"), "gone");
    EXPECT_EQ(p.find_room("other"), nullptr);
    EXPECT_EQ(p.online_count(), 1u);
}

TEST(PresenceChannel, OneWakePerThreadAndOrder) {
    Presence p;
    auto thread1 = std::make_shared<ManualExecutor>();
    auto thread2 = std::make_shared<ManualExecutor>();
    auto sender = must_join(p, "k", "Send");
    std::vector<Joined> members;
    std::vector<int> woken(6, 0);
    for (int i = 0; i < 6; ++i) members.push_back(must_join(p, "k", "m" + std::to_string(i)));
    for (auto& m : members) drain(*m.receiver);
    for (int i = 0; i < 6; ++i) members[i].receiver->attach(i < 4 ? thread1 : thread2, [&woken, i] { ++woken[i]; });
    drain(*sender.receiver);

    // Two messages before either thread runs: one task per thread in all.
    ASSERT_TRUE(p.chat_bubble("k", sender.player_id, "wow").has_value());
    ASSERT_TRUE(p.chat_bubble("k", sender.player_id, "hallo").has_value());
    EXPECT_EQ(thread1->pending(), 1u);
    EXPECT_EQ(thread2->pending(), 1u);
    thread1->run();
    thread2->run();
    for (int i = 0; i < 6; ++i) EXPECT_EQ(woken[i], 1) << i;
    // Every receiver reads both, in order; the bytes are the same objects.
    std::vector<BroadcastPtr> first, second;
    ASSERT_EQ(members[0].receiver->poll(first, 64), Receiver::Poll::Messages);
    ASSERT_EQ(members[5].receiver->poll(second, 64), Receiver::Poll::Messages);
    ASSERT_EQ(first.size(), 2u);
    EXPECT_EQ(first[0], second[0]);
    EXPECT_EQ(first[1]->text, server_message_to_json(server::ChatBubble{sender.player_id, "hallo"}));

    // A receiver that has read everything is not called; a detached one never.
    for (int i = 1; i < 5; ++i) drain(*members[i].receiver);
    members[1].receiver->detach();
    ASSERT_TRUE(p.chat_bubble("k", sender.player_id, "wow").has_value());
    thread1->run();
    thread2->run();
    EXPECT_EQ(woken, (std::vector<int>{2, 1, 2, 2, 2, 2}));
}

TEST(PresenceChannel, LaggingReceiverGetsItsRosterBack) {
    Presence p;
    auto slow = must_join(p, "k", "Slow");
    auto stays = must_join(p, "k", "Stays");
    auto goes = must_join(p, "k", "Goes");
    drain(*slow.receiver);
    // The slow receiver misses a join, a leave and far more than 256 moves.
    auto comes = must_join(p, "k", "Comes", "d");
    p.leave_room("k", goes.player_id);
    for (int i = 0; i < 300; ++i) ASSERT_TRUE(p.move_player("k", stays.player_id, i, 0, 0, 0, "").has_value());
    ASSERT_TRUE(p.move_player("k", comes.player_id, 7, 8, 9, 1, "halle").has_value());
    for (int i = 0; i < 300; ++i) ASSERT_TRUE(p.chat_bubble("k", stays.player_id, "wow").has_value());

    auto d = drain(*slow.receiver);
    ASSERT_EQ(d.texts.size(), 2u);
    EXPECT_EQ(d.texts[0], join_text({comes.player_id, "Comes", "d", 7, 8, 9, 1, true, "halle"}));
    EXPECT_EQ(d.texts[1], leave_text(goes.player_id));
    // From then on it follows the room again.
    p.leave_room("k", comes.player_id);
    EXPECT_EQ(drain(*slow.receiver).texts, std::vector<std::string>{leave_text(comes.player_id)});
    EXPECT_EQ(slow.receiver->roster().size(), 2u);
}

TEST(PresenceRoster, ChangesLeaveEarlierSetsAsTheyWere) {
    // Keys in few buckets and in many, each set kept next to a plain model.
    std::mt19937 rng(7);
    auto key = [&](unsigned first) {
        PlayerKey k{};
        for (auto& b : k) b = static_cast<std::uint8_t>(rng());
        k[0] = static_cast<std::uint8_t>(first);
        return k;
    };
    std::vector<PlayerKey> keys;
    for (unsigned i = 0; i < 40; ++i) keys.push_back(key(i % 3 == 0 ? 16 : i)); // bucket 0 crowded
    std::vector<std::pair<Roster, std::set<PlayerKey>>> versions{{Roster{}, {}}};
    for (int step = 0; step < 400; ++step) {
        const PlayerKey& k = keys[rng() % keys.size()];
        auto [roster, model] = versions.back();
        if (rng() % 3 == 0) {
            roster = roster.without(k);
            model.erase(k);
        } else {
            roster = roster.with(k);
            model.insert(k);
        }
        versions.emplace_back(roster, model);
    }
    for (const auto& [roster, model] : versions) {
        ASSERT_EQ(roster.size(), model.size());
        std::set<PlayerKey> listed;
        roster.for_each([&](const PlayerKey& k) { EXPECT_TRUE(listed.insert(k).second); });
        ASSERT_EQ(listed, model);
        for (const auto& k : keys) EXPECT_EQ(roster.contains(k), model.contains(k));
    }
}

TEST(PresenceChannel, ReceiverOfAClosedRoomEnds) {
    Presence p;
    auto a = must_join(p, "k", "Ada");
    auto ex = std::make_shared<ManualExecutor>();
    int woken = 0;
    a.receiver->attach(ex, [&] { ++woken; });
    drain(*a.receiver);
    // An evicted player is out of the room; the room goes with it.
    auto kick = p.register_occupant("t", "k", a.player_id, class_pupil("d-t"));
    p.evict_session("t");
    EXPECT_EQ(p.find_room("k"), nullptr);
    ex->run();
    EXPECT_GE(woken, 1);
    auto d = drain(*a.receiver);
    EXPECT_EQ(d.texts, std::vector<std::string>{leave_text(a.player_id)});
    EXPECT_TRUE(d.closed);
}
