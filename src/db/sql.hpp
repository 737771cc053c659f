#pragma once
// Statement texts and bound parameters.
//
// Every statement exists once per dialect: SQLite numbers its parameters
// "?1", "?2", ... and PostgreSQL "$1", "$2", ...; the same value has the same
// number in both texts. A statement without placeholders or dialect syntax is
// written once and serves both:
//
//     inline constexpr db::Sql kFindHall{
//         "SELECT slug FROM halls WHERE slug = ?1",
//         "SELECT slug FROM halls WHERE slug = $1"};
//     inline constexpr db::Sql kCountHalls{"SELECT COUNT(*) FROM halls"};
//
// Values reach a statement only as parameters, one per number, in ascending
// order: db.execute(kFindHall, {slug}).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace velmora::db {

enum class Dialect { Sqlite, Postgres };

struct Sql {
    std::string_view sqlite;
    std::string_view postgres;

    constexpr explicit Sql(std::string_view both) : sqlite(both), postgres(both) {}
    constexpr explicit Sql(const char* both) : Sql(std::string_view(both)) {}
    // The texts are not copied: a temporary string would dangle.
    explicit Sql(std::string&&) = delete;
    constexpr Sql(std::string_view sqlite_text, std::string_view postgres_text)
        : sqlite(sqlite_text), postgres(postgres_text) {}

    constexpr std::string_view text(Dialect d) const { return d == Dialect::Sqlite ? sqlite : postgres; }
};

// One bound value. Texts, integers, floating point numbers and booleans bind
// in their natural form (SQLite stores a boolean as 1 or 0, PostgreSQL as
// BOOLEAN); an empty optional binds NULL. Stored JSON is bound as JSON text
// (Param::json): a TEXT value on SQLite, a JSONB value on PostgreSQL.
class Param {
public:
    struct Null {};
    struct Json {
        std::string text;
    };
    struct Blob {
        std::string bytes;
    };
    using Value = std::variant<Null, std::string, std::int64_t, double, bool, Json, Blob>;

    Param() : v_(Null{}) {}
    Param(std::nullopt_t) : v_(Null{}) {}
    Param(std::string s) : v_(std::move(s)) {}
    Param(std::string_view s) : v_(std::string(s)) {}
    Param(const char* s) : v_(std::string(s)) {}
    Param(int i) : v_(static_cast<std::int64_t>(i)) {}
    Param(long i) : v_(static_cast<std::int64_t>(i)) {}
    Param(long long i) : v_(static_cast<std::int64_t>(i)) {}
    Param(unsigned i) : v_(static_cast<std::int64_t>(i)) {}
    Param(unsigned long i) : v_(static_cast<std::int64_t>(i)) {}
    Param(unsigned long long i) : v_(static_cast<std::int64_t>(i)) {}
    Param(double d) : v_(d) {}
    Param(float f) : v_(static_cast<double>(f)) {}
    Param(bool b) : v_(b) {}
    template <class T> Param(const std::optional<T>& o) : v_(Null{}) {
        if (o) *this = Param(*o);
    }
    template <class T> Param(std::optional<T>&& o) : v_(Null{}) {
        if (o) *this = Param(std::move(*o));
    }

    static Param null() { return Param(); }
    static Param json(std::string text) { return Param(Value(Json{std::move(text)})); }
    // JSON text, or NULL when absent.
    static Param optional_json(std::optional<std::string> text) { return text ? json(std::move(*text)) : null(); }
    static Param blob(std::string bytes) { return Param(Value(Blob{std::move(bytes)})); }

    const Value& value() const noexcept { return v_; }

private:
    explicit Param(Value v) : v_(std::move(v)) {}
    Value v_;
};

using Params = std::vector<Param>;

} // namespace velmora::db
