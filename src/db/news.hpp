#pragma once
// News between servers sharing one database: what ended or narrowed a
// session on the server that made a change, told to every other server so
// each ends the same sessions and room sockets it holds. On PostgreSQL it
// travels as a NOTIFY on one channel of ours, sent in the transaction of
// the change where there is one (so it is delivered only when the change
// commits) and read by every server on one connection of its own that
// LISTENs. SQLite has no such channel: there the servers compare their
// sessions with the rows when the data version changes, which PostgreSQL
// servers do as well for what a lost connection missed.

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "db/db.hpp"
#include "db/error.hpp"

namespace velmora::db {

inline constexpr std::string_view news_channel = "velmora_session_news";

// One piece of news. A session is named by the digest of its token, never
// by the token itself: every LISTENer on the database may read the payload.
struct News {
    enum class Kind { SessionEnded, AccountChanged };
    Kind kind = Kind::SessionEnded;
    std::string subject; // the token's digest, or the account's user id

    friend bool operator==(const News&, const News&) = default;
};

// "session <digest>" or "account <user id>".
std::string news_payload(const News& news);
// The news a payload carries; nothing for a payload of another form.
std::optional<News> read_news(std::string_view payload);

// Sends the news on PostgreSQL (inside the executor's transaction, if it is
// one: delivered when it commits); nothing on SQLite.
[[nodiscard]] std::expected<void, DbError> announce(const Executor& db, const News& news);

// The dedicated connection that LISTENs on the channel (PostgreSQL only).
// One thread waits on it at a time.
class NewsListener {
public:
    // Connects with the URL and LISTENs; fails when the server cannot be
    // reached or refuses, does not answer within 10 s, or when `stop` is
    // requested meanwhile.
    [[nodiscard]] static std::expected<std::unique_ptr<NewsListener>, DbError> open(const std::string& url,
                                                                                    std::stop_token stop = {});
    ~NewsListener();
    NewsListener(const NewsListener&) = delete;
    NewsListener& operator=(const NewsListener&) = delete;

    // The payloads received, waiting up to `timeout` for the first when none
    // is buffered (an empty list when none came). An error means the
    // connection is lost: open a new listener and catch up.
    [[nodiscard]] std::expected<std::vector<std::string>, DbError> wait(std::chrono::milliseconds timeout);

private:
    struct Conn;
    explicit NewsListener(std::unique_ptr<Conn> conn);
    std::unique_ptr<Conn> conn_;
};

} // namespace velmora::db
