/*
 * Checks the text of log lines from the single parts up to the installed logger. Timestamps, field
 * values and client text are tested alone first, then whole lines with and without colour. The
 * last part installs a filter, a sink and a clock for the process, sends events through them and
 * reads back the collected lines. Open spans are state of the calling thread, so their order and
 * lifetime decide what appears before the target. The installed sink points into the test fixture
 * and has to be replaced before the fixture goes away.
 */
#include "log/log.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace velmora::log {
namespace {

using namespace std::chrono;

// 2025-03-01T08:15:00.123456Z
system_clock::time_point fixed_time() {
    // A constant instant lets the tests compare whole lines, timestamp included.
    return sys_days{year{2025} / March / 1} + hours{8} + minutes{15} + microseconds{123456};
}

TEST(LogTimestamp, AlwaysSixFractionalDigitsInUtc) {
    struct Case {
        system_clock::time_point time;
        const char* want;
    };
    // The fraction is padded on both sides: no fraction gives .000000 and seven microseconds give
    // .000007. Cutting matters in the last row, where rounding 999,999,999 nanoseconds up would
    // carry into the next second.
    const Case cases[] = {
        {fixed_time(), "2025-03-01T08:15:00.123456Z"},
        {sys_days{year{2026} / December / 31} + hours{23} + minutes{59} + seconds{59}, "2026-12-31T23:59:59.000000Z"},
        {sys_days{year{2024} / February / 29} + microseconds{7}, "2024-02-29T00:00:00.000007Z"},
        // Nanoseconds are cut, not rounded up into the next microsecond.
        {sys_days{year{2024} / January / 1} + nanoseconds{999'999'999}, "2024-01-01T00:00:00.999999Z"},
    };
    for (const auto& c : cases) EXPECT_EQ(format_timestamp(c.time), c.want);
}

TEST(LogLine, PlainLayout) {
    struct Case {
        const char* name;
        Level level;
        std::vector<SpanData> spans;
        std::vector<Field> fields;
        std::string message;
        std::string want;
    };
    // Levels are padded on the left to five characters, hence two blanks before INFO and one
    // before ERROR. Spans are joined by colons, and one without fields has no braces. Line breaks
    // in values are spelled out so that an event stays on one line; a tab is kept. An empty
    // message adds no second blank.
    const std::vector<Case> cases = {
        {"listening line",
         Level::Info,
         {},
         {{"addr", "0.0.0.0:8080"}},
         "listening",
         "2025-03-01T08:15:00.123456Z  INFO velmora::startup: listening addr=0.0.0.0:8080\n"},
        {"no fields", Level::Warn, {}, {}, "stopped", "2025-03-01T08:15:00.123456Z  WARN velmora::startup: stopped\n"},
        {"five-letter levels",
         Level::Error,
         {},
         {{"status", 500}, {"cause", "disk full"}},
         "request failed",
         "2025-03-01T08:15:00.123456Z ERROR velmora::startup: request failed status=500 cause=disk full\n"},
        {"debug",
         Level::Debug,
         {},
         {{"ok", true}},
         "x",
         "2025-03-01T08:15:00.123456Z DEBUG velmora::startup: x ok=true\n"},
        {"trace",
         Level::Trace,
         {},
         {{"ratio", 0.5}},
         "x",
         "2025-03-01T08:15:00.123456Z TRACE velmora::startup: x ratio=0.5\n"},
        {"one span with fields",
         Level::Info,
         {{"http", {{"method", "GET"}, {"uri", "/api/health"}, {"request_id", "abc"}}}},
         {},
         "served",
         "2025-03-01T08:15:00.123456Z  INFO http{method=GET uri=/api/health request_id=abc}: velmora::startup: "
         "served\n"},
        {"nested spans, outermost first",
         Level::Info,
         {{"http", {{"method", "POST"}}}, {"seed", {}}},
         {{"n", 3}},
         "done",
         "2025-03-01T08:15:00.123456Z  INFO http{method=POST}:seed: velmora::startup: done n=3\n"},
        {"control characters spelled out",
         Level::Warn,
         {{"http", {{"uri", "/a\nb"}}}},
         {{"user", "eve\r\n2025 ERROR forged"}, {"esc", "\x1b[31mred\ttab\x7f"}},
         "m",
         "2025-03-01T08:15:00.123456Z  WARN http{uri=/a\\nb}: velmora::startup: m "
         "user=eve\\r\\n2025 ERROR forged esc=\\u{1b}[31mred\ttab\\u{7f}\n"},
        {"empty message", Level::Info, {}, {{"a", 1}}, "", "2025-03-01T08:15:00.123456Z  INFO velmora::startup: a=1\n"},
    };
    for (const auto& c : cases) {
        Record r{fixed_time(), c.level, "velmora::startup", c.message, c.fields};
        EXPECT_EQ(format_line(r, c.spans, false), c.want) << c.name;
    }
}

TEST(LogLine, ColouredLayout) {
    std::vector<Field> fields = {{"addr", "0.0.0.0:8080"}};
    std::vector<SpanData> spans = {{"http", {{"method", "GET"}}}};
    Record r{fixed_time(), Level::Info, "velmora::startup", "listening", fields};
    // The padding blank of INFO lies inside the coloured part. Span names and braces are bold,
    // field names italic, and the target and separators dim. Each styled piece ends with its own
    // reset, so the message and the values stay unstyled.
    EXPECT_EQ(format_line(r, spans, true),
              "2025-03-01T08:15:00.123456Z \x1b[32m INFO\x1b[0m "
              "\x1b[1mhttp\x1b[0m\x1b[1m{\x1b[0m\x1b[3mmethod\x1b[0m\x1b[2m=\x1b[0mGET\x1b[1m}\x1b[0m\x1b[2m:\x1b[0m "
              "\x1b[2mvelmora::startup\x1b[0m\x1b[2m:\x1b[0m listening "
              "\x1b[3maddr\x1b[0m\x1b[2m=\x1b[0m0.0.0.0:8080\n");
    Record e{fixed_time(), Level::Error, "t", "m", {}};
    // With neither spans nor fields the line goes straight from level to target and ends after the
    // message, without a trailing blank.
    EXPECT_EQ(format_line(e, {}, true),
              "2025-03-01T08:15:00.123456Z \x1b[31mERROR\x1b[0m \x1b[2mt\x1b[0m\x1b[2m:\x1b[0m m\n");
}

TEST(LogField, NumbersInPlainDecimal) {
    struct Case {
        Field field;
        const char* want;
    };
    // Field values are stored as text, and their layout differs from the JSON one: 1.0 is "1"
    // without a decimal part, and 1e21 is spelled out. The largest unsigned 64-bit number must not
    // turn negative.
    const Case cases[] = {
        {{"f", 1.0}, "1"},       {{"f", 0.1}, "0.1"},
        {{"f", -2.5}, "-2.5"},   {{"f", 1e21}, "1000000000000000000000"},
        {{"f", -7}, "-7"},       {{"f", 18446744073709551615ull}, "18446744073709551615"},
        {{"f", false}, "false"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.field.value, c.want);
}

// Client text in a field: kept up to the bound, beyond it cut with a mark
// that gives the whole length, never in the middle of a character.
TEST(LogField, ClientTextIsCutWithAMark) {
    const std::string a128(client_text_max_bytes, 'a');
    const std::string a127(client_text_max_bytes - 1, 'a');
    struct Case {
        const char* name;
        std::string text;
        std::string want;
    };
    // The mark gives the length of the whole input, not of the part removed. With 127 letters, a
    // two-byte character and "zz" the total is 131; byte 128 would be half a character, so the cut
    // moves back to 127. A run of 200 continuation bytes has no character start to move back to,
    // and is cut at the bound.
    const Case cases[] = {
        {"short", "lehrkraft", "lehrkraft"},
        {"empty", "", ""},
        {"exactly the bound", a128, a128},
        {"one byte over", a128 + "b", a128 + "...[129 bytes, cut]"},
        {"a megabyte", std::string(1'000'000, 'x'),
         std::string(client_text_max_bytes, 'x') + "...[1000000 bytes, cut]"},
        // "ä" is two bytes: its first would be the last byte kept.
        {"a character across the bound", a127 + "\xC3\xA4" + "zz", a127 + "...[131 bytes, cut]"},
        {"a four-byte character across the bound", a127 + "\xF0\x9F\x98\x80z", a127 + "...[132 bytes, cut]"},
        // Bytes that are no UTF-8 are cut where they fall.
        {"continuation bytes only", std::string(200, '\x80'),
         std::string(client_text_max_bytes, '\x80') + "...[200 bytes, cut]"},
    };
    for (const auto& c : cases) EXPECT_EQ(client_text(c.text), c.want) << c.name;
}

// The installed subscriber: filter applied, spans of the calling thread shown,
// one line per event to the sink.
class LogSubscriber : public ::testing::Test {
protected:
    // The sink captures the fixture and copies each line into a string of its own, so the lines
    // can be checked after the calls. The fixed clock makes them comparable.
    void SetUp() override {
        install(
            *Filter::parse("info,velmora::db=off"), false, [this](std::string_view l) { lines.emplace_back(l); },
            [] { return fixed_time(); });
    }
    // Replaces the sink that captured this fixture, so later events do not write into a destroyed
    // vector.
    void TearDown() override { install(Filter{}, false); }
    std::vector<std::string> lines;
};

TEST_F(LogSubscriber, FiltersAndShowsSpans) {
    // Of these three calls one reaches the sink: debug lies below the info default, and the
    // velmora::db target is switched off.
    info("velmora::startup", "a");
    debug("velmora::startup", "hidden");
    info("velmora::db", "hidden too");
    {
        // Spans are named variables because each lasts until its scope ends. They show in order of
        // construction, http before job, and are gone again for event "c".
        Span outer("http", {{"request_id", "r1"}});
        Span inner("job");
        warn("velmora::seed", "b", {{"k", "v"}});
    }
    info("velmora::seed", "c");
    // Stops the test if the count is wrong, since the checks below index into the vector.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "2025-03-01T08:15:00.123456Z  INFO velmora::startup: a\n");
    EXPECT_EQ(lines[1], "2025-03-01T08:15:00.123456Z  WARN http{request_id=r1}:job: velmora::seed: b k=v\n");
    EXPECT_EQ(lines[2], "2025-03-01T08:15:00.123456Z  INFO velmora::seed: c\n");
}

TEST_F(LogSubscriber, SpansCarriedToAnotherScope) {
    std::vector<SpanData> carried;
    {
        Span s("http", {{"uri", "/x"}});
        // Takes a copy of the open spans while "http" is still open; the copy is used after that
        // span has ended.
        carried = current_spans();
    }
    {
        Span local("other");
        // The carried spans take the place of the current ones instead of being added, so "other"
        // is not shown. Once the block ends, the thread has no open span, as the last line shows.
        SpanRestore restore(carried);
        info("t", "inside");
    }
    info("t", "after");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "2025-03-01T08:15:00.123456Z  INFO http{uri=/x}: t: inside\n");
    EXPECT_EQ(lines[1], "2025-03-01T08:15:00.123456Z  INFO t: after\n");
}

} // namespace
} // namespace velmora::log

namespace velmora::log {
namespace {

TEST(LogColour, NoColorMustBeNonEmptyToSwitchOff) {
    // An unset or empty value leaves colour on. A non-empty value switches it off whatever it
    // says, so "0" does not mean "keep the colour".
    EXPECT_TRUE(colour_from_env_value(nullptr));
    EXPECT_TRUE(colour_from_env_value(""));
    EXPECT_FALSE(colour_from_env_value("1"));
    EXPECT_FALSE(colour_from_env_value("0"));
}

} // namespace
} // namespace velmora::log
