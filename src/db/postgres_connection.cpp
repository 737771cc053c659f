#include "db/postgres_connection.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <functional>
#include <optional>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "db/cancel_sender.hpp"
#include "db/db.hpp"
#include "db/pool.hpp"
#include "db/postgres_cancel.hpp"
#include "util/thread_safety.hpp"

namespace velmora::db {
namespace {

// libpq's type OIDs (pg_type.oid), fixed since forever.
enum : Oid {
    kBool = 16,
    kBytea = 17,
    kChar = 18,
    kName = 19,
    kInt8 = 20,
    kInt2 = 21,
    kInt4 = 23,
    kText = 25,
    kOid = 26,
    kJson = 114,
    kFloat4 = 700,
    kFloat8 = 701,
    kUnknown = 705,
    kBpchar = 1042,
    kVarchar = 1043,
    kDate = 1082,
    kTime = 1083,
    kTimestamp = 1114,
    kTimestamptz = 1184,
    kInterval = 1186,
    kNumeric = 1700,
    kUuid = 2950,
    kJsonb = 3802,
};

std::string_view type_name(Oid oid) {
    switch (oid) {
    case kBool: return "BOOL";
    case kBytea: return "BYTEA";
    case kChar: return "CHAR";
    case kName: return "NAME";
    case kInt8: return "INT8";
    case kInt2: return "INT2";
    case kInt4: return "INT4";
    case kText: return "TEXT";
    case kOid: return "OID";
    case kJson: return "JSON";
    case kFloat4: return "FLOAT4";
    case kFloat8: return "FLOAT8";
    case kUnknown: return "UNKNOWN";
    case kBpchar: return "BPCHAR";
    case kVarchar: return "VARCHAR";
    case kDate: return "DATE";
    case kTime: return "TIME";
    case kTimestamp: return "TIMESTAMP";
    case kTimestamptz: return "TIMESTAMPTZ";
    case kInterval: return "INTERVAL";
    case kNumeric: return "NUMERIC";
    case kUuid: return "UUID";
    case kJsonb: return "JSONB";
    default: return "UNSUPPORTED TYPE";
    }
}

Violation violation_of(std::string_view sqlstate) {
    if (sqlstate == "23505") return Violation::Unique;
    if (sqlstate == "23503") return Violation::ForeignKey;
    if (sqlstate == "23502") return Violation::NotNull;
    if (sqlstate == "23514") return Violation::Check;
    return Violation::None;
}

std::string trim_newlines(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
    return s;
}

DbError connection_error(PGconn* conn) {
    return DbError::driver("error communicating with database: " + trim_newlines(PQerrorMessage(conn)));
}

DbError result_error(PGconn* conn, const PGresult* res) {
    const char* primary = res ? PQresultErrorField(res, PG_DIAG_MESSAGE_PRIMARY) : nullptr;
    if (!primary) return connection_error(conn);
    const char* state = PQresultErrorField(res, PG_DIAG_SQLSTATE);
    std::string code = state ? state : "";
    return DbError::database("error returned from database: " + std::string(primary), code, violation_of(code));
}

std::optional<std::string> decode_bytea(std::string_view text) {
    if (!text.starts_with("\\x")) return std::nullopt; // the server always sends hex (bytea_output)
    text.remove_prefix(2);
    if (text.size() % 2) return std::nullopt;
    std::string out;
    out.reserve(text.size() / 2);
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    for (std::size_t i = 0; i < text.size(); i += 2) {
        int hi = nibble(text[i]), lo = nibble(text[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out += static_cast<char>(hi * 16 + lo);
    }
    return out;
}

std::optional<double> parse_float(std::string_view t) {
    if (t == "NaN") return std::nan("");
    if (t == "Infinity") return HUGE_VAL;
    if (t == "-Infinity") return -HUGE_VAL;
    double d = 0;
    auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), d);
    if (ec != std::errc() || p != t.data() + t.size()) return std::nullopt;
    return d;
}

// Every value arrives in text form; turn it into a typed cell.
[[nodiscard]] std::expected<Cell, DbError> read_cell(const PGresult* res, int row, int col) {
    Cell c;
    Oid oid = PQftype(res, col);
    c.sql_type = type_name(oid);
    if (PQgetisnull(res, row, col)) return c;
    std::string_view v(PQgetvalue(res, row, col), static_cast<std::size_t>(PQgetlength(res, row, col)));
    auto bad = [&] {
        return std::unexpected(DbError::driver("error occurred while decoding column \"" +
                                               std::string(PQfname(res, col)) + "\": malformed " +
                                               std::string(c.sql_type) + " value"));
    };
    switch (oid) {
    case kInt2:
    case kInt4:
    case kInt8: {
        c.type = Cell::Type::Integer;
        c.int_width = oid == kInt2 ? 2 : oid == kInt4 ? 4 : 8;
        auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), c.integer);
        if (ec != std::errc() || p != v.data() + v.size()) return bad();
        break;
    }
    case kFloat4:
    case kFloat8: {
        auto d = parse_float(v);
        if (!d) return bad();
        c.type = Cell::Type::Real;
        c.real = *d;
        break;
    }
    case kBool:
        c.type = Cell::Type::Bool;
        c.integer = v == "t" ? 1 : 0;
        break;
    case kText:
    case kVarchar:
    case kBpchar:
    case kName:
    case kUnknown:
        c.type = Cell::Type::Text;
        c.text.assign(v);
        break;
    case kJson:
    case kJsonb:
        c.type = Cell::Type::Json;
        c.text.assign(v);
        break;
    case kBytea: {
        auto bytes = decode_bytea(v);
        if (!bytes) return bad();
        c.type = Cell::Type::Blob;
        c.text = std::move(*bytes);
        break;
    }
    default:
        c.type = Cell::Type::Other;
        c.text.assign(v);
        break;
    }
    return c;
}

