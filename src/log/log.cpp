/*
 * Turns log events into single text lines and writes them out. An event takes a snapshot of the
 * installed subscriber, passes its filter, is formatted together with the calling thread's span
 * stack and leaves under the output lock, to the sink or to standard output. The subscriber is
 * shared by the whole process behind a lock of its own; the span stack is thread-local and needs
 * none. Spans must end in reverse order of their start, on the thread that made them, since ending
 * one pops whatever is on top.
 */
#include "log/log.hpp"

#include <algorithm>
#include <cerrno>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <system_error>
#include <unistd.h>

#include "util/ascii.hpp"
#include "util/diagnostics.hpp"
#include "util/thread_safety.hpp"
#include "util/unicode.hpp"

namespace velmora::log {

Field::Field(std::string_view n, double v) : name(n) {
    // Plain decimal, shortest form that reads back the same value ("1",
    // "0.1", "1000000000000000000000"), never exponent notation.
    if (std::isnan(v)) {
        value = "NaN";
        return;
    }
    if (std::isinf(v)) {
        value = v < 0 ? "-inf" : "inf";
        return;
    }
    // Without an exponent the largest double takes 309 digits, and the tiniest take fewer than 330
    // characters with sign and leading zeros, so 400 holds every finite value.
    char buf[400];
    auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    // On an error both ends are buf, which leaves the value empty instead of reading unwritten
    // bytes.
    value.assign(buf, res.ec == std::errc{} ? res.ptr : buf);
}

// ---------------------------------------------------------------- filter

namespace {

using util::ascii::iequals;

// Directives may stand on lines of their own.
std::string_view trim_ascii(std::string_view s) { return util::ascii::trim(s, " \t\n\r"); }

// A level name, or "off"; nothing for anything else. The outer optional
// tells parse failure, the inner one "off".
std::optional<std::optional<Level>> parse_level(std::string_view s) {
    if (iequals(s, "off")) return std::optional<Level>{};
    if (iequals(s, "error")) return std::optional<Level>{Level::Error};
    if (iequals(s, "warn")) return std::optional<Level>{Level::Warn};
    if (iequals(s, "info")) return std::optional<Level>{Level::Info};
    if (iequals(s, "debug")) return std::optional<Level>{Level::Debug};
    if (iequals(s, "trace")) return std::optional<Level>{Level::Trace};
    return std::nullopt;
}

// Module paths: identifiers joined by "::".
bool valid_target(std::string_view t) {
    if (t.empty()) return false;
    std::size_t i = 0;
    // Each turn must take at least one identifier character, so "::a", "a::" and "a::::b" all
    // fail, while "a::b" passes in two turns.
    while (true) {
        std::size_t start = i;
        while (i < t.size() && (std::isalnum(static_cast<unsigned char>(t[i])) || t[i] == '_' || t[i] == '-')) ++i;
        if (i == start) return false;
        if (i == t.size()) return true;
        if (t.substr(i, 2) != "::") return false;
        i += 2;
    }
}

// The empty prefix of a bare level matches everything. Otherwise the rest after the prefix must be
// nothing or start with "::", so "a::b" covers "a::b::c", but "a::bc" leaves the rest "c" and
// fails.
bool target_matches(std::string_view prefix, std::string_view target) {
    if (prefix.empty()) return true;
    if (!target.starts_with(prefix)) return false;
    return target.size() == prefix.size() || target.substr(prefix.size()).starts_with("::");
}

} // namespace

Filter::Filter() { directives_.push_back({"", Level::Info}); }

// One bad directive rejects the whole text, while empty parts between commas are skipped.
// "warn,a::b=trace" ends up with a::b first and the bare level last, the order that lets enabled()
// stop at its first match.
std::optional<Filter> Filter::parse(std::string_view directives) {
    std::vector<Directive> out;
    bool any = false;
    while (true) {
        auto comma = directives.find(',');
        // Without a further comma, substr takes all that is left, so the last part needs no case
        // of its own.
        std::string_view part = trim_ascii(directives.substr(0, comma));
        if (!part.empty()) {
            any = true;
            auto eq = part.find('=');
            Directive d;
            std::string_view level_text = part;
            if (eq != std::string_view::npos) {
                std::string_view target = trim_ascii(part.substr(0, eq));
                // This also refuses "=debug", so only a bare level is ever stored with an empty
                // target.
                if (!valid_target(target)) return std::nullopt;
                d.target = std::string(target);
                level_text = trim_ascii(part.substr(eq + 1));
            }
            // GCC 12 at -O2 takes the copy of a disengaged inner optional
            // (the level "off") for a read of its unset value (a false
            // -Wmaybe-uninitialized inside libstdc++).
            VELMORA_GCC_SUPPRESS("-Wmaybe-uninitialized")
            auto level = parse_level(level_text);
            VELMORA_GCC_RESTORE
            if (!level) return std::nullopt;
            d.max = *level;
            // A later directive for the same target replaces the earlier one.
            std::erase_if(out, [&](const Directive& o) { return o.target == d.target; });
            out.push_back(std::move(d));
        }
        if (comma == std::string_view::npos) break;
        directives.remove_prefix(comma + 1);
    }
    // Text of nothing but commas and blanks counts as unparsed, not as a filter that blocks
    // everything.
    if (!any) return std::nullopt;
    // Entries of equal length name different targets, as duplicates were erased above, so no event
    // matches two of them and their order does not matter.
    std::stable_sort(out.begin(), out.end(),
                     [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
    Filter f;
    f.directives_ = std::move(out);
    return f;
}

Filter Filter::from_env_value(const char* value) {
    // Null is tested first, so the UTF-8 check is never handed it.
    if (value == nullptr || !util::unicode::is_valid_utf8(value)) return Filter{};
    return parse(value).value_or(Filter{});
}

bool Filter::enabled(Level level, std::string_view target) const {
    for (const auto& d : directives_) {
        if (target_matches(d.target, target)) {
            // The first match decides. An "off" entry has no max and gives false at once, so
            // "debug,a::b=off" silences a::b although the bare level would let it through. Numbers
            // grow with detail: under max Info (3), Warn (2) passes and Debug (4) does not.
            return d.max && static_cast<int>(level) <= static_cast<int>(*d.max);
        }
    }
    // Reached when there is no bare level and no target fits, as with "a::b=debug" for an event of
    // "c".
    return false;
}

// ---------------------------------------------------------------- format

namespace {

constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kBold = "\x1b[1m";
constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kItalic = "\x1b[3m";

std::string_view level_text(Level level) {
    switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return " WARN";
    case Level::Info: return " INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
    }
    return "?????";
}

std::string_view level_colour(Level level) {
    switch (level) {
    case Level::Error: return "\x1b[31m";
    case Level::Warn: return "\x1b[33m";
    case Level::Info: return "\x1b[32m";
    case Level::Debug: return "\x1b[34m";
    case Level::Trace: return "\x1b[35m";
    }
    return "";
}

// Each coloured piece closes its own style, so no style runs on into the text after it.
void styled(std::string& out, bool color, std::string_view style, std::string_view text) {
    if (color) {
        out += style;
        out += text;
        out += kReset;
    } else {
        out += text;
    }
}

// Values are written plain, but control characters are spelled out: a value
// from outside (a user name, a header) must neither split the event into
// several lines nor smuggle terminal escape sequences into the output.
void append_value(std::string& out, std::string_view value) {
    for (char c : value) {
        // Where char is signed, bytes from 0x80 up are negative and would pass for control
        // characters below 0x20, which would break up UTF-8 text.
        auto u = static_cast<unsigned char>(c);
        if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if ((u < 0x20 && c != '\t') || u == 0x7F) {
            static constexpr char digits[] = "0123456789abcdef";
            out += "\\u{";
            if (u >= 0x10) out += digits[u >> 4];
            out += digits[u & 0x0F];
            out += '}';
        } else {
            out += c;
        }
    }
}

void append_field(std::string& out, bool color, std::string_view name, std::string_view value) {
    styled(out, color, kItalic, name);
    styled(out, color, kDim, "=");
    append_value(out, value);
}

} // namespace

std::string client_text(std::string_view text) {
    if (text.size() <= client_text_max_bytes) return std::string(text);
    // The byte at cut is the first one dropped, and it exists because the text is longer than the
    // limit. If a three-byte character starts at byte 127, byte 128 is a continuation byte, so the
    // cut moves back to 127 and the character is left out whole.
    std::size_t cut = client_text_max_bytes;
    // Back to the start of the sequence the cut would split (at most three
    // continuation bytes; bytes that are no UTF-8 are cut where they fall).
    for (std::size_t back = 0; back < 3 && cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80; ++back)
        --cut;
    // Still on a continuation byte after three steps back: no UTF-8 sequence is that long, so the
    // full limit is kept.
    if ((static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) cut = client_text_max_bytes;
    std::string out(text.substr(0, cut));
    out += "...[";
    out += std::to_string(text.size());
    out += " bytes, cut]";
    return out;
}

std::string format_timestamp(std::chrono::system_clock::time_point time) {
    using namespace std::chrono;
    // floor, not a cast that rounds towards zero, keeps the fraction from going negative before
    // 1970: a quarter second before the epoch gives second -1 and 750000 microseconds.
    auto micros = floor<microseconds>(time);
    auto secs = floor<seconds>(micros);
    auto frac = (micros - secs).count();
    std::time_t t = system_clock::to_time_t(secs);
    std::tm tm{};
    // Fills the caller's own tm, so threads formatting at the same time share no buffer.
    gmtime_r(&t, &tm);
    char buf[64];
    // tm_year counts from 1900 and tm_mon from 0.
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%06lldZ", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<long long>(frac));
    return buf;
}

// Without colour, a line reads "2025-03-01T08:15:00.123456Z  INFO req{id=7}: a::b: opened n=1".
// The two blanks before INFO are the separator and the padding of the level name.
std::string format_line(const Record& record, const std::vector<SpanData>& spans, bool color) {
    std::string out = format_timestamp(record.time);
    out += ' ';
    styled(out, color, level_colour(record.level), level_text(record.level));
    out += ' ';
    for (const auto& span : spans) {
        styled(out, color, kBold, span.name);
        if (!span.fields.empty()) {
            styled(out, color, kBold, "{");
            bool first = true;
            for (const auto& [name, value] : span.fields) {
                if (!first) out += ' ';
                first = false;
                append_field(out, color, name, value);
            }
            styled(out, color, kBold, "}");
        }
        styled(out, color, kDim, ":");
    }
    // One blank closes the whole span list; the spans themselves are joined by ":" alone, as in
    // "outer:inner: ".
    if (!spans.empty()) out += ' ';
    styled(out, color, kDim, record.target);
    styled(out, color, kDim, ":");
    out += ' ';
    append_value(out, record.message);
    // With an empty message the first field follows the blank after the target directly, so no
    // double blank appears.
    bool need_blank = !record.message.empty();
    for (const auto& f : record.fields) {
        if (need_blank) out += ' ';
        need_blank = true;
        append_field(out, color, f.name, f.value);
    }
    out += '\n';
    return out;
}

// ---------------------------------------------------------------- subscriber

namespace {

void write_stdout(std::string_view line) {
    // One write per line keeps lines from different threads whole; the loop
    // only continues a write the kernel cut short.
    while (!line.empty()) {
        ssize_t n = ::write(STDOUT_FILENO, line.data(), line.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            // Any other failure drops the rest of the line without telling the caller.
            return;
        }
        line.remove_prefix(static_cast<std::size_t>(n));
    }
}

// Not changed once installed, so a thread that holds the pointer can read the members without a
// lock.
struct Subscriber {
    Filter filter;
    bool color = false;
    Sink sink;
    Clock clock;
};

// The installed subscriber; replaced as a whole, read by copying the pointer.
util::Mutex g_subscriber_mutex;
// Filled from the start, and install() only puts in a newly made object, so readers need no null
// test.
std::shared_ptr<const Subscriber> g_subscriber GUARDED_BY(g_subscriber_mutex) = std::make_shared<const Subscriber>();

// Serialises the output so that lines never interleave.
util::Mutex g_output_mutex;

std::shared_ptr<const Subscriber> subscriber() {
    util::MutexLock lock(g_subscriber_mutex);
    return g_subscriber;
}

// Outermost span first. A new thread starts with an empty stack; SpanRestore can fill it with the
// spans of another.
thread_local std::vector<SpanData> t_spans;

} // namespace

bool enabled(Level level, std::string_view target) { return subscriber()->filter.enabled(level, target); }

void event(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields) {
    // One snapshot serves the whole event, so filter, clock, colour and sink belong together even
    // if install() runs meanwhile.
    auto sub = subscriber();
    if (!sub->filter.enabled(level, target)) return;
    Record record{sub->clock ? sub->clock() : std::chrono::system_clock::now(), level, target, message,
                  std::span<const Field>(fields.begin(), fields.size())};
    std::string line = format_line(record, t_spans, sub->color);
    // Taken only after formatting, so threads wait for each other's output and nothing more. The
    // sink runs while the lock is held and must not log an event itself, since that event would
    // need the same lock.
    util::MutexLock lock(g_output_mutex);
    if (sub->sink) {
        sub->sink(line);
    } else {
        write_stdout(line);
    }
}

void install(Filter filter, bool color, Sink sink, Clock clock) {
    auto sub =
        std::make_shared<const Subscriber>(Subscriber{std::move(filter), color, std::move(sink), std::move(clock)});
    // Only the exchange of the pointer needs the lock. Events that already copied the old pointer
    // finish with it, so the old sink may still be called after this returns.
    util::MutexLock lock(g_subscriber_mutex);
    g_subscriber = std::move(sub);
}

bool colour_from_env_value(const char* no_color) { return no_color == nullptr || no_color[0] == '\0'; }

// ---------------------------------------------------------------- spans

Span::Span(std::string_view name, std::initializer_list<Field> fields) {
    // Name and field names are copied into strings of their own, because the views passed in need
    // not outlive this call while the span stays on the stack.
    SpanData data{std::string(name), {}};
    data.fields.reserve(fields.size());
    for (const auto& f : fields) data.fields.emplace_back(std::string(f.name), f.value);
    t_spans.push_back(std::move(data));
}

Span::~Span() {
    // Pops the top entry without checking whose it is; the test covers a stack that was exchanged
    // for an empty one in between.
    if (!t_spans.empty()) t_spans.pop_back();
}

// Returns a copy, so spans that end here later do not change what was handed on.
std::vector<SpanData> current_spans() { return t_spans; }

// The thread's own stack is saved in the initialiser, before the body overwrites it.
SpanRestore::SpanRestore(std::vector<SpanData> spans) : saved_(std::move(t_spans)) { t_spans = std::move(spans); }

// Replaces the stack instead of popping, so anything left on it goes and the saved spans return.
// This must run on the thread that made the object, as t_spans is per thread.
SpanRestore::~SpanRestore() { t_spans = std::move(saved_); }

} // namespace velmora::log
