/*
 * Follows a .env file from its text to the process environment. The parsing tests work on strings
 * with a lookup function passed in for ${NAME}, so they touch neither files nor real variables.
 * The file tests build a directory tree and change the working directory and environment of the
 * whole process, which they then have to put back. Throughout, a malformed line ends the reading,
 * and what stood before it still counts.
 */
#include "util/dotenv.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <unistd.h>

namespace velmora::util {
namespace {

namespace fs = std::filesystem;
using Entries = std::vector<DotenvEntry>;

TEST(Dotenv, Parse) {
    struct Case {
        const char* name;
        std::string text;
        Entries want;
    };
    // In the expansion case DIR takes BASE from the line before, while in Q HOME comes from the
    // lookup, the unknown MISSING becomes empty and $PLAIN, having no braces, stays:
    // /home/t::$PLAIN. Where the lookup and the file both know a name, ${HOME} gives the lookup's
    // value although the entry itself keeps /other.
    const std::vector<Case> cases = {
        {"plain pairs", "A=1\nB=two\n", {{"A", "1"}, {"B", "two"}}},
        {"no final line break", "A=1", {{"A", "1"}}},
        {"CRLF line ends", "A=1\r\nB=2\r\n", {{"A", "1"}, {"B", "2"}}},
        {"byte-order mark skipped",
         "\xEF\xBB\xBF"
         "A=1\n",
         {{"A", "1"}}},
        {"export prefix", "export A=1\nexport   B = 2\n", {{"A", "1"}, {"B", "2"}}},
        {"key named export", "export=yes\n", {{"export", "yes"}}},
        {"comments and blank lines", "# top\n\n   \n  # indented\nA=1\n", {{"A", "1"}}},
        {"comment after unquoted value", "A=value # note\nB=x#y\n", {{"A", "value"}, {"B", "x#y"}}},
        {"unquoted value trimmed, inner blanks kept", "A=  a b  \n", {{"A", "a b"}}},
        {"empty values", "A=\nB=''\nC=\"\"\nD= # c\n", {{"A", ""}, {"B", ""}, {"C", ""}, {"D", ""}}},
        {"single quotes are literal", "A='x \\n ${B} # y'\n", {{"A", "x \\n ${B} # y"}}},
        {"double-quote escapes",
         R"(A="l1\nl2\t\"q\" \\ \$HOME \z")"
         "\n",
         {{"A", "l1\nl2\t\"q\" \\ $HOME \\z"}}},
        {"comment after quoted value", "A=\"a # b\" # c\n", {{"A", "a # b"}}},
        {"quoted value over lines", "A=\"one\ntwo\"\nB='x\ny'\nC=3\n", {{"A", "one\ntwo"}, {"B", "x\ny"}, {"C", "3"}}},
        {"equals sign in value",
         "URL=postgres://u:p@h/db?sslmode=disable\n",
         {{"URL", "postgres://u:p@h/db?sslmode=disable"}}},
        {"keys with digits, underscore, dot", "_A1.b=1\n", {{"_A1.b", "1"}}},
        {"expansion from the environment and earlier lines",
         "BASE=/srv\nDIR=${BASE}/data\nQ=\"${HOME}:${MISSING}:$PLAIN\"\nS='${BASE}'\n",
         {{"BASE", "/srv"}, {"DIR", "/srv/data"}, {"Q", "/home/t::$PLAIN"}, {"S", "${BASE}"}}},
        {"environment wins over the file in expansion",
         "HOME=/other\nX=${HOME}\n",
         {{"HOME", "/other"}, {"X", "/home/t"}}},
        {"unterminated expansion kept", "A=${B\n", {{"A", "${B"}}},
        // Loading stops at the first line that does not parse.
        {"line without equals", "A=1\nJUSTAKEY\nB=2\n", {{"A", "1"}}},
        {"key starting with a digit", "A=1\n1X=2\n", {{"A", "1"}}},
        {"blank inside key", "A=1\nMY KEY=2\n", {{"A", "1"}}},
        {"unterminated double quote", "A=1\nB=\"open\nC=3\n", {{"A", "1"}}},
        {"unterminated single quote", "B='open\n", {}},
        {"text after closing quote", "A=\"x\"y\nB=2\n", {}},
        {"export without key", "export \n", {}},
    };
    EnvGet env = [](std::string_view name) -> std::optional<std::string> {
        static const std::map<std::string, std::string, std::less<>> vars{{"HOME", "/home/t"}};
        auto it = vars.find(name);
        if (it == vars.end()) return std::nullopt;
        return it->second;
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_dotenv(c.text, env), c.want) << c.name;
    }
}

