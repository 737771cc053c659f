#pragma once
// PostgreSQL connections through libpq (internal).
//
// Every wait on the server has a time limit: opening a connection, the
// check of an idle one and the statements that set a connection up run
// through libpq's non-blocking calls and wait on its socket until a
// deadline, which the stop's cut of the pool brings forward
// (Pool::stop_waiting). A statement of a caller waits for its answer in
// libpq itself; the cut has the server cancel it (Connection::cut_short),
// and the hang-up after it breaks the wait off (Connection::hang_up).

#include <libpq-fe.h>

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "db/connection.hpp"

namespace velmora::db {

class CancelSender;
struct Look;

// Check that the text is a connection URI libpq can read.
[[nodiscard]] std::expected<void, DbError> check_postgres_url(const std::string& url);

// Open a libpq connection with the URL, waiting no longer than `until`
// says: the connection, which the caller finishes (PQfinish), or libpq's
// message, also when the time ran out ("connection to server at … failed:
// timeout expired", as its own blocking connect says it). Every connection
// of ours, pooled or the news listener's, is opened here and gets the same
// TCP keepalives, so one whose server or network went away without a word
// is noticed within about a minute; what the URL says itself wins.
[[nodiscard]] std::expected<PGconn*, std::string> connect_postgres(const std::string& url, const WaitUntil& until);

// Run statements that return no rows (SET, LISTEN) on an open connection,
// waiting no longer than `until` says: libpq's message, or "timeout
// expired", on failure, after which the connection is not to be used.
[[nodiscard]] std::expected<void, std::string> exec_postgres(PGconn* conn, const char* sql, const WaitUntil& until);

// Open one pooled connection. Everything the URL leaves open comes from the
// standard PG* environment variables and the password file, TLS included
// (sslmode from the URL or PGSSLMODE, libpq's "prefer" otherwise). Every
// transaction runs at READ COMMITTED whatever the database's or the role's
// default, like those Db::begin opens. While the server refuses connections
// or is still starting up, retry with a growing pause until `until` says,
// then fail with the pool's time-out error at the deadline (or with its
// stop error before it), libpq's message of the last attempt as the cause;
// any other failure (a refused password, a database that does not exist) is
// final and fails at once with libpq's message. A stop's cut sends its
// cancel requests through `sender` (none: it hangs up on the connection at
// once).
[[nodiscard]] std::expected<std::unique_ptr<Connection>, DbError> open_postgres(
    const std::string& url, std::chrono::steady_clock::time_point deadline, const WaitUntil& until,
    std::shared_ptr<CancelSender> sender);

// The stop's look at the database of the URL (see Look in pool.hpp), on a
// thread of `sender`'s reserve: a connection of its own, opened then, on
// which an empty statement is asked every 50 ms until the look ends; a
// connection that fails is opened again. Every wait ends with the look.
// False when the sender has no thread for it.
[[nodiscard]] bool start_postgres_look(std::string url, const std::shared_ptr<CancelSender>& sender,
                                       std::shared_ptr<Look> look);

} // namespace velmora::db
