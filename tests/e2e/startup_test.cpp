// The process as an operator meets it: start-up, failed starts and their
// reports and log lines, the database the log names, the health answer, the
// API catch-alls, a clean Ctrl-C and the command line.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include "json/reader.hpp"
#include "support/database.hpp"
#include "support/server.hpp"

extern char** environ;

using e2e::TestServer;

namespace {

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < text.size()) {
        auto nl = text.find('\n', start);
        if (nl == std::string::npos) nl = text.size();
        out.push_back(text.substr(start, nl - start));
        start = nl + 1;
    }
    return out;
}

bool has_line_with(const std::string& log, const std::string& needle) { return log.find(needle) != std::string::npos; }

int sqlite_count(const std::filesystem::path& db, const char* sql) {
    sqlite3* h = nullptr;
    if (sqlite3_open(db.c_str(), &h) != SQLITE_OK) return -1;
    sqlite3_stmt* st = nullptr;
    int n = -1;
    if (sqlite3_prepare_v2(h, sql, -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
        n = sqlite3_column_int(st, 0);
    sqlite3_finalize(st);
    sqlite3_close(h);
    return n;
}

void sqlite_exec(const std::filesystem::path& db, const char* sql) {
    sqlite3* h = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &h), SQLITE_OK);
    char* err = nullptr;
    ASSERT_EQ(sqlite3_exec(h, sql, nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
    sqlite3_close(h);
}

} // namespace

TEST(Startup, ServesHealthAndStopsCleanlyOnCtrlC) {
    TestServer server;
    auto res = server.get("/api/health");
    ASSERT_EQ(res.status, 200);
    EXPECT_EQ(res.header("content-type").value_or(""), "application/json");
    auto body = velmora::json::parse_value(res.body);
    ASSERT_TRUE(body.has_value()) << res.body;
    ASSERT_TRUE(body->is_object());
    EXPECT_EQ(body->as_object().size(), 3u) << res.body;
    EXPECT_EQ(body->find("status")->as_string(), "ok");
    EXPECT_EQ(body->find("backend")->as_string(), "sqlite");
    EXPECT_TRUE(body->find("uptime_secs")->is_unsigned());
    EXPECT_EQ(res.body.rfind("{\"status\":\"ok\",\"backend\":\"sqlite\",\"uptime_secs\":", 0), 0u);
    EXPECT_TRUE(res.header("x-request-id").has_value());

    EXPECT_EQ(server.interrupt_and_wait(), 0);
    auto log = server.stdout_text();
    auto ls = lines(log);
    ASSERT_GE(ls.size(), 3u);
    EXPECT_TRUE(has_line_with(log, "  INFO velmora::startup: database ready backend=sqlite")) << log;
    EXPECT_TRUE(
        has_line_with(log, "  INFO velmora::startup: listening addr=127.0.0.1:" + std::to_string(server.port())))
        << log;
    EXPECT_TRUE(has_line_with(ls[ls.size() - 2], "INFO velmora::startup: shutdown signal received")) << log;
    EXPECT_TRUE(has_line_with(ls.back(), "INFO velmora::startup: stopped")) << log;
    EXPECT_EQ(server.stderr_text(), "");
}

TEST(Startup, LogLinesHaveTheFixedFormatWithoutColours) {
    TestServer server;
    server.interrupt_and_wait();
    for (const auto& line : lines(server.stdout_text())) {
        // 2025-03-01T08:15:00.123456Z  INFO target: message
        ASSERT_GE(line.size(), 34u) << line;
        EXPECT_EQ(line[4], '-');
        EXPECT_EQ(line[10], 'T');
        EXPECT_EQ(line[19], '.');
        EXPECT_EQ(line[26], 'Z') << line;
        EXPECT_EQ(line[27], ' ');
        EXPECT_EQ(line.find('\x1b'), std::string::npos) << "colour code with NO_COLOR set: " << line;
    }
}

TEST(Startup, ApiCatchAllsAnswerJson) {
    TestServer server;
    auto missing = server.get("/api/does-not-exist");
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.header("content-type").value_or(""), "application/json");
    EXPECT_EQ(missing.body.rfind("{\"error\":", 0), 0u) << missing.body;

    auto wrong_method = server.post_json("/api/health", "{}");
    EXPECT_EQ(wrong_method.status, 405);
    EXPECT_EQ(wrong_method.body.rfind("{\"error\":", 0), 0u) << wrong_method.body;
}