// Where the reading stops, so that the start can name the line and why.
TEST(Dotenv, ReadingStopsAtTheFirstMalformedLine) {
    struct Case {
        const char* name;
        std::string text;
        std::size_t entries;
        std::optional<DotenvStop> stop;
    };
    const std::vector<Case> cases = {
        {"read to the end", "A=1\n# c\n\nB='x\ny'\n", 2, std::nullopt},
        {"unclosed single quote", "NO_COLOR=1\nBOOTSTRAP_ADMIN_PASSWORD='unclosed\nBIND_ADDR=127.0.0.1:18653\n", 1,
         DotenvStop{2, "unclosed quote"}},
        {"unclosed double quote after a value over lines", "A=\"x\ny\"\n\nB=\"open\nC=3\n", 1,
         DotenvStop{4, "unclosed quote"}},
        {"line without equals", "A=1\nJUSTAKEY\nB=2\n", 1, DotenvStop{2, "not a NAME=value line"}},
        {"key starting with a digit", "1X=2\n", 0, DotenvStop{1, "not a NAME=value line"}},
        {"text after the closing quote", "A=1\r\nB=\"x\"y\r\n", 1, DotenvStop{2, "text after the value"}},
    };
    const EnvGet none = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
    for (const auto& c : cases) {
        DotenvText read = read_dotenv(c.text, none);
        EXPECT_EQ(read.entries.size(), c.entries) << c.name;
        EXPECT_EQ(read.stop, c.stop) << c.name;
    }
}

class DotenvFiles : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/velmora-dotenv-XXXXXX";
        // mkdtemp() writes the final name over the X's, so the template has to be a writable array
        // and is the path only after the call.
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        root = tmpl;
        fs::create_directories(root / "a" / "b");
        old_cwd = fs::current_path();
    }
    void TearDown() override {
        // The working directory belongs to the process: left inside root, it would be deleted
        // under the tests that follow.
        fs::current_path(old_cwd);
        fs::remove_all(root);
    }
    // The temporary stream is closed at the end of the statement, so the bytes are in the file
    // when write() returns.
    void write(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }
    fs::path root;
    fs::path old_cwd;
};

TEST_F(DotenvFiles, NearestAncestorIsFound) {
    EXPECT_EQ(find_dotenv(root / "a" / "b"), std::nullopt);
    write(root / ".env", "X=root\n");
    EXPECT_EQ(find_dotenv(root / "a" / "b"), root / ".env");
    write(root / "a" / ".env", "X=a\n");
    EXPECT_EQ(find_dotenv(root / "a" / "b"), root / "a" / ".env");
    // A directory of that name is no file.
    fs::create_directory(root / "a" / "b" / ".env");
    // The search passes over the directory and goes on to the parent instead of ending there.
    EXPECT_EQ(find_dotenv(root / "a" / "b"), root / "a" / ".env");
}

TEST_F(DotenvFiles, LoadKeepsExistingVariables) {
    // One variable for each outcome: NEW is unset and gets taken, OLD is set beforehand and keeps
    // its value, and LATE stands after the malformed third line and is not reached.
    write(root / "a" / ".env", "VELMORA_T_NEW=from-file\nVELMORA_T_OLD=from-file\nbroken line\nVELMORA_T_LATE=x\n");
    ::setenv("VELMORA_T_OLD", "from-env", 1);
    ::unsetenv("VELMORA_T_NEW");
    ::unsetenv("VELMORA_T_LATE");
    fs::current_path(root / "a" / "b");
    auto trouble = load_dotenv([](std::string_view name) -> std::optional<std::string> {
        // getenv() needs a closing NUL, which a string_view does not promise.
        const char* v = std::getenv(std::string(name).c_str());
        if (v == nullptr) return std::nullopt;
        return std::string(v);
    });
    // The malformed line is handed back, for the start to log.
    ASSERT_TRUE(trouble);
    EXPECT_EQ(trouble->file, root / "a" / ".env");
    // The outer parentheses keep the macro from splitting its arguments at the comma inside the
    // braces.
    EXPECT_EQ(trouble->stop, (DotenvStop{3, "not a NAME=value line"}));
    EXPECT_STREQ(std::getenv("VELMORA_T_NEW"), "from-file");
    EXPECT_STREQ(std::getenv("VELMORA_T_OLD"), "from-env");
    EXPECT_EQ(std::getenv("VELMORA_T_LATE"), nullptr);
    ::unsetenv("VELMORA_T_NEW");
    ::unsetenv("VELMORA_T_OLD");
}

} // namespace
} // namespace velmora::util