std::string render_param(const Param& p, bool& is_null) {
    is_null = false;
    struct Render {
        bool& null;
        std::string operator()(const Param::Null&) const {
            null = true;
            return {};
        }
        std::string operator()(const std::string& t) const { return t; }
        std::string operator()(std::int64_t v) const { return std::to_string(v); }
        std::string operator()(double v) const {
            if (std::isnan(v)) return "NaN";
            if (std::isinf(v)) return v > 0 ? "Infinity" : "-Infinity";
            char buf[64];
            auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
            return std::string(buf, end);
        }
        std::string operator()(bool v) const { return v ? "true" : "false"; }
        std::string operator()(const Param::Json& j) const { return j.text; }
        std::string operator()(const Param::Blob& b) const {
            static const char* hex = "0123456789abcdef";
            std::string out = "\\x";
            for (unsigned char c : b.bytes) {
                out += hex[c >> 4];
                out += hex[c & 15];
            }
            return out;
        }
    };
    return std::visit(Render{is_null}, p.value());
}

class PgResult {
public:
    explicit PgResult(PGresult* r) : r_(r) {}
    ~PgResult() { PQclear(r_); }
    PgResult(const PgResult&) = delete;
    PgResult& operator=(const PgResult&) = delete;
    PGresult* get() const { return r_; }

private:
    PGresult* r_;
};

void discard_notice(void*, const char*) {}

class PgConnection final : public Connection {
public:
    // `socket`: a duplicate of the connection's socket, the connection's
    // own; `cancel`: libpq's cancel handle for it (or null), the
    // connection's own too; `sender`: where its cancel requests go out.
    PgConnection(PGconn* conn, int socket, PGcancel* cancel, std::shared_ptr<CancelSender> sender)
        : conn_(conn), target_(std::make_shared<CancelTarget>(socket, cancel)), sender_(std::move(sender)) {}
    ~PgConnection() override {
        PQfinish(conn_);
        target_->close_socket();
    }

    Dialect dialect() const noexcept override { return Dialect::Postgres; }