TEST(Startup, RequestIdIsPropagated) {
    TestServer server;
    auto res = server.get("/api/health", {{"x-request-id", "abc-123"}});
    EXPECT_EQ(res.header("x-request-id").value_or(""), "abc-123");
}

TEST(Startup, SecondStartAppliesNoMigration) {
    TestServer::Env env;
    std::filesystem::path dir;
    {
        TestServer first;
        dir = first.dir();
        first.interrupt_and_wait();
        EXPECT_EQ(sqlite_count(dir / "velmora.db", "SELECT COUNT(*) FROM schema_migrations"), 14);
        TestServer second(TestServer::same_dir_env(first));
        EXPECT_EQ(second.interrupt_and_wait(), 0);
        EXPECT_EQ(sqlite_count(dir / "velmora.db", "SELECT COUNT(*) FROM schema_migrations"), 14);
    }
}

TEST(Startup, TamperedMigrationStopsTheStart) {
    TestServer first;
    first.interrupt_and_wait();
    sqlite_exec(first.dir() / "velmora.db", "UPDATE schema_migrations SET checksum = X'00' WHERE version = 3");
    auto env = TestServer::same_dir_env(first);
    TestServer second(env, /*wait_listening=*/false);
    EXPECT_EQ(second.wait_exit(), 1);
    EXPECT_EQ(second.stderr_text().rfind("Error: failed to run migrations\n", 0), 0u) << second.stderr_text();
    EXPECT_FALSE(has_line_with(second.stdout_text(), "database ready"));
}

struct FailedStart {
    const char* name;
    TestServer::Env env;
    std::string first_line;   // the report's first line
    bool logs_stopped;
};

void PrintTo(const FailedStart& c, std::ostream* os) { *os << c.name; }

class FailedStartTest : public ::testing::TestWithParam<FailedStart> {};

TEST_P(FailedStartTest, ReportsTheChainAndExitsOne) {
    const auto& c = GetParam();
    TestServer server(c.env, /*wait_listening=*/false);
    EXPECT_EQ(server.wait_exit(), 1);
    auto err = server.stderr_text();
    EXPECT_EQ(err.substr(0, err.find('\n')), c.first_line) << err;
    EXPECT_EQ(err.back(), '\n');
    auto out = server.stdout_text();
    EXPECT_EQ(has_line_with(out, "velmora::startup: stopped"), c.logs_stopped) << out;
    EXPECT_FALSE(has_line_with(out, " listening ")) << out;
}

