/*
 * Checks how an error report, an outermost message followed by its causes, is built and turned
 * into text. Chains are made with from_chain, with the constructor or by wrapping with context,
 * then read back through chain and message or printed by render. The last test covers the text
 * made from a system error code.
 */
#include "util/report.hpp"

#include <gtest/gtest.h>

#include <system_error>

namespace velmora {
namespace {

TEST(Report, Render) {
    struct Case {
        const char* name;
        std::vector<std::string> chain;
        const char* want;
    };
    // A single cause gets four spaces and no number; two or more are numbered from 0. Further
    // lines of a numbered cause get seven spaces, so "b" lands under the "a" of "    0: a".
    const std::vector<Case> cases = {
        {"no cause", {"invalid WEB_ORIGIN: x"}, "Error: invalid WEB_ORIGIN: x\n"},
        {"one cause is indented by four",
         {"failed to bind 0.0.0.0:8080", "Address already in use (os error 98)"},
         "Error: failed to bind 0.0.0.0:8080\n\nCaused by:\n    Address already in use (os error 98)\n"},
        {"several causes are numbered from zero",
         {"failed to seed sample content", "failed to load booth", "missing field `slug`"},
         "Error: failed to seed sample content\n\nCaused by:\n"
         "    0: failed to load booth\n"
         "    1: missing field `slug`\n"},
        {"multi-line cause, unnumbered",
         {"outer", "line one\nline two"},
         "Error: outer\n\nCaused by:\n    line one\n    line two\n"},
        {"multi-line cause, numbered",
         {"outer", "a\nb", "c"},
         "Error: outer\n\nCaused by:\n    0: a\n       b\n    1: c\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Report::from_chain(c.chain).render(), c.want) << c.name;
    }
}

TEST(Report, ContextWrapsOutermostFirst) {
    Report r = Report("root cause").context("middle").context("outer");
    EXPECT_EQ(r.chain(), (std::vector<std::string>{"outer", "middle", "root cause"}));
    EXPECT_EQ(r.message(), "outer");
    // Wrapping a report that already has causes puts "ctx" before its message and leaves the
    // causes' order alone.
    Report with_causes("display", {"cause a", "cause b"});
    EXPECT_EQ(std::move(with_causes).context("ctx").chain(),
              (std::vector<std::string>{"ctx", "display", "cause a", "cause b"}));
}

TEST(Report, NumbersKeepTheirFieldPastTen) {
    std::vector<std::string> chain{"outer"};
    // Eleven causes, c0 to c10, give the first two-digit index.
    for (int i = 0; i < 11; ++i) chain.push_back("c" + std::to_string(i));
    std::string out = Report::from_chain(chain).render();
    // The index is right-aligned in five columns: four spaces before 9, three before 10.
    EXPECT_NE(out.find("\n    9: c9\n   10: c10\n"), std::string::npos) << out;
}

} // namespace
} // namespace velmora

namespace velmora {
namespace {

TEST(OsErrorText, CarriesTheErrorNumber) {
    EXPECT_EQ(os_error_text(std::error_code(ENOENT, std::system_category())), "No such file or directory (os error 2)");
    // errc codes belong to the generic category, not the system one, yet get the same suffix.
    EXPECT_EQ(os_error_text(std::make_error_code(std::errc::permission_denied)), "Permission denied (os error 13)");
}

} // namespace
} // namespace velmora