    std::expected<ResultSet, DbError> do_run(std::string_view sql, const Params& params,
                                             std::size_t max_rows) override {
        Exchange exchange(*this);
        if (exchange.refused()) return std::unexpected(stopped_waiting());
        std::vector<std::string> texts(params.size());
        std::vector<const char*> values(params.size());
        for (std::size_t i = 0; i < params.size(); ++i) {
            bool is_null = false;
            texts[i] = render_param(params[i], is_null);
            values[i] = is_null ? nullptr : texts[i].c_str();
        }
        const int n = static_cast<int>(params.size());
        auto name = prepared(sql, n);
        if (!name) return std::unexpected(std::move(name.error()));
        // A cut that came while the text was prepared: the statement itself
        // is not sent.
        if (exchange.refused()) return std::unexpected(stopped_waiting());
        PgResult res(
            *name ? PQexecPrepared(conn_, (*name)->c_str(), n, values.data(), nullptr, nullptr, 0)
                  : PQexecParams(conn_, std::string(sql).c_str(), n, nullptr, values.data(), nullptr, nullptr, 0));
        auto status = res.get() ? PQresultStatus(res.get()) : PGRES_FATAL_ERROR;
        exchange.answered(res.get());
        if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK) {
            // A statement the server no longer knows (a pooler in between, a
            // DISCARD), or whose rows changed shape under a schema change, is
            // forgotten, to be prepared afresh by the next use.
            if (*name && res.get()) {
                const char* state = PQresultErrorField(res.get(), PG_DIAG_SQLSTATE);
                std::string_view code = state ? state : "";
                if (code == "26000" || code == "0A000") forget(sql);
            }
            return std::unexpected(result_error(conn_, res.get()));
        }

