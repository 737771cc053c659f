#pragma once
// Serving files from disk: a directory service and a single-file service,
// with content types by extension, Last-Modified / If-Modified-Since, single
// byte ranges and "index.html" for directories. No request path can leave
// the directory: "..", encoded slashes or backslashes, NUL bytes and
// symbolic links that point outside are all refused as not found. Nor is
// anything hidden served: a file or folder whose name begins with a dot
// (".env", ".git/config", ".htpasswd") is someone's configuration or
// history left beside the site, not a page, and is answered as missing.
// Handlers run on the blocking pool, so the file system calls here block.

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "http/router.hpp"

namespace velmora::http {

// "text/html; charset=utf-8", "application/wasm", ...; unknown extensions
// are "application/octet-stream".
std::string_view content_type_for(std::string_view file_name);

// Whether a part of the request path, percent-decoded, is a hidden name:
// one that begins with a dot, other than "." and "..".
bool names_hidden_file(std::string_view request_path);

// The file-system path a request path names below root, or nullopt when the
// request path is not acceptable (it would leave root, is malformed, or
// names a hidden file or folder). Does not touch the file system.
std::optional<std::filesystem::path> resolve_static_path(const std::filesystem::path& root,
                                                         std::string_view request_path);

struct ByteRange {
    std::uint64_t start = 0;
    std::uint64_t length = 0;
};
struct RangeSpec {
    enum class Kind { None, Satisfiable, Unsatisfiable };
    Kind kind = Kind::None;
    ByteRange range;
};
// A Range header against a body of size bytes. Malformed values and several
// ranges are answered with the whole body (Kind::None), which the protocol
// allows; a well-formed single range that starts past the end is
// Unsatisfiable.
RangeSpec parse_range(std::string_view header, std::uint64_t size);

// IMF-fixdate ("Sun, 06 Nov 1994 08:49:37 GMT").
std::string format_http_date(std::time_t t);
std::optional<std::time_t> parse_http_date(std::string_view text);

struct ServeDirOptions {
    // Called when the requested file does not exist (answer used as is).
    Handler fallback;
    // Used only without a fallback: its answer with the status forced to 404.
    Handler not_found;
};

// GET and HEAD of the files below root; other methods get 405.
Handler serve_dir(std::filesystem::path root, ServeDirOptions options = {});
// GET and HEAD of one file, whatever the request path.
Handler serve_file(std::filesystem::path file);

// Answer a request with one file (conditional and range requests honoured);
// nullopt when it is not a readable regular file.
std::optional<Response> file_response(const Request& req, const std::filesystem::path& file);

} // namespace velmora::http
