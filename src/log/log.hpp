#pragma once
// Structured logging: every event has a level, a target (the module path such
// as "velmora::startup"), a message and named fields. Output is one line per
// event on standard output; see log.cpp for the line format.
//
// Spans: a Span object pushes a named span with fields on the current thread's
// span stack for its lifetime; events logged meanwhile on that thread show it.
// Request handlers run on one thread from start to finish, so the HTTP layer's
// request span covers everything logged while a request is handled.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::log {

enum class Level { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// A field value is rendered to text when the field is made; text is written
// plain (no quotes), numbers and booleans in their usual text form.
struct Field {
    std::string_view name;
    std::string value;

    Field(std::string_view n, std::string_view v) : name(n), value(v) {}
    Field(std::string_view n, const std::string& v) : name(n), value(v) {}
    Field(std::string_view n, const char* v) : name(n), value(v) {}
    Field(std::string_view n, bool v) : name(n), value(v ? "true" : "false") {}
    Field(std::string_view n, int v) : name(n), value(std::to_string(v)) {}
    Field(std::string_view n, long v) : name(n), value(std::to_string(v)) {}
    Field(std::string_view n, long long v) : name(n), value(std::to_string(v)) {}
    Field(std::string_view n, unsigned v) : name(n), value(std::to_string(v)) {}
    Field(std::string_view n, unsigned long v) : name(n), value(std::to_string(v)) {}
    Field(std::string_view n, unsigned long long v) : name(n), value(std::to_string(v)) {}
    Field(std::string_view n, double v);
};

// A field value made of text a client chose (a user name, a code, a path,
// a header): the first `client_text_max_bytes` of it, cut before a UTF-8
// sequence that would not fit and followed by "...[N bytes, cut]" with the
// whole length, so that a megabyte sent costs the log no more than a line of
// the usual size. Shorter text is kept as it is.
inline constexpr std::size_t client_text_max_bytes = 128;
std::string client_text(std::string_view text);

// Is an event of this level and target let through by the installed filter?
bool enabled(Level level, std::string_view target);

// Write one event (if the filter lets it through).
void event(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields = {});

inline void error(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
    event(Level::Error, target, message, fields);
}
inline void warn(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
    event(Level::Warn, target, message, fields);
}
inline void info(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
    event(Level::Info, target, message, fields);
}
inline void debug(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
    event(Level::Debug, target, message, fields);
}
inline void trace(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
    event(Level::Trace, target, message, fields);
}

// Which events are let through: comma-separated directives, each a bare
// level ("debug") that applies to every target, or "target=level" for a
// module path and everything below it ("velmora::db=trace" covers
// "velmora::db::pool" but not "velmora::dbx"). The longest matching target
// wins; without a match the bare level applies, without one nothing passes.
// Levels: trace, debug, info, warn, error, off (any letter case).
class Filter {
public:
    // The filter "info": INFO and above for every target.
    Filter();
    // Nothing when a directive does not parse.
    static std::optional<Filter> parse(std::string_view directives);
    // The filter of the VELMORA_LOG value; unset, not UTF-8 or malformed
    // gives "info" without a word, since a bad filter must never stop a start.
    static Filter from_env_value(const char* value);

    bool enabled(Level level, std::string_view target) const;

private:
    struct Directive {
        std::string target;        // empty for the bare level
        std::optional<Level> max;  // nothing: off
    };
    std::vector<Directive> directives_;  // longest target first
};

// One event as the line formatter sees it.
struct Record {
    std::chrono::system_clock::time_point time;
    Level level;
    std::string_view target;
    std::string_view message;
    std::span<const Field> fields;
};
struct SpanData;

// "2025-03-01T08:15:00.123456Z": UTC, microseconds, always six digits.
std::string format_timestamp(std::chrono::system_clock::time_point time);

// The complete output line of an event, line break included:
// time, level (right-aligned in five), spans from the outermost as
// name{field=value ...}:, target ": ", message, then the fields as name=value.
std::string format_line(const Record& record, const std::vector<SpanData>& spans, bool color);

// Where finished lines go and where the time comes from; empty means
// standard output and the system clock.
using Sink = std::function<void(std::string_view line)>;
using Clock = std::function<std::chrono::system_clock::time_point()>;

// Colours for a NO_COLOR value: on unless it is set and non-empty (whether
// standard output is a terminal plays no part).
bool colour_from_env_value(const char* no_color);

// Install the process-wide subscriber; the start-up installs the one of
// VELMORA_LOG and NO_COLOR. Until then, events are written with the default
// filter "info" and without colours.
void install(Filter filter, bool color, Sink sink = {}, Clock clock = {});

// A span on the current thread's span stack (RAII).
class Span {
public:
    Span(std::string_view name, std::initializer_list<Field> fields = {});
    ~Span();
    Span(const Span&) = delete;
    Span& operator=(const Span&) = delete;
};

// The current thread's span stack, to carry it to another thread
// (for example into a task run on the blocking pool).
struct SpanData {
    std::string name;
    std::vector<std::pair<std::string, std::string>> fields;
};
std::vector<SpanData> current_spans();
class SpanRestore {
public:
    explicit SpanRestore(std::vector<SpanData> spans);
    ~SpanRestore();
    SpanRestore(const SpanRestore&) = delete;
    SpanRestore& operator=(const SpanRestore&) = delete;

private:
    std::vector<SpanData> saved_;
};

} // namespace velmora::log