        ResultSet result;
        int nrows = PQntuples(res.get());
        int ncols = PQnfields(res.get());
        if (max_rows != 0) nrows = std::min(nrows, static_cast<int>(max_rows));
        if (nrows > 0) {
            auto names = std::make_shared<std::vector<std::string>>();
            for (int c = 0; c < ncols; ++c) names->emplace_back(PQfname(res.get(), c));
            std::shared_ptr<const std::vector<std::string>> columns = std::move(names);
            result.rows.reserve(static_cast<std::size_t>(nrows));
            for (int r = 0; r < nrows; ++r) {
                std::vector<Cell> cells;
                cells.reserve(static_cast<std::size_t>(ncols));
                for (int c = 0; c < ncols; ++c) {
                    auto cell = read_cell(res.get(), r, c);
                    if (!cell) return std::unexpected(std::move(cell.error()));
                    cells.push_back(std::move(*cell));
                }
                result.rows.emplace_back(Dialect::Postgres, columns, std::move(cells));
            }
        }
        const char* affected = PQcmdTuples(res.get());
        if (affected && *affected) result.rows_affected = std::strtoull(affected, nullptr, 10);
        return result;
    }

    std::expected<std::string, DbError> do_data_version() override {
        // The snapshot names the next transaction id and those still running,
        // so it changes when any transaction that wrote ends, and a commit
        // not yet visible to readers still shows as running in it. Read-only
        // transactions take no id and leave it as it is.
        auto r = do_run("SELECT pg_current_snapshot()::text", {}, 1);
        if (!r) return std::unexpected(std::move(r.error()));
        if (r->rows.empty()) return std::unexpected(DbError::driver("pg_current_snapshot() returned no row"));
        return r->rows.front().text(std::size_t{0});
    }

    std::expected<void, DbError> do_execute_batch(std::string_view script) override {
        Exchange exchange(*this);
        if (exchange.refused()) return std::unexpected(stopped_waiting());
        std::string text(script);
        PgResult res(PQexec(conn_, text.c_str()));
        auto status = res.get() ? PQresultStatus(res.get()) : PGRES_FATAL_ERROR;
        exchange.answered(res.get());
        if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK && status != PGRES_EMPTY_QUERY)
            return std::unexpected(result_error(conn_, res.get()));
        return {};
    }

    bool do_ping(clock::time_point deadline) override {
        if (PQstatus(conn_) != CONNECTION_OK) return false;
        // An empty text: nothing in the server to cancel, so the check ends
        // with the cut.
        const WaitUntil until = [this, deadline] { return was_cut_short() ? clock::time_point::min() : deadline; };
        return exec_postgres(conn_, "", until).has_value();
    }

    DbLocation location() override {
        auto text = [](const char* s) { return std::string(s ? s : ""); };
        return DbLocation{.host = text(PQhost(conn_)), .port = text(PQport(conn_)), .database = text(PQdb(conn_))};
    }

    // The statement that the cut finds waiting for the server is cancelled
    // there; what the server made of it (cancelled, or done before the
    // request came) comes back as the call's answer, unless that is not
    // awaited. Without a thread to send the request, or a handle to send it
    // with, the connection is hung up on at once, and what the server makes
    // of the statement is not known.
    bool interrupt(bool answer_awaited) noexcept override {
        const std::uint64_t call = target_->asking.load();
        // A call begun less than a pause ago has not waited on anything yet
        // (the reading back of a change just made, say): like one begun
        // after the cut, it is cancelled only if it still waits a pause
        // later, so that a request that made its change is not answered as
        // broken off for the moment its next statement takes.
        const auto since = waiting_since();
        const bool young = since && clock::now() - *since < CancelSender::kAgainAfter;
        if (call == 0 || (answer_awaited && young)) {
            // Without answers, every later call sees the cut and asks
            // nothing. With them, the request goes on while it may, and its
            // requests watch what it asks from now on. Where none can go
            // out, the call under way is hung up on and nothing more is
            // asked.
            if (!answer_awaited) {
                target_->hang_up();
            } else if (!target_->cancel || !sender_ || !sender_->post(cancel_attempt(target_, 0, true))) {
                note_cut_answer(false);
                if (call != 0) {
                    target_->hang_up();
                    return true;
                }
            }
            return false;
        }
        if (target_->cancel && sender_ && sender_->post(cancel_attempt(target_, call, answer_awaited))) return false;
        target_->hang_up();
        return true;
    }

    bool carries_on() const noexcept override { return true; }

    void do_hang_up() noexcept override { target_->hang_up(); }

    // A transaction open at the cut (between its statements, or its
    // statement cancelled) is rolled back before the connection closes: the
    // server would roll it back once it noticed the connection gone, but
    // until then it would hold its locks. A hang-up meanwhile breaks the
    // rollback off, and the closing ends the transaction then.
    void do_settle() noexcept override {
        if (target_->hung_up.load()) return;
        const auto tx = PQtransactionStatus(conn_);
        if (tx != PQTRANS_INTRANS && tx != PQTRANS_INERROR) return;
        PgResult res(PQexec(conn_, "ROLLBACK"));
    }

    bool do_reusable() override {
        if (PQstatus(conn_) != CONNECTION_OK) return false;
        auto tx = PQtransactionStatus(conn_);
        if (tx == PQTRANS_INTRANS || tx == PQTRANS_INERROR) {
            Exchange exchange(*this);
            if (exchange.refused()) return false;
            PgResult res(PQexec(conn_, "ROLLBACK"));
            tx = PQtransactionStatus(conn_);
        }
        return tx == PQTRANS_IDLE;
    }

