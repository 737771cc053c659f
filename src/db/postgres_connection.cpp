#include "db/postgres_connection.hpp"

#include <libpq-fe.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <functional>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "db/db.hpp"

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
    explicit PgConnection(PGconn* conn) : conn_(conn) {}
    ~PgConnection() override { PQfinish(conn_); }

    Dialect dialect() const noexcept override { return Dialect::Postgres; }

    std::expected<ResultSet, DbError> run(std::string_view sql, const Params& params, std::size_t max_rows) override {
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
        PgResult res(
            *name ? PQexecPrepared(conn_, (*name)->c_str(), n, values.data(), nullptr, nullptr, 0)
                  : PQexecParams(conn_, std::string(sql).c_str(), n, nullptr, values.data(), nullptr, nullptr, 0));
        auto status = res.get() ? PQresultStatus(res.get()) : PGRES_FATAL_ERROR;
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

    std::expected<std::string, DbError> data_version() override {
        // The snapshot names the next transaction id and those still running,
        // so it changes when any transaction that wrote ends, and a commit
        // not yet visible to readers still shows as running in it. Read-only
        // transactions take no id and leave it as it is.
        auto r = run("SELECT pg_current_snapshot()::text", {}, 1);
        if (!r) return std::unexpected(std::move(r.error()));
        if (r->rows.empty()) return std::unexpected(DbError::driver("pg_current_snapshot() returned no row"));
        return r->rows.front().text(std::size_t{0});
    }

    std::expected<void, DbError> execute_batch(std::string_view script) override {
        std::string text(script);
        PgResult res(PQexec(conn_, text.c_str()));
        auto status = res.get() ? PQresultStatus(res.get()) : PGRES_FATAL_ERROR;
        if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK && status != PGRES_EMPTY_QUERY)
            return std::unexpected(result_error(conn_, res.get()));
        return {};
    }

    bool ping() override {
        if (PQstatus(conn_) != CONNECTION_OK) return false;
        PgResult res(PQexec(conn_, ""));
        return res.get() && PQresultStatus(res.get()) == PGRES_EMPTY_QUERY;
    }

    DbLocation location() override {
        auto text = [](const char* s) { return std::string(s ? s : ""); };
        return DbLocation{.host = text(PQhost(conn_)), .port = text(PQport(conn_)), .database = text(PQdb(conn_))};
    }

    bool reusable() override {
        if (PQstatus(conn_) != CONNECTION_OK) return false;
        auto tx = PQtransactionStatus(conn_);
        if (tx == PQTRANS_INTRANS || tx == PQTRANS_INERROR) {
            PgResult res(PQexec(conn_, "ROLLBACK"));
            tx = PQtransactionStatus(conn_);
        }
        return tx == PQTRANS_IDLE;
    }

private:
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
    std::unordered_map<std::string, std::string, TextHash, std::equal_to<>> statements_;
    std::uint64_t prepared_count_ = 0;
};

bool worth_retrying(std::string_view message) {
    return message.find("Connection refused") != std::string_view::npos ||
           message.find("the database system is starting up") != std::string_view::npos;
}

} // namespace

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

std::expected<std::unique_ptr<Connection>, DbError> open_postgres(const std::string& url,
                                                                  std::chrono::steady_clock::time_point deadline) {
    using clock = std::chrono::steady_clock;
    auto pause = std::chrono::milliseconds(20);
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::seconds>(deadline - clock::now()).count();
        // A host that swallows packets must not hold us past the deadline;
        // a connect_timeout in the URL itself still wins (it comes later).
        std::string timeout = std::to_string(std::max<long long>(2, left));
        const char* keys[] = {"connect_timeout", "dbname", nullptr};
        const char* values[] = {timeout.c_str(), url.c_str(), nullptr};
        PGconn* conn = PQconnectdbParams(keys, values, 1);
        if (!conn) return std::unexpected(DbError::driver("error communicating with database: out of memory"));
        if (PQstatus(conn) == CONNECTION_OK) {
            PQsetNoticeProcessor(conn, discard_notice, nullptr);
            auto c = std::make_unique<PgConnection>(conn);
            if (PQsetClientEncoding(conn, "UTF8") != 0) return std::unexpected(connection_error(conn));
            // Timestamps rendered as text come out in ISO form in UTC.
            if (auto r = c->execute_batch("SET DateStyle TO 'ISO, MDY'; SET TimeZone TO 'UTC'"); !r)
                return std::unexpected(std::move(r.error()));
            return std::unique_ptr<Connection>(std::move(c));
        }
        std::string message = trim_newlines(PQerrorMessage(conn));
        PQfinish(conn);
        if (!worth_retrying(message))
            return std::unexpected(DbError::driver("error communicating with database: " + message));
        auto now = clock::now();
        if (now >= deadline)
            return std::unexpected(DbError::driver("pool timed out while waiting for an open connection"));
        std::this_thread::sleep_for(std::min<clock::duration>(pause, deadline - now));
        pause = std::min(pause * 2, std::chrono::milliseconds(1000));
    }
}

} // namespace velmora::db
