/*
 * Runs a test's own SQL against the server's database, through libpq or SQLite depending on pg_.
 * exec() and scalar() open a connection, run the statement and close it again, so nothing carries
 * over between calls. A Transaction instead keeps one connection, and with it its locks, until
 * commit() or its destructor. exec() reports failure through gtest, while scalar() puts it into
 * the returned text, which wait_for_seat_codes() polls.
 */
#include "support/database.hpp"

#include <gtest/gtest.h>

#include <libpq-fe.h>
#include <sqlite3.h>

#include <chrono>
#include <thread>

namespace e2e {

void Sql::exec(const std::string& sql) const {
    if (pg_) {
        PGconn* c = PQconnectdb(target_.c_str());
        PGresult* r = PQexec(c, sql.c_str());
        auto st = PQresultStatus(r);
        // Copied now, because the message belongs to the connection and goes with PQfinish.
        std::string err = PQerrorMessage(c);
        PQclear(r);
        PQfinish(c);
        // Comes after the cleanup, since a failed ASSERT returns at once.
        ASSERT_TRUE(st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK) << sql << ": " << err;
        return;
    }
    sqlite3* h = nullptr;
    ASSERT_EQ(sqlite3_open(target_.c_str(), &h), SQLITE_OK);
    // The server may hold a lock on the file; wait up to five seconds for it.
    sqlite3_busy_timeout(h, 5000);
    char* err = nullptr;
    int rc = sqlite3_exec(h, sql.c_str(), nullptr, nullptr, &err);
    std::string msg = err ? err : "";
    sqlite3_free(err);
    sqlite3_close(h);
    ASSERT_EQ(rc, SQLITE_OK) << sql << ": " << msg;
}

std::string Sql::scalar(const std::string& sql) const {
    if (pg_) {
        PGconn* c = PQconnectdb(target_.c_str());
        PGresult* r = PQexec(c, sql.c_str());
        // Stands as the result unless the query returns tuples.
        std::string out = "<error " + std::string(PQerrorMessage(c)) + ">";
        if (PQresultStatus(r) == PGRES_TUPLES_OK)
            out = PQntuples(r) == 0 ? "<none>" : PQgetisnull(r, 0, 0) ? "<null>" : PQgetvalue(r, 0, 0);
        PQclear(r);
        PQfinish(c);
        return out;
    }
    sqlite3* h = nullptr;
    if (sqlite3_open(target_.c_str(), &h) != SQLITE_OK) return "<error open>";
    sqlite3_busy_timeout(h, 5000);
    sqlite3_stmt* st = nullptr;
    std::string out = "<error prepare>";
    if (sqlite3_prepare_v2(h, sql.c_str(), -1, &st, nullptr) == SQLITE_OK) {
        int rc = sqlite3_step(st);
        if (rc == SQLITE_ROW)
            out = sqlite3_column_type(st, 0) == SQLITE_NULL ? "<null>"
                                                            : reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
        else out = rc == SQLITE_DONE ? "<none>" : "<error step>";
    }
    // The statement has to go first: sqlite3_close refuses while one is open. Finalizing null is
    // harmless.
    sqlite3_finalize(st);
    sqlite3_close(h);
    return out;
}

Sql::Transaction Sql::begin() const {
    EXPECT_TRUE(pg_) << "a transaction of the test's own is for PostgreSQL";
    Transaction tx(PQconnectdb(target_.c_str()));
    tx.exec("BEGIN");
    return tx;
}

// The source gives up its connection, so only one destructor closes it.
Sql::Transaction::Transaction(Transaction&& other) noexcept : conn_(other.conn_) { other.conn_ = nullptr; }

// Closing without COMMIT makes PostgreSQL roll back.
Sql::Transaction::~Transaction() {
    if (conn_) PQfinish(static_cast<PGconn*>(conn_));
}

void Sql::Transaction::exec(const std::string& sql) {
    auto* c = static_cast<PGconn*>(conn_);
    ASSERT_NE(c, nullptr) << "the transaction has ended";
    PGresult* r = PQexec(c, sql.c_str());
    auto st = PQresultStatus(r);
    PQclear(r);
    EXPECT_TRUE(st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK) << sql << ": " << PQerrorMessage(c);
}

// Clearing conn_ keeps the destructor from closing twice and makes a later exec() fail its
// assertion.
void Sql::Transaction::commit() {
    exec("COMMIT");
    PQfinish(static_cast<PGconn*>(conn_));
    conn_ = nullptr;
}

// Returns silently when the minute is up, without failing the test.
void wait_for_seat_codes(const Sql& sql) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (sql.scalar("SELECT COUNT(*) FROM invite_codes WHERE kind = 'individual'") == "0" &&
           std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

} // namespace e2e