private:
    // One call that asks the server and waits for its answer in libpq,
    // which a cut has the server cancel. It marks itself as waiting before
    // it looks at the cut, and the cut is marked before interrupt() looks
    // for a call that waits (both in sequentially consistent order): so
    // either the call sees the cut and sends nothing, or the cut sees the
    // call and cancels it.
    class Exchange {
    public:
        explicit Exchange(PgConnection& c) : c_(c) { c_.target_->asking.store(++c_.exchanges_); }
        ~Exchange() { c_.target_->asking.store(0); }
        Exchange(const Exchange&) = delete;
        Exchange& operator=(const Exchange&) = delete;
        // The connection was cut short: nothing more is to be sent.
        bool refused() const { return c_.refuses_calls(); }
        // The server's result came (null: none, the connection failed).
        // After a cut, a statement that it did not cancel was done by the
        // server, and its request goes on.
        void answered(const PGresult* res) const {
            if (!c_.was_cut_short()) return;
            const auto status = res ? PQresultStatus(res) : PGRES_FATAL_ERROR;
            const char* state = res ? PQresultErrorField(res, PG_DIAG_SQLSTATE) : nullptr;
            const bool failed = status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK && status != PGRES_EMPTY_QUERY;
            // 57014: cancelled; a failure without a state is the connection's.
            const bool done = !failed || (state && std::string_view(state) != "57014");
            c_.note_cut_answer(done && !c_.target_->hung_up.load());
        }

    private:
        PgConnection& c_;
    };

    // Statements prepared on this connection, by their text: the server
    // parses and analyses each text once per connection instead of on every
    // execution. Parameter types are left to the server (OID 0): it infers
    // each from where the placeholder stands, so a JSON text lands in a JSONB
    // column and "true" in a BOOLEAN one without casts in every text.
    struct TextHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
    };
    // The system has a few dozen distinct texts; past this many (texts made
    // up at run time) they run unprepared.
    static constexpr std::size_t kMaxPrepared = 256;

    // The name to execute `sql` under, preparing it first when needed;
    // nullptr when the text is to run unprepared.
    [[nodiscard]] std::expected<const std::string*, DbError> prepared(std::string_view sql, int params) {
        if (auto it = statements_.find(sql); it != statements_.end()) return &it->second;
        if (statements_.size() >= kMaxPrepared) return nullptr;
        std::string name = "velmora_" + std::to_string(++prepared_count_);
        std::string text(sql);
        PgResult res(PQprepare(conn_, name.c_str(), text.c_str(), params, nullptr));
        if (!res.get() || PQresultStatus(res.get()) != PGRES_COMMAND_OK)
            return std::unexpected(result_error(conn_, res.get()));
        return &statements_.emplace(std::move(text), std::move(name)).first->second;
    }

    void forget(std::string_view sql) {
        auto it = statements_.find(sql);
        if (it == statements_.end()) return;
        // Outside a failed transaction the name is freed on the server too;
        // inside one the server refuses it, and the name is left unused.
        if (PQtransactionStatus(conn_) == PQTRANS_IDLE) {
            PgResult freed(PQexec(conn_, ("DEALLOCATE " + it->second).c_str()));
        }
        statements_.erase(it);
    }

    PGconn* conn_;
    const std::shared_ptr<CancelTarget> target_;
    const std::shared_ptr<CancelSender> sender_;
    std::uint64_t exchanges_ = 0; // begun so far; on the thread that uses the connection
    std::unordered_map<std::string, std::string, TextHash, std::equal_to<>> statements_;
    std::uint64_t prepared_count_ = 0;
};

bool worth_retrying(std::string_view message) {
    return message.find("Connection refused") != std::string_view::npos ||
           message.find("the database system is starting up") != std::string_view::npos;
}

using clock = std::chrono::steady_clock;
// How often a wait looks whether a stop has brought its end forward.
constexpr auto kWaitStep = std::chrono::milliseconds(100);

enum class Waited { Ready, TimedOut, Failed };

// Wait until the connection's socket is ready to read (or write), or until
// `until` says to stop.
Waited wait_socket(PGconn* conn, bool for_read, const WaitUntil& until) {
    for (;;) {
        const int fd = PQsocket(conn);
        if (fd < 0) return Waited::Failed;
        const auto now = clock::now();
        const auto end = until();
        if (now >= end) return Waited::TimedOut;
        const auto step = std::min<clock::duration>(end - now, kWaitStep);
        // Rounded up: a wait of 0 ms would spin until the end.
        const auto ms = std::chrono::ceil<std::chrono::milliseconds>(step).count();
        pollfd p{fd, static_cast<short>(for_read ? POLLIN : POLLOUT), 0};
        const int ready = ::poll(&p, 1, static_cast<int>(ms));
        if (ready > 0) return Waited::Ready;
        if (ready < 0 && errno != EINTR) return Waited::Failed;
    }
}

constexpr std::string_view kTimeoutExpired = "timeout expired";

// libpq's message, without the line break at its end; the lines it adds
// below the first (a hint, another address tried) lose their leading tab.
// `ending` completes a message that libpq began and leaves to the caller:
// once it has picked an address, it has written "connection to server at
// …, port … failed: " and waits for what went wrong.
std::string libpq_message(PGconn* conn, std::string_view ending = {}) {
    std::string text = conn ? PQerrorMessage(conn) : "out of memory";
    text += ending;
    text = trim_newlines(std::move(text));
    for (std::size_t at = 0; (at = text.find("\n\t", at)) != std::string::npos;) text.erase(at + 1, 1);
    return text;
}

