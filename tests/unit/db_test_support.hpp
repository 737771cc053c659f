#pragma once
// Fresh databases for tests that touch the database.
//
// Every test gets a database of its own: on SQLite a file in a new temporary
// directory, on PostgreSQL (only when TEST_DATABASE_URL names a server) a new
// database with a random name on that server, dropped again afterwards, so
// tests can run in parallel. Typical use:
//
//     TEST(Groups, CreateAndList) {
//         velmora::db::testing::for_each_backend([](velmora::db::Db& db) {
//             ... // db is connected and fully migrated
//         });
//     }
//
// for_each_backend runs the body once per available backend with a
// SCOPED_TRACE naming it. TestDatabase gives finer control (unmigrated
// databases, the URL, reconnecting to the same database).

#include <gtest/gtest.h>

#include <cstdlib>
#include <expected>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/db.hpp"

namespace velmora::db::testing {

inline std::string random_suffix() {
    std::random_device rd;
    std::mt19937_64 gen((static_cast<std::uint64_t>(rd()) << 32) ^ rd());
    static const char* hex = "0123456789abcdef";
    std::string s;
    auto v = gen();
    for (int i = 0; i < 16; ++i, v >>= 4) s += hex[v & 15];
    return s;
}

// The server URL for PostgreSQL tests, or empty when they are off.
inline std::string postgres_admin_url() {
    const char* v = std::getenv("TEST_DATABASE_URL");
    return v ? std::string(v) : std::string();
}

// The same URL naming another database.
inline std::string with_database(const std::string& url, const std::string& name) {
    auto scheme_end = url.find("://");
    auto path = url.find('/', scheme_end == std::string::npos ? 0 : scheme_end + 3);
    auto query = url.find('?', path == std::string::npos ? 0 : path);
    std::string tail = query == std::string::npos ? "" : url.substr(query);
    std::string head =
        url.substr(0, path == std::string::npos ? (query == std::string::npos ? url.size() : query) : path);
    return head + "/" + name + tail;
}

// "sqlite" always; "postgres" too when TEST_DATABASE_URL is set.
inline std::vector<std::string> test_backends() {
    std::vector<std::string> b{"sqlite"};
    if (!postgres_admin_url().empty()) b.emplace_back("postgres");
    return b;
}

class TestDatabase {
public:
    // A new, empty database of the backend, connected; migrated unless asked
    // otherwise.
    static std::expected<TestDatabase, std::string> create(std::string_view backend, bool migrate = true,
                                                           DbOptions options = {}) {
        TestDatabase t;
        t.backend_ = std::string(backend);
        if (backend == "sqlite") {
            t.dir_ = std::filesystem::temp_directory_path() / ("velmora-db-test-" + random_suffix());
            std::error_code ec;
            std::filesystem::create_directories(t.dir_, ec);
            if (ec) return std::unexpected("cannot create " + t.dir_.string() + ": " + ec.message());
            t.url_ = "sqlite:" + (t.dir_ / "test.db").string();
        } else if (backend == "postgres") {
            t.admin_url_ = postgres_admin_url();
            if (t.admin_url_.empty()) return std::unexpected("TEST_DATABASE_URL is not set");
            t.database_ = "velmora_test_" + random_suffix();
            auto admin = connect(t.admin_url_);
            if (!admin) return std::unexpected("cannot reach the test server: " + admin.error().message());
            // The name is ours (hex digits), so it can go into the text.
            const std::string create = "CREATE DATABASE " + t.database_;
            if (auto r = admin->execute(Sql(create)); !r) return std::unexpected("create: " + r.error().message());
            t.url_ = with_database(t.admin_url_, t.database_);
        } else {
            return std::unexpected("unknown backend " + std::string(backend));
        }
        auto db = connect(t.url_, options);
        if (!db) return std::unexpected("connect " + t.url_ + ": " + db.error().message());
        t.db_ = std::make_unique<Db>(std::move(*db));
        if (migrate) {
            if (auto r = t.db_->migrate(); !r) return std::unexpected("migrate: " + r.error().message());
        }
        return t;
    }

    TestDatabase(TestDatabase&&) noexcept = default;
    TestDatabase& operator=(TestDatabase&&) noexcept = default;
    ~TestDatabase() { cleanup(); }

    Db& db() { return *db_; }
    const std::string& url() const { return url_; }
    const std::string& backend() const { return backend_; }

    // Close the handle and open a new one on the same database.
    std::expected<void, std::string> reconnect(DbOptions options = {}) {
        db_.reset();
        auto db = connect(url_, options);
        if (!db) return std::unexpected(db.error().message());
        db_ = std::make_unique<Db>(std::move(*db));
        return {};
    }

private:
    TestDatabase() = default;

    void cleanup() {
        db_.reset();
        if (!database_.empty()) {
            const std::string drop = "DROP DATABASE IF EXISTS " + database_ + " WITH (FORCE)";
            if (auto admin = connect(admin_url_)) (void)admin->execute(Sql(drop));
            database_.clear();
        }
        if (!dir_.empty()) {
            std::error_code ec;
            std::filesystem::remove_all(dir_, ec);
            dir_.clear();
        }
    }

    std::string backend_;
    std::string url_;
    std::string admin_url_;
    std::string database_;
    std::filesystem::path dir_;
    std::unique_ptr<Db> db_;
};

// Run the body once per available backend on a fresh migrated database.
template <class Body> void for_each_backend(Body&& body) {
    for (const auto& backend : test_backends()) {
        SCOPED_TRACE("backend " + backend);
        auto t = TestDatabase::create(backend);
        ASSERT_TRUE(t.has_value()) << t.error();
        body(t->db());
    }
}

} // namespace velmora::db::testing
