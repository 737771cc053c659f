#include "db/news.hpp"

#include <libpq-fe.h>
#include <poll.h>

#include <cerrno>
#include <cstring>

#include "db/postgres_connection.hpp"

namespace velmora::db {

namespace {

constexpr std::string_view session_prefix = "session ";
constexpr std::string_view account_prefix = "account ";

namespace sql {
// The channel is a parameter: pg_notify takes it as text, as NOTIFY does not.
inline constexpr Sql kAnnounce{"SELECT 1", "SELECT pg_notify($1, $2)::text AS sent"};
} // namespace sql

std::string trimmed_error(PGconn* conn) {
    std::string text = conn ? PQerrorMessage(conn) : "out of memory";
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
}

} // namespace

std::string news_payload(const News& news) {
    return std::string(news.kind == News::Kind::SessionEnded ? session_prefix : account_prefix) + news.subject;
}

std::optional<News> read_news(std::string_view payload) {
    for (auto [prefix, kind] :
         {std::pair{session_prefix, News::Kind::SessionEnded}, std::pair{account_prefix, News::Kind::AccountChanged}}) {
        if (payload.starts_with(prefix) && payload.size() > prefix.size())
            return News{kind, std::string(payload.substr(prefix.size()))};
    }
    return std::nullopt;
}

std::expected<void, DbError> announce(const Executor& db, const News& news) {
    if (!db.is_postgres()) return {};
    auto sent = db.fetch_one(sql::kAnnounce, {std::string(news_channel), news_payload(news)});
    if (!sent) return std::unexpected(std::move(sent.error()));
    return {};
}

struct NewsListener::Conn {
    PGconn* pg = nullptr;
    ~Conn() {
        if (pg) PQfinish(pg);
    }
};

NewsListener::NewsListener(std::unique_ptr<Conn> conn) : conn_(std::move(conn)) {}
NewsListener::~NewsListener() = default;

std::expected<std::unique_ptr<NewsListener>, DbError> NewsListener::open(const std::string& url, std::stop_token stop) {
    auto conn = std::make_unique<Conn>();
    // The URL as the pool reads it: without the white space around it.
    const auto first = url.find_first_not_of(" \t\r\n");
    const std::string text =
        first == std::string::npos ? std::string() : url.substr(first, url.find_last_not_of(" \t\r\n") + 1 - first);
    // A server that does not answer must not hold the thread that waits on
    // the news (and with it the shutdown): the opening and the LISTEN end
    // after 10 s, or at once when the thread is asked to stop.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    const WaitUntil until = [&] {
        return stop.stop_requested() ? std::chrono::steady_clock::time_point::min() : give_up;
    };
    auto connected = connect_postgres(text, until);
    if (!connected) return std::unexpected(DbError::driver("news listener cannot connect: " + connected.error()));
    conn->pg = *connected;
    const std::string listen = "LISTEN " + std::string(news_channel);
    if (auto listening = exec_postgres(conn->pg, listen.c_str(), until); !listening)
        return std::unexpected(DbError::driver("news listener cannot LISTEN: " + listening.error()));
    return std::unique_ptr<NewsListener>(new NewsListener(std::move(conn)));
}

std::expected<std::vector<std::string>, DbError> NewsListener::wait(std::chrono::milliseconds timeout) {
    PGconn* pg = conn_->pg;
    std::vector<std::string> payloads;
    auto drain = [&] {
        while (PGnotify* n = PQnotifies(pg)) {
            if (n->extra) payloads.emplace_back(n->extra);
            PQfreemem(n);
        }
    };
    auto lost = [&] { return std::unexpected(DbError::driver("news listener lost: " + trimmed_error(pg))); };
    drain(); // what an earlier read left buffered
    if (!payloads.empty()) return payloads;
    const int fd = PQsocket(pg);
    if (fd < 0 || PQstatus(pg) != CONNECTION_OK) return lost();
    pollfd p{fd, POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(timeout.count()));
    if (ready < 0) {
        if (errno == EINTR) return payloads;
        return std::unexpected(DbError::driver(std::string("news listener poll: ") + std::strerror(errno)));
    }
    if (ready == 0) return payloads;
    // Readable, or closed by the server: a closed connection fails here.
    if (!PQconsumeInput(pg) || PQstatus(pg) != CONNECTION_OK) return lost();
    drain();
    return payloads;
}

} // namespace velmora::db
