#pragma once
// Direct access to a test server's database: for arranging rows that no
// route writes and for checking what the routes wrote. Each call opens its
// own connection, so it runs beside the server's pool.

#include <filesystem>
#include <memory>
#include <string>

namespace e2e {

class Sql {
public:
    static Sql sqlite(const std::filesystem::path& file) { return Sql(false, file.string()); }
    static Sql postgres(const std::string& url) { return Sql(true, url); }

    // Runs the statements; a failure fails the calling test.
    void exec(const std::string& sql) const;
    // First column of the first row as text; "<none>" without a row, "<null>"
    // for NULL, "<error ...>" when the statement fails.
    std::string scalar(const std::string& sql) const;

    bool is_postgres() const { return pg_; }

    // A PostgreSQL transaction of the test's own on a connection of its
    // own, rolled back when it ends: for holding a lock that the server's
    // statements then wait for. Its statements fail the calling test when
    // they fail.
    class Transaction {
    public:
        ~Transaction();
        Transaction(Transaction&&) noexcept;
        Transaction& operator=(Transaction&&) = delete;
        void exec(const std::string& sql);
        void commit();

    private:
        friend class Sql;
        explicit Transaction(void* conn) : conn_(conn) {}
        void* conn_; // PGconn
    };
    Transaction begin() const;

private:
    Sql(bool pg, std::string target) : pg_(pg), target_(std::move(target)) {}
    bool pg_;
    std::string target_;
};

// Waits until the first seat codes are stored (a batch under way has begun
// storing), at most a minute.
void wait_for_seat_codes(const Sql& sql);

} // namespace e2e