INSTANTIATE_TEST_SUITE_P(
    Startup, FailedStartTest,
    ::testing::Values(
        FailedStart{"HostName", {{"BIND_ADDR", "localhost:8080"}}, "Error: invalid BIND_ADDR: localhost:8080", false},
        FailedStart{"PostgresWithoutSecret",
                    {{"DATABASE_URL", "postgres://nobody@127.0.0.1:1/none"}},
                    "Error: PROGRESS_HMAC_SECRET is required for Postgres (Cloud Hub). Digest-only exports are "
                    "LAN/SQLite only.",
                    false},
        FailedStart{
            "UnsupportedScheme", {{"DATABASE_URL", "mysql://x"}}, "Error: failed to connect to database", false},
        FailedStart{"InvalidOrigin",
                    {{"WEB_ORIGIN", "not an origin"}},
                    "Error: invalid WEB_ORIGIN: not an origin (need an http(s) origin like https://hub.example.org)",
                    false},
        FailedStart{
            "ScenesDirIsAFile", {{"SCENES_DIR", "/etc/hostname"}}, "Error: failed to open content store", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Startup, PortInUseReportsBindFailureAfterClosingThePool) {
    TestServer holder;
    TestServer::Env env{{"BIND_ADDR", "127.0.0.1:" + std::to_string(holder.port())}};
    TestServer second(env, /*wait_listening=*/false);
    EXPECT_EQ(second.wait_exit(), 1);
    auto err = second.stderr_text();
    auto expected = "Error: failed to bind 127.0.0.1:" + std::to_string(holder.port()) + "\n\nCaused by:\n    ";
    EXPECT_EQ(err.rfind(expected, 0), 0u) << err;
    EXPECT_TRUE(has_line_with(second.stdout_text(), "velmora::startup: stopped"));
}

TEST(Startup, RunsOnPostgres) {
    auto url = e2e::fresh_postgres_url();
    if (!url) GTEST_SKIP() << "TEST_DATABASE_URL not set";
    TestServer::Env env{{"DATABASE_URL", *url}, {"PROGRESS_HMAC_SECRET", "test-secret"}};
    {
        TestServer server(env);
        auto res = server.get("/api/health");
        EXPECT_EQ(res.status, 200);
        EXPECT_NE(res.body.find("\"backend\":\"postgres\""), std::string::npos) << res.body;
        EXPECT_EQ(server.interrupt_and_wait(), 0);
        EXPECT_TRUE(has_line_with(server.stdout_text(), "skipping content seed"));
    }
    // A second start on the same database applies nothing and starts again.
    TestServer again(env);
    EXPECT_EQ(again.interrupt_and_wait(), 0);
}

TEST(Startup, FirstStartSeedsTheSampleContentAndASecondStartIsIdempotent) {
    TestServer first;  // SQLite: the content seed runs by default
    auto log = first.stdout_text();
    EXPECT_TRUE(has_line_with(log, "velmora::seed: seed complete")) << log;
    auto halls = first.get("/api/halls");
    EXPECT_EQ(halls.status, 200);
    auto value = velmora::json::parse_value(halls.body);
    ASSERT_TRUE(value && value->is_array()) << halls.body;
    EXPECT_GE(value->as_array().size(), 4u);
    auto professions = first.get("/api/professions");
    EXPECT_EQ(professions.status, 200);
    first.interrupt_and_wait();

    TestServer second(TestServer::same_dir_env(first));
    EXPECT_TRUE(has_line_with(second.stdout_text(), "velmora::seed: seed complete"));
    EXPECT_EQ(second.get("/api/professions").body, professions.body);
    EXPECT_EQ(second.interrupt_and_wait(), 0);
}

TEST(Startup, SeedIsSkippedWhenRunSeedIsOff) {
    TestServer server(TestServer::Env{{"RUN_SEED", "0"}});
    EXPECT_TRUE(
        has_line_with(server.stdout_text(),
                      "velmora::startup: skipping content seed (RUN_SEED disabled or Postgres without RUN_SEED=1)"));
    EXPECT_EQ(server.get("/api/halls").body, "[]");
}

// Two servers of one set-up started at the same moment on a database nobody
// has used yet, both with the bootstrap admin: both migrate, both create or
// find the admin, both come up, and the account exists once, as admin, with
// the configured password.
class TwoServersStartTogether : public ::testing::TestWithParam<std::string> {};

TEST_P(TwoServersStartTogether, BothComeUpWithOneAdmin) {
    const std::string password = "geheim-Passwort-1";
    const std::string login = R"({"username":"chef","password":")" + password + R"("})";
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        TestServer::Env env{{"BOOTSTRAP_ADMIN_USERNAME", "chef"}, {"BOOTSTRAP_ADMIN_PASSWORD", password}};
        std::optional<std::string> pg;
        if (GetParam() == "postgres") {
            pg = e2e::fresh_postgres_url();
            if (!pg) GTEST_SKIP() << "TEST_DATABASE_URL not set";
            env["DATABASE_URL"] = *pg;
            env["PROGRESS_HMAC_SECRET"] = "test-secret";
        }
        // Started back to back, neither waiting for the other.
        TestServer one(env, /*wait_listening=*/false);
        TestServer::Env same = env;
        if (!pg) same.merge(TestServer::same_dir_env(one)); // one SQLite file, made by whichever comes first
        TestServer two(same, /*wait_listening=*/false);
        for (TestServer* s : {&one, &two}) {
            ASSERT_TRUE(s->wait_listening()) << s->stdout_text() << s->stderr_text();
            EXPECT_EQ(s->get("/api/health").status, 200u);
            auto signed_in = s->post_json("/api/auth/login", login);
            EXPECT_EQ(signed_in.status, 200u) << signed_in.body;
            EXPECT_NE(signed_in.body.find(R"("role":"admin")"), std::string::npos) << signed_in.body;
        }
        const e2e::Sql sql = pg ? e2e::Sql::postgres(*pg) : e2e::Sql::sqlite(one.dir() / "velmora.db");
        EXPECT_EQ(sql.scalar("SELECT COUNT(*) FROM users"), "1");
        EXPECT_EQ(sql.scalar("SELECT COUNT(*) FROM user_roles ur JOIN roles r ON r.id = ur.role_id "
                             "WHERE r.slug = 'admin'"),
                  "1");
    }
}

INSTANTIATE_TEST_SUITE_P(Backends, TwoServersStartTogether, ::testing::Values("sqlite", "postgres"),
                         [](const auto& info) { return info.param; });

// ---- the command line ------------------------------------------------------

namespace {

struct Finished {
    int status = -1;
    std::string out;
    std::string err;
    std::vector<std::string> left_behind; // what the folder holds afterwards
};

// Runs the server with the arguments in a new, empty folder, with no
// settings but a loopback port and the content, so that a server that
// wrongly starts makes its velmora.db and data/ in that folder. Waits for the
// exit; a server that logs "listening" instead is killed.
Finished run_in_empty_folder(const std::vector<std::string>& arguments) {
    const auto base = std::filesystem::temp_directory_path() /
                      ("velmora-args-" + std::to_string(::getpid()) + "-" + std::to_string(std::rand()));
    const auto folder = base / "folder";
    std::filesystem::create_directories(folder);
    const std::string out = (base / "stdout").string(), err = (base / "stderr").string();

    std::vector<std::string> args{VELMORA_BINARY};
    args.insert(args.end(), arguments.begin(), arguments.end());
    std::vector<std::string> envs{"BIND_ADDR=127.0.0.1:0", "NO_COLOR=1",
                                  std::string("CONTENT_DIR=") + VELMORA_SOURCE_DIR + "/content"};
    for (char** e = environ; *e; ++e)
        if (std::string_view kv = *e; kv.starts_with("PATH=") || kv.find("SAN_OPTIONS=") != std::string_view::npos)
            envs.emplace_back(kv);
    auto pointers = [](std::vector<std::string>& v) {
        std::vector<char*> p;
        for (auto& s : v) p.push_back(s.data());
        p.push_back(nullptr);
        return p;
    };
    auto argv = pointers(args);
    auto envp = pointers(envs);

    pid_t pid = ::fork();
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(o, 1);
        ::dup2(e, 2);
        if (::chdir(folder.c_str()) != 0) ::_exit(127);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    Finished f;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
        int st = 0;
        if (::waitpid(pid, &st, WNOHANG) == pid) {
            f.status = WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st);
            break;
        }
        if (std::chrono::steady_clock::now() > deadline ||
            e2e::read_file(out).find(" listening ") != std::string::npos) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &st, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    f.out = e2e::read_file(out);
    f.err = e2e::read_file(err);
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        f.left_behind.push_back(entry.path().filename().string());
    std::filesystem::remove_all(base);
    return f;
}

struct ArgumentCase {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string refused; // the argument the one line names ("" with status 0)
};

void PrintTo(const ArgumentCase& c, std::ostream* os) { *os << c.name; }

class CommandLineTest : public ::testing::TestWithParam<ArgumentCase> {};

} // namespace