// The connect_timeout the URL asks for (seconds; libpq takes less than 2 as
// 2), or none. libpq's blocking connect keeps to it by itself, its polling
// one leaves it to the caller.
std::optional<clock::duration> url_connect_timeout(PGconn* conn) {
    PQconninfoOption* opts = PQconninfo(conn);
    if (!opts) return std::nullopt;
    std::optional<clock::duration> limit;
    for (PQconninfoOption* o = opts; o->keyword; ++o) {
        if (std::string_view(o->keyword) != "connect_timeout" || !o->val || !*o->val) continue;
        int seconds = 0;
        std::string_view v(o->val);
        auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), seconds);
        if (ec == std::errc() && end == v.data() + v.size() && seconds > 0)
            limit = std::chrono::seconds(std::max(seconds, 2));
    }
    PQconninfoFree(opts);
    return limit;
}

} // namespace

std::expected<PGconn*, std::string> connect_postgres(const std::string& url, const WaitUntil& until) {
    // Keepalive probes after 30 s of silence, every 10 s, three unanswered
    // ones end the connection; the URL's own settings come later and win.
    const char* keys[] = {"keepalives",       "keepalives_idle", "keepalives_interval",
                          "keepalives_count", "dbname",          nullptr};
    const char* values[] = {"1", "30", "10", "3", url.c_str(), nullptr};
    PGconn* conn = PQconnectStartParams(keys, values, /*expand_dbname=*/1);
    auto failed = [&](std::string message) -> std::expected<PGconn*, std::string> {
        PQfinish(conn);
        return std::unexpected(std::move(message));
    };
    if (!conn || PQstatus(conn) == CONNECTION_BAD) return failed(libpq_message(conn));
    const auto own_limit = url_connect_timeout(conn);
    const auto own_end = own_limit ? clock::now() + *own_limit : clock::time_point::max();
    const WaitUntil bounded = [&] { return std::min(own_end, until()); };
    // libpq's order: wait until the socket can be written, then as each call says.
    PostgresPollingStatusType state = PGRES_POLLING_WRITING;
    for (;;) {
        if (state == PGRES_POLLING_OK) return conn;
        if (state == PGRES_POLLING_FAILED) return failed(libpq_message(conn));
        switch (wait_socket(conn, state == PGRES_POLLING_READING, bounded)) {
        case Waited::Ready: break;
        // As libpq's own blocking connect says it.
        case Waited::TimedOut: return failed(libpq_message(conn, kTimeoutExpired));
        case Waited::Failed: return failed(libpq_message(conn));
        }
        state = PQconnectPoll(conn);
    }
}

std::expected<void, std::string> exec_postgres(PGconn* conn, const char* sql, const WaitUntil& until) {
    if (!PQsendQuery(conn, sql)) return std::unexpected(libpq_message(conn));
    std::optional<std::string> first_error;
    for (;;) {
        while (PQisBusy(conn)) {
            switch (wait_socket(conn, true, until)) {
            case Waited::Ready: break;
            case Waited::TimedOut: return std::unexpected(std::string(kTimeoutExpired));
            case Waited::Failed: return std::unexpected(libpq_message(conn));
            }
            if (!PQconsumeInput(conn)) return std::unexpected(libpq_message(conn));
        }
        PgResult res(PQgetResult(conn));
        if (!res.get()) break; // every result of the text is in
        const auto status = PQresultStatus(res.get());
        if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK && status != PGRES_EMPTY_QUERY && !first_error) {
            const char* primary = PQresultErrorField(res.get(), PG_DIAG_MESSAGE_PRIMARY);
            first_error = primary ? std::string(primary) : libpq_message(conn);
        }
    }
    if (first_error) return std::unexpected(std::move(*first_error));
    return {};
}

std::expected<void, DbError> check_postgres_url(const std::string& url) {
    char* err = nullptr;
    PQconninfoOption* opts = PQconninfoParse(url.c_str(), &err);
    if (!opts) {
        std::string text = err ? trim_newlines(err) : "out of memory";
        PQfreemem(err);
        return std::unexpected(DbError::driver("invalid PostgreSQL connection URL: " + text));
    }
    PQconninfoFree(opts);
    return {};
}

