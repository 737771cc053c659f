#pragma once
// Structured logging: every event has a level, a target (the module path such
// as "velmora::startup"), a message and named fields. Output is one line per
// event on standard output; see log.cpp for the line format.
//
// Spans: a Span object pushes a named span with fields on the current thread's
// span stack for its lifetime; events logged meanwhile on that thread show it.
// Request handlers run on one thread from start to finish, so the HTTP layer's
// request span covers everything logged while a request is handled.

#include <cstdint>
#include <initializer_list>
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

// Is an event of this level and target let through by the installed filter?
bool enabled(Level level, std::string_view target);

// Write one event (if the filter lets it through).
void event(Level level, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields = {});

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

// Install the process-wide subscriber: reads NO_COLOR and VELMORA_LOG.
// Until it is called, events are written with the default filter "info" and
// without colours.
void install_from_env();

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
