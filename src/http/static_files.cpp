/*
 * Answers GET and HEAD requests with files from disk. A directory request is first turned into a
 * path by text rules alone, then checked against the disk, resolved through its links, compared
 * with the root and only then opened. A single-file service goes straight to the opening step.
 * From there on both share one routine, which takes size and time from the open descriptor, weighs
 * the date conditions before the range, and hands back a region of the file rather than its bytes.
 */
#include "http/static_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <memory>
#include <system_error>
#include <utility>

#include "util/ascii.hpp"

namespace velmora::http {

namespace fs = std::filesystem;

// The result points into static storage, so it may outlive file_name. Only the last extension
// counts: "a.tar.gz" is looked up as "gz", which the table lacks, and gets the default.
std::string_view content_type_for(std::string_view file_name) {
    static constexpr std::pair<std::string_view, std::string_view> types[] = {
        {"html", "text/html; charset=utf-8"},
        {"htm", "text/html; charset=utf-8"},
        {"css", "text/css; charset=utf-8"},
        {"js", "text/javascript; charset=utf-8"},
        {"mjs", "text/javascript; charset=utf-8"},
        {"json", "application/json"},
        {"map", "application/json"},
        {"txt", "text/plain; charset=utf-8"},
        {"xml", "application/xml"},
        {"wasm", "application/wasm"},
        {"pck", "application/octet-stream"},
        {"png", "image/png"},
        {"jpg", "image/jpeg"},
        {"jpeg", "image/jpeg"},
        {"gif", "image/gif"},
        {"webp", "image/webp"},
        {"avif", "image/avif"},
        {"svg", "image/svg+xml"},
        {"ico", "image/x-icon"},
        {"woff", "font/woff"},
        {"woff2", "font/woff2"},
        {"ttf", "font/ttf"},
        {"otf", "font/otf"},
        {"mp3", "audio/mpeg"},
        {"ogg", "audio/ogg"},
        {"wav", "audio/wav"},
        {"mp4", "video/mp4"},
        {"webm", "video/webm"},
        {"pdf", "application/pdf"},
        {"zip", "application/zip"},
        {"webmanifest", "application/manifest+json"},
    };
    // The folders are cut off before the dot is sought, or "v1.2/README" would yield the extension
    // "2/README".
    auto slash = file_name.find_last_of('/');
    if (slash != std::string_view::npos) file_name.remove_prefix(slash + 1);
    auto dot = file_name.find_last_of('.');
    if (dot == std::string_view::npos) return "application/octet-stream";
    std::string ext(file_name.substr(dot + 1));
    for (auto& c : ext) c = static_cast<char>((c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c);
    for (const auto& [e, t] : types)
        if (e == ext) return t;
    return "application/octet-stream";
}

namespace {
// A decoded path segment that names a hidden file or folder; "." and ".."
// name none (they are refused on their own, as leaving the directory).
bool hidden_name(std::string_view segment) { return segment.starts_with('.') && segment != "." && segment != ".."; }

// The next non-empty segment of `rest`, still encoded; `rest` loses it and
// the slash after it. Nothing once `rest` holds no more segments.
std::optional<std::string_view> next_segment(std::string_view& rest) {
    // Empty segments are skipped, so "/a//b" yields "a" and then "b". Splitting happens before
    // decoding, so an encoded slash stays inside its segment for the caller to judge.
    while (!rest.empty()) {
        auto slash = rest.find('/');
        std::string_view raw = rest.substr(0, slash);
        rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
        if (!raw.empty()) return raw;
    }
    return std::nullopt;
}
} // namespace

// Each segment is decoded before the test, so "%2Egit" counts as hidden just as ".git" does.
bool names_hidden_file(std::string_view request_path) {
    std::string_view rest = request_path;
    while (auto raw = next_segment(rest))
        if (hidden_name(percent_decode_bytes(*raw))) return true;
    return false;
}

// Builds the path segment by segment: split, decode, check, append. An empty path or "/" has no
// segments and gives root itself.
std::optional<fs::path> resolve_static_path(const fs::path& root, std::string_view request_path) {
    fs::path out = root;
    std::string_view rest = request_path;
    while (auto raw = next_segment(rest)) {
        std::string seg = percent_decode_bytes(*raw);
        // Decoded separators, NUL and "."/".." would let a segment reach
        // outside of its directory (or confuse the OS); refuse them all,
        // and every other name that begins with a dot: hidden files and
        // folders are not the site's to serve.
        if (seg.starts_with('.')) return std::nullopt;
        // The length 3 is given because the set ends in a NUL, which a view made from the bare
        // literal would leave out. The slash check also protects the append below: an absolute
        // right-hand side would replace the path built so far.
        if (seg.find_first_of(std::string_view("/\\\0", 3)) != std::string::npos) return std::nullopt;
        out /= seg;
    }
    return out;
}

// For a size of 1000, "bytes=0-499" gives start 0 and length 500, "bytes=900-" gives 900 and 100,
// "bytes=-200" gives 800 and 200, and "bytes=1000-" is Unsatisfiable.
RangeSpec parse_range(std::string_view header, std::uint64_t size) {
    RangeSpec none;
    auto trim = [](std::string_view s) { return util::ascii::trim(s); };
    header = trim(header);
    if (header.size() < 6 || !iequals(header.substr(0, 6), "bytes=")) return none;
    std::string_view range = trim(header.substr(6));
    if (range.find(',') != std::string_view::npos) return none;
    auto dash = range.find('-');
    if (dash == std::string_view::npos) return none;
    auto number = [](std::string_view s) { return util::ascii::parse_decimal(s); };
    std::string_view first = trim(range.substr(0, dash)), last = trim(range.substr(dash + 1));
    if (first.empty()) {
        auto suffix = number(last);
        if (!suffix) return none;
        if (*suffix == 0 || size == 0) return {RangeSpec::Kind::Unsatisfiable, {}};
        // A suffix longer than the file means the whole file: "-500" of 100 bytes gives start 0
        // and length 100. Without the clamp the unsigned subtraction below would wrap.
        std::uint64_t len = std::min(*suffix, size);
        return {RangeSpec::Kind::Satisfiable, {size - len, len}};
    }
    auto start = number(first);
    if (!start) return none;
    // An empty file has no last byte, and size - 1 would wrap; the 0 is never used for a range,
    // since every start then fails the check against size.
    std::uint64_t end = size == 0 ? 0 : size - 1;
    if (!last.empty()) {
        auto e = number(last);
        // Reversed bounds make the header malformed, so it is ignored rather than answered as
        // Unsatisfiable, even when the start lies past the end.
        if (!e || *e < *start) return none;
        end = std::min(*e, end);
    }
    // Past this check start is at most size - 1 and end is not below start, so the length is at
    // least 1. With size 1000, "990-2000" has its end cut to 999 and gives length 10.
    if (*start >= size) return {RangeSpec::Kind::Unsatisfiable, {}};
    return {RangeSpec::Kind::Satisfiable, {*start, end - *start + 1}};
}

namespace {
// Indexed by tm_wday and tm_mon, so the order must stay Sunday first and January first. The
// entries are whole string literals, which lets format_http_date pass data() to "%s".
constexpr std::array<std::string_view, 7> day_names{"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 12> month_names{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
} // namespace

// The names come from the tables above and not from strftime, whose names follow the process
// locale.
std::string format_http_date(std::time_t t) {
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[40];
    std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT",
                  day_names[static_cast<std::size_t>(tm.tm_wday)].data(), tm.tm_mday,
                  month_names[static_cast<std::size_t>(tm.tm_mon)].data(), tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                  tm.tm_sec);
    return buf;
}

std::optional<std::time_t> parse_http_date(std::string_view s) {
    // "Sun, 06 Nov 1994 08:49:37 GMT": fixed positions.
    if (s.size() != 29 || s[3] != ',' || s[4] != ' ' || s[7] != ' ' || s[11] != ' ' || s[16] != ' ' || s[19] != ':' ||
        s[22] != ':' || s.substr(25) != " GMT")
        return std::nullopt;
    // Returns -1 at the first non-digit. The range checks below catch that for every field; for
    // the year it becomes -1901.
    auto num = [&](std::size_t pos, std::size_t len) -> int {
        int n = 0;
        for (std::size_t i = pos; i < pos + len; ++i) {
            if (s[i] < '0' || s[i] > '9') return -1;
            n = n * 10 + (s[i] - '0');
        }
        return n;
    };
    std::tm tm{};
    tm.tm_mday = num(5, 2);
    tm.tm_year = num(12, 4) - 1900;
    tm.tm_hour = num(17, 2);
    tm.tm_min = num(20, 2);
    tm.tm_sec = num(23, 2);
    // Stays -1 when no month name matches, which the check below refuses. The match is
    // case-sensitive.
    tm.tm_mon = -1;
    for (std::size_t m = 0; m < month_names.size(); ++m)
        if (s.substr(8, 3) == month_names[m]) tm.tm_mon = static_cast<int>(m);
    if (tm.tm_mday < 1 || tm.tm_mday > 31 || tm.tm_year < 0 || tm.tm_hour < 0 || tm.tm_hour > 23 || tm.tm_min < 0 ||
        tm.tm_min > 59 || tm.tm_sec < 0 || tm.tm_sec > 60 || tm.tm_mon < 0)
        return std::nullopt;
    // A leap second on the last day of 9999 would be year 10000, which this
    // format cannot write back: such a date is as unreadable as any other.
    constexpr std::time_t last_writable = 253402300799; // 9999-12-31T23:59:59Z
    // timegm reads the fields as UTC, where mktime would apply the local time zone. It also
    // carries a second of 60 over, so 23:59:60 becomes the next midnight.
    const std::time_t t = timegm(&tm);
    if (t > last_writable) return std::nullopt;
    return t;
}

namespace {

bool is_get_or_head(const Request& req) { return req.method == "GET" || req.method == "HEAD"; }

Response method_not_allowed() {
    Response r = Response::empty(405);
    r.headers.set("allow", "GET,HEAD");
    return r;
}

// Is `inner` (canonical) the directory `root` (canonical) or below it?
bool is_within(const fs::path& root, const fs::path& inner) {
    // Compares whole path components, not characters, so "/srv/site2" is not taken to be inside
    // "/srv/site". Equal paths count as within.
    auto r = root.begin(), i = inner.begin();
    for (; r != root.end(); ++r, ++i) {
        if (i == inner.end() || *r != *i) return false;
    }
    return true;
}

} // namespace

// A nullopt leaves the choice of answer to the caller. The order of checks matters: a failed
// If-Unmodified-Since wins over If-Modified-Since, and both are settled before any range is read.
std::optional<Response> file_response(const Request& req, const fs::path& file) {
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    auto handle = std::make_shared<FileHandle>(fd);
    struct stat st {};
    // Asks the open descriptor and not the path, so type, size and time belong to the very file
    // whose bytes are sent, even if the path is replaced meanwhile.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    const auto size = static_cast<std::uint64_t>(st.st_size);
    // Whole seconds, the same resolution as an HTTP date, so a client that sends back our
    // Last-Modified compares equal.
    const std::time_t mtime = st.st_mtime;
    const std::string last_modified = format_http_date(mtime);

    Response res;
    res.headers.set("content-type", content_type_for(file.filename().string()));
    res.headers.set("accept-ranges", "bytes");
    res.headers.set("last-modified", last_modified);

    if (auto ius = req.headers.get("if-unmodified-since")) {
        if (auto t = parse_http_date(*ius); t && mtime > *t) {
            Response pre = Response::empty(412);
            return pre;
        }
    }
    if (auto ims = req.headers.get("if-modified-since")) {
        // A date that cannot be parsed is ignored, and the request goes on as if the header were
        // absent.
        if (auto t = parse_http_date(*ims); t && mtime <= *t) {
            res.status = 304;
            res.headers.remove("content-type");
            return res;
        }
    }

    RangeSpec range;
    if (auto rh = req.headers.get("range")) {
        bool use_range = true;
        // If-Range must repeat our Last-Modified text exactly. Anything else, an entity tag
        // included, drops the range and sends the whole file, so a client never joins parts of two
        // versions.
        if (auto ir = req.headers.get("if-range")) use_range = *ir == last_modified;
        if (use_range) range = parse_range(*rh, size);
    }
    if (range.kind == RangeSpec::Kind::Unsatisfiable) {
        Response r = Response::empty(416);
        r.headers.set("content-range", "bytes */" + std::to_string(size));
        return r;
    }
    if (range.kind == RangeSpec::Kind::Satisfiable) {
        res.status = 206;
        // The last position in Content-Range is inclusive: start 800 and length 200 of 1000 bytes
        // read "bytes 800-999/1000".
        res.headers.set("content-range", "bytes " + std::to_string(range.range.start) + "-" +
                                             std::to_string(range.range.start + range.range.length - 1) + "/" +
                                             std::to_string(size));
        res.file = FileRegion{handle, range.range.start, range.range.length};
    } else {
        res.status = 200;
        res.file = FileRegion{handle, 0, size};
    }
    return res;
}

Handler serve_dir(fs::path root, ServeDirOptions options) {
    std::error_code ec;
    // Resolved once, when the handler is made, for comparison with the resolved path of each
    // request. The weak form does not require the directory to exist yet.
    fs::path canonical_root = fs::weakly_canonical(fs::absolute(root, ec), ec);
    auto opts = std::make_shared<ServeDirOptions>(std::move(options));
    return [root = std::move(root), canonical_root, opts](Request& req) -> Response {
        // Comes before any lookup, so another method gets 405 whether or not the file exists, and
        // never reaches the fallback.
        if (!is_get_or_head(req)) return method_not_allowed();
        auto not_found = [&]() -> Response {
            if (opts->fallback) return opts->fallback(req);
            if (opts->not_found) {
                Response r = opts->not_found(req);
                r.status = 404;
                return r;
            }
            return Response::empty(404);
        };
        auto candidate = resolve_static_path(root, req.path);
        if (!candidate) return not_found();
        std::error_code fec;
        auto status = fs::status(*candidate, fec);
        if (fec || !fs::exists(status)) return not_found();
        if (fs::is_directory(status)) {
            if (req.path.empty() || req.path.back() != '/') {
                // A directory is addressed with its trailing slash, so that
                // relative links in its index page resolve below it.
                Response r = Response::empty(307);
                // One leading slash only: "//host/" would send the browser
                // to another site.
                std::string_view path = req.original_path;
                while (path.size() > 1 && path[0] == '/' && path[1] == '/') path.remove_prefix(1);
                // With original_path "//docs" and query "a=1" the location is "/docs/?a=1".
                std::string location = std::string(path) + "/";
                if (!req.query.empty()) location += "?" + req.query;
                r.headers.set("location", location);
                return r;
            }
            *candidate /= "index.html";
        }
        // Symbolic links are followed only as long as they stay inside root.
        fs::path real = fs::canonical(*candidate, fec);
        // canonical fails for a missing file, which is how a directory without an index page ends
        // as not found.
        if (fec || !is_within(canonical_root, real)) return not_found();
        // Opens the resolved path, the one just compared with the root. The content type therefore
        // follows the name of a link's target, not the name requested.
        auto res = file_response(req, real);
        if (!res) return not_found();
        return std::move(*res);
    };
}

// The path is fixed by the caller, so no root check applies and links are followed wherever they
// lead. The file is opened anew for each request, so a replaced file is picked up at once.
Handler serve_file(fs::path file) {
    return [file = std::move(file)](Request& req) -> Response {
        if (!is_get_or_head(req)) return method_not_allowed();
        auto res = file_response(req, file);
        if (!res) return Response::empty(404);
        // Moves out of the optional; returning *res as it stands would copy the response.
        return std::move(*res);
    };
}

} // namespace velmora::http