std::expected<std::unique_ptr<Connection>, DbError> open_postgres(const std::string& url, clock::time_point deadline,
                                                                  const WaitUntil& until,
                                                                  std::shared_ptr<CancelSender> sender) {
    // Why the time ran out: the stop, or the acquire time-out with what the
    // last attempt met.
    auto gave_up = [&](std::string last) {
        if (clock::now() < deadline) return stopped_waiting();
        return acquire_timed_out({std::move(last)});
    };
    auto pause = std::chrono::milliseconds(20);
    for (;;) {
        auto opened = connect_postgres(url, until);
        if (opened) {
            PGconn* conn = *opened;
            PQsetNoticeProcessor(conn, discard_notice, nullptr);
            // A duplicate of the socket, for the hang-up.
            const int socket = ::fcntl(PQsocket(conn), F_DUPFD_CLOEXEC, 0);
            if (socket < 0) {
                PQfinish(conn);
                return std::unexpected(
                    DbError::driver(std::string("error communicating with database: ") + std::strerror(errno)));
            }
            auto c = std::make_unique<PgConnection>(conn, socket, PQgetCancel(conn), sender);
            // Text in UTF-8; timestamps rendered as text in ISO form in UTC;
            // READ COMMITTED for every statement outside Db::begin too (a
            // database or role default of REPEATABLE READ or SERIALIZABLE
            // would fail concurrent updates of one row, where the rules
            // expect to wait for the other and see its commit).
            auto set = exec_postgres(conn,
                                     "SET client_encoding TO 'UTF8'; SET DateStyle TO 'ISO, MDY'; "
                                     "SET TimeZone TO 'UTC'; SET default_transaction_isolation TO 'read committed'",
                                     until);
            if (!set) {
                if (set.error() == kTimeoutExpired) return std::unexpected(gave_up(set.error()));
                return std::unexpected(DbError::driver("error communicating with database: " + set.error()));
            }
            return std::unique_ptr<Connection>(std::move(c));
        }
        std::string message = std::move(opened.error());
        if (message.ends_with(kTimeoutExpired) && clock::now() >= until())
            return std::unexpected(gave_up(std::move(message)));
        if (!worth_retrying(message))
            return std::unexpected(DbError::driver("error communicating with database: " + message));
        // The pause ends early when a stop brings the end forward.
        const auto resume = clock::now() + pause;
        while (clock::now() < std::min(resume, until()))
            std::this_thread::sleep_for(std::min<clock::duration>(std::min(resume, until()) - clock::now(), kWaitStep));
        if (clock::now() >= until()) return std::unexpected(gave_up(std::move(message)));
        pause = std::min(pause * 2, std::chrono::milliseconds(1000));
    }
}

bool start_postgres_look(std::string url, const std::shared_ptr<CancelSender>& sender, std::shared_ptr<Look> look) {
    // Often enough that a grace of a few hundred milliseconds sees several
    // answers; an empty statement costs the server next to nothing.
    static constexpr auto kLookStep = std::chrono::milliseconds(50);
    return sender->post([url = std::move(url), look = std::move(look)] {
        const WaitUntil until = [&look] {
            return look->ended.load() ? clock::time_point::min() : clock::time_point::max();
        };
        auto answered = [&look] { look->answered_at.store(clock::now().time_since_epoch().count()); };
        PGconn* conn = nullptr;
        while (!look->ended.load()) {
            if (!conn) {
                auto opened = connect_postgres(url, until);
                if (!opened) {
                    // Refused at once (the server restarting, say): asked
                    // again after a longer pause.
                    std::this_thread::sleep_for(4 * kLookStep);
                    continue;
                }
                conn = *opened;
                answered();
            } else if (exec_postgres(conn, "", until)) {
                answered();
            } else {
                PQfinish(conn);
                conn = nullptr;
            }
            std::this_thread::sleep_for(kLookStep);
        }
        PQfinish(conn);
        return false;
    });
}

} // namespace velmora::db
