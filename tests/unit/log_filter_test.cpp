/*
 * Checks how a comma-separated list of directives becomes a filter that answers whether a level is
 * enabled for a target. Parsing either yields a whole filter or nothing, and the tests then probe
 * the filter with pairs of level and target. A bare level sets the default, and a target with a
 * level overrides it for that target and the ones below it. Reading from an environment value goes
 * through the same syntax but replaces a missing or malformed list with info.
 */
#include "log/log.hpp"

#include <gtest/gtest.h>

namespace velmora::log {
namespace {

// One question to a parsed filter and the answer expected.
struct Probe {
    Level level;
    const char* target;
    bool want;
};

TEST(LogFilter, Directives) {
    struct Case {
        const char* directives;
        std::vector<Probe> probes;
    };
    // Targets match at "::" borders: velmora::db covers velmora::db::pool but not velmora::dbx,
    // which falls back to the bare warn. Without a bare level an unmatched target is off even for
    // errors. Level names ignore case, and blanks and a trailing comma are skipped.
    const std::vector<Case> cases = {
        {"info",
         {{Level::Info, "velmora::startup", true},
          {Level::Warn, "x", true},
          {Level::Debug, "velmora::startup", false}}},
        {"DEBUG", {{Level::Debug, "a", true}, {Level::Trace, "a", false}}},
        {"off", {{Level::Error, "a", false}}},
        {"warn,velmora::db=trace",
         {{Level::Trace, "velmora::db", true},
          {Level::Trace, "velmora::db::pool", true},
          {Level::Info, "velmora::dbx", false},
          {Level::Warn, "velmora::dbx", true},
          {Level::Info, "velmora", false}}},
        // The most specific target wins whatever the order.
        {"velmora::db::pool=error,velmora=debug",
         {{Level::Debug, "velmora::db", true},
          {Level::Warn, "velmora::db::pool", false},
          {Level::Error, "velmora::db::pool", true},
          {Level::Error, "other", false}}},
        {" info , velmora::seed = off ,",
         {{Level::Info, "velmora::startup", true}, {Level::Error, "velmora::seed", false}}},
        // A later directive for the same target replaces the earlier one.
        {"error,error", {{Level::Warn, "a", false}}},
        {"velmora=info,velmora=trace", {{Level::Trace, "velmora", true}}},
    };
    for (const auto& c : cases) {
        auto f = Filter::parse(c.directives);
        ASSERT_TRUE(f) << c.directives;
        for (const auto& p : c.probes) {
            EXPECT_EQ(f->enabled(p.level, p.target), p.want) << c.directives << " / " << p.target;
        }
    }
}

TEST(LogFilter, MalformedDirectivesAreRejected) {
    // One bad directive rejects the whole list, as "info,bogus" shows. A list of nothing but
    // blanks and commas is rejected too, since it holds no directive.
    for (const char* directives : {"", " , ", "verbose", "velmora=loud", "=info", "velmora:db=info", "a b=info",
                                   "velmora::=info", "info,bogus"}) {
        EXPECT_FALSE(Filter::parse(directives)) << directives;
    }
}

TEST(LogFilter, EnvValueFallsBackToInfo) {
    // The null pointer stands for an unset variable, and the last entry is not valid UTF-8. Both
    // must end in the same info filter as a misspelt level.
    const char* values[] = {nullptr, "", "nonsense", "velmora=loud", "\xff\xfe"};
    for (const char* v : values) {
        Filter f = Filter::from_env_value(v);
        EXPECT_TRUE(f.enabled(Level::Info, "velmora::startup")) << (v ? v : "(unset)");
        EXPECT_FALSE(f.enabled(Level::Debug, "velmora::startup")) << (v ? v : "(unset)");
    }
    EXPECT_TRUE(Filter::from_env_value("trace").enabled(Level::Trace, "x"));
}

} // namespace
} // namespace velmora::log