TEST_P(CommandLineTest, AnswersWithoutStartingOrCreatingAnything) {
    const auto& c = GetParam();
    auto f = run_in_empty_folder(c.args);
    EXPECT_EQ(f.status, c.status) << f.out << f.err;
    EXPECT_TRUE(f.left_behind.empty()) << "left behind: " << f.left_behind.front();
    if (c.status == 0) {
        EXPECT_EQ(f.out.rfind("usage: velmora\n", 0), 0u) << f.out;
        for (const char* says : {"no arguments", "environment", ".env", "README.md"})
            EXPECT_NE(f.out.find(says), std::string::npos) << says << " missing from:\n" << f.out;
        EXPECT_EQ(f.err, "");
    } else {
        EXPECT_EQ(f.out, "");
        EXPECT_EQ(f.err, "velmora: unknown argument " + c.refused +
                             " (the server takes no arguments; velmora --help says what configures it)\n");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Startup, CommandLineTest,
    ::testing::Values(ArgumentCase{"Help", {"--help"}, 0, ""}, ArgumentCase{"ShortHelp", {"-h"}, 0, ""},
                      ArgumentCase{"Version", {"--version"}, 2, "\"--version\""},
                      ArgumentCase{"Word", {"serve"}, 2, "\"serve\""},
                      // The switch of the tests' own entry is not the server's.
                      ArgumentCase{"TestEntrySwitch", {"--max-rate-keys", "50"}, 2, "\"--max-rate-keys\""},
                      ArgumentCase{"HelpAndMore", {"--help", "extra"}, 2, "\"extra\""},
                      ArgumentCase{"HelpWithValue", {"--help=all"}, 2, "\"--help=all\""},
                      ArgumentCase{"Empty", {""}, 2, "\"\""},
                      ArgumentCase{"ControlBytesAndQuotes", {"a\nb\x1b[31m\"\\"}, 2, "\"a\\x0ab\\x1b[31m\\\"\\\\\""}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- failed starts in the journal ------------------------------------------

namespace {

// The pattern of the README's "warnings and errors since boot" command,
// `journalctl -b -t velmora ... | grep -E '...'`: what an administrator runs
// to find what went wrong (`-t velmora`: the lines of every server).
std::string readme_journal_pattern() {
    std::istringstream readme(e2e::read_file(std::filesystem::path(VELMORA_SOURCE_DIR) / "README.md"));
    const std::string command = "journalctl -b -t velmora ";
    const std::string grep = "| grep -E '";
    for (std::string line; std::getline(readme, line);) {
        auto at = line.find(command);
        if (at == std::string::npos) continue;
        at = line.find(grep, at);
        if (at == std::string::npos) continue;
        auto begin = at + grep.size();
        auto end = line.find('\'', begin);
        if (end != std::string::npos) return line.substr(begin, end - begin);
    }
    return "";
}

// The server's output as `journalctl -u velmora` shows it (the unit sends
// standard output and standard error to the journal, NO_COLOR set): each line
// of either behind the journal's prefix, and of those the ones the README's
// grep picks.
std::vector<std::string> journal_lines_found(const TestServer& server, const std::string& pattern) {
    const std::regex grep(pattern, std::regex::extended);
    std::vector<std::string> found;
    for (const auto& text : {server.stdout_text(), server.stderr_text()})
        for (const auto& line : lines(text))
            if (auto shown = "Mar 01 08:15:00 hub velmora[4242]: " + line; std::regex_search(shown, grep))
                found.push_back(shown);
    return found;
}

// A URL of the test database with its path (the database name) replaced,
// and with `password` in its user information when one is given.
std::string with_database(std::string url, const std::string& name, const std::string& password = "") {
    const auto authority = url.find("://") + 3;
    const auto slash = url.find_first_of("/?", authority);
    const auto query = url.find('?', authority);
    url =
        url.substr(0, slash) + (name.empty() ? "" : "/" + name) + (query == std::string::npos ? "" : url.substr(query));
    if (!password.empty()) {
        const auto at = url.find('@', authority);
        if (at != std::string::npos && url.find(':', authority) > at) url.insert(at, ":" + password);
    }
    return url;
}

} // namespace

TEST(Startup, FailedStartsAreFoundByTheReadmesJournalCommand) {
    const std::string pattern = readme_journal_pattern();
    ASSERT_FALSE(pattern.empty()) << "README.md has no `journalctl -b -t velmora ... | grep -E '...'` line";

    struct Case {
        std::string name;
        TestServer::Env env;
        std::string error; // the ERROR line's message and the start of its causes
    };
    TestServer holder;
    const std::string busy = "127.0.0.1:" + std::to_string(holder.port());
    std::vector<Case> cases{
        {"busy port", {{"BIND_ADDR", busy}}, "failed to bind " + busy + " cause=Address already in use"},
        {"SQLite file in a missing folder",
         {{"DATABASE_URL", "sqlite:" + (holder.dir() / "missing" / "velmora.db").string()}},
         "failed to connect to database cause="},
    };
    if (const char* base = std::getenv("TEST_DATABASE_URL"); base && *base)
        cases.push_back({"PostgreSQL database that does not exist",
                         {{"DATABASE_URL", with_database(base, "velmora_no_such_database")},
                          {"PROGRESS_HMAC_SECRET", "test-secret"}},
                         "failed to connect to database cause="});

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestServer server(c.env, /*wait_listening=*/false);
        ASSERT_EQ(server.wait_exit(), 1) << server.stdout_text() << server.stderr_text();
        const auto found = journal_lines_found(server, pattern);
        const std::string wanted = " ERROR velmora::startup: " + c.error;
        bool shown = false;
        for (const auto& line : found) shown = shown || line.find(wanted) != std::string::npos;
        EXPECT_TRUE(shown) << "grep -E '" << pattern << "' misses" << wanted << "\nstdout:\n"
                           << server.stdout_text() << "stderr:\n"
                           << server.stderr_text();
        // The report on standard error stays as it was.
        const auto outer = c.error.substr(0, c.error.find(" cause="));
        EXPECT_EQ(server.stderr_text().rfind("Error: " + outer + "\n\nCaused by:\n", 0), 0u) << server.stderr_text();
    }
}

// ---- the database the start log names --------------------------------------

// A .env that is not read to its end says so at the start: the lines left
// out may be the ones that keep the server on loopback.
TEST(Startup, AMalformedDotenvLineIsNamedInTheLog) {
    const auto dir = std::filesystem::temp_directory_path() / ("velmora-e2e-dotenv-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    std::ofstream(dir / ".env") << "NO_COLOR=1\nBOOTSTRAP_ADMIN_PASSWORD='unclosed\nBOOTSTRAP_ADMIN_USERNAME=admin\n";
    {
        TestServer server({{"VELMORA_TEST_DIR", dir.string()}});
        const std::string out = server.stdout_text();
        EXPECT_TRUE(has_line_with(out, " WARN velmora::startup: malformed .env line: it and the lines after it were "
                                       "not read file=" +
                                           (dir / ".env").string() + " line=2 reason=unclosed quote"))
            << out;
        // The line after it was not read: no first admin.
        EXPECT_TRUE(has_line_with(out, "no staff accounts exist")) << out;
        server.interrupt_and_wait();
    }
    std::ofstream(dir / ".env") << "NO_COLOR=1\n";
    {
        TestServer server({{"VELMORA_TEST_DIR", dir.string()}});
        EXPECT_FALSE(has_line_with(server.stdout_text(), ".env")) << server.stdout_text();
        server.interrupt_and_wait();
    }
    std::filesystem::remove_all(dir);
}

TEST(Startup, DatabaseReadyNamesTheSqliteFile) {
    struct Case {
        const char* name;
        std::string url;
        std::string file; // relative to the server's folder, or as it is
    };
    for (const Case& c : {Case{"relative path", "sqlite:velmora.db", "velmora.db"},
                          Case{"relative path with //", "sqlite://./sub/../velmora.db", "velmora.db"},
                          Case{"in memory", "sqlite::memory:", ":memory:"}}) {
        SCOPED_TRACE(c.name);
        TestServer server({{"DATABASE_URL", c.url}});
        server.interrupt_and_wait();
        const std::string file =
            c.file == ":memory:" ? c.file : (std::filesystem::canonical(server.dir()) / c.file).string();
        const auto ls = lines(server.stdout_text());
        auto ready = std::find_if(ls.begin(), ls.end(), [](auto& l) { return has_line_with(l, "database ready"); });
        ASSERT_NE(ready, ls.end()) << server.stdout_text();
        EXPECT_TRUE(ready->ends_with("  INFO velmora::startup: database ready backend=sqlite file=" + file)) << *ready;
    }
}

// A file that cannot be opened is named as "database ready" names the file
// it opened: the absolute path, the engine's text below it.
TEST(Startup, ASqliteFileThatCannotBeOpenedIsNamed) {
    TestServer holder; // its folder holds the files of the cases
    const auto folder = std::filesystem::canonical(holder.dir());
    std::filesystem::create_directory(folder / "folder.db");
    std::ofstream(folder / "garbage.db") << std::string(4096, 'x');
    struct Case {
        const char* name;
        std::string url;
        std::string file;   // as named; relative to the failing server's own folder
        std::string engine; // SQLite's own text, the innermost cause
    };
    const std::string cant_open = "error returned from database: (code: 14) unable to open database file";
    for (const Case& c :
         {Case{"a relative path in a missing folder", "sqlite:missing/velmora.db", "missing/velmora.db", cant_open},
          Case{"a folder", "sqlite:" + (folder / "folder.db").string(), (folder / "folder.db").string(), cant_open},
          Case{"no database", "sqlite://" + (folder / "garbage.db").string(), (folder / "garbage.db").string(),
               "error returned from database: (code: 26) file is not a database"}}) {
        SCOPED_TRACE(c.name);
        TestServer server({{"DATABASE_URL", c.url}}, /*wait_listening=*/false);
        ASSERT_EQ(server.wait_exit(), 1) << server.stdout_text() << server.stderr_text();
        const std::string file = (std::filesystem::canonical(server.dir()) / c.file).string();
        EXPECT_TRUE(has_line_with(server.stdout_text(), " ERROR velmora::startup: failed to connect to database "
                                                        "cause=database file " +
                                                            file + ": " + c.engine + "\n"))
            << server.stdout_text();
        EXPECT_EQ(server.stderr_text(), "Error: failed to connect to database\n\nCaused by:\n    0: database file " +
                                            file + "\n    1: " + c.engine + "\n")
            << server.stderr_text();
    }
}

TEST(Startup, DatabaseReadyNamesThePostgresDatabaseButNoPassword) {
    auto url = e2e::fresh_postgres_url();
    if (!url) GTEST_SKIP() << "TEST_DATABASE_URL not set";
    // "postgres://user[:password]@host:port/name[?...]"
    const auto authority = url->find("://") + 3;
    const auto at = url->find('@', authority);
    const auto host_begin = at == std::string::npos ? authority : at + 1;
    const auto path = url->find('/', host_begin);
    const auto colon = url->rfind(':', path);
    ASSERT_TRUE(colon != std::string::npos && colon > host_begin) << "no port in " << *url;
    const std::string host = url->substr(host_begin, colon - host_begin);
    const std::string port = url->substr(colon + 1, path - colon - 1);
    const std::string name = url->substr(path + 1, url->find('?', path) - path - 1);
    // The test cluster trusts loopback, so a password in the URL is sent
    // nowhere; a URL that has its own is checked with that one.
    std::string password = "Geheimnis-im-URL-7";
    if (const auto pw = url->find(':', authority); at != std::string::npos && pw < at)
        password = url->substr(pw + 1, at - pw - 1);

    struct Case {
        const char* name;
        TestServer::Env env;
    };
    for (const Case& c :
         {Case{"the URL names it", {{"DATABASE_URL", with_database(*url, name, password)}}},
          Case{"PGDATABASE names it", {{"DATABASE_URL", with_database(*url, "", password)}, {"PGDATABASE", name}}}}) {
        SCOPED_TRACE(c.name);
        TestServer::Env env = c.env;
        env["PROGRESS_HMAC_SECRET"] = "test-secret";
        TestServer server(env);
        EXPECT_EQ(server.interrupt_and_wait(), 0);
        const std::string log = server.stdout_text() + server.stderr_text();
        EXPECT_TRUE(has_line_with(log, "  INFO velmora::startup: database ready backend=postgres host=" + host +
                                           " port=" + port + " database=" + name + "\n"))
            << log;
        EXPECT_EQ(log.find(password), std::string::npos) << log;
    }
    // Nor when the start fails.
    TestServer failed({{"DATABASE_URL", with_database(*url, "velmora_no_such_database", password)},
                       {"PROGRESS_HMAC_SECRET", "test-secret"}},
                      /*wait_listening=*/false);
    EXPECT_EQ(failed.wait_exit(), 1);
    const std::string log = failed.stdout_text() + failed.stderr_text();
    EXPECT_NE(log.find("failed to connect to database"), std::string::npos) << log;
    EXPECT_EQ(log.find(password), std::string::npos) << log;
}
