// The server with shorter HTTP deadlines, for the end-to-end tests of
// clients that trickle a body or stop reading, which cannot wait minutes for
// the server's own: `--write-timeout-ms N` and `--body-deadline-ms N`, whole
// milliseconds above zero. Apart from those, this is the server's own entry;
// the server itself has no setting for them.

#include <charconv>
#include <chrono>
#include <cstdio>
#include <string_view>

#include "startup/server.hpp"

int main(int argc, char** argv) {
    velmora::startup::DeadlineOverrides deadlines;
    for (int i = 1; i < argc; i += 2) {
        const std::string_view flag = argv[i];
        const std::string_view value = i + 1 < argc ? argv[i + 1] : "";
        long long ms = 0;
        const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), ms);
        const bool valid = !value.empty() && ec == std::errc() && end == value.data() + value.size() && ms > 0;
        if (valid && flag == "--write-timeout-ms") deadlines.write_timeout = std::chrono::milliseconds(ms);
        else if (valid && flag == "--body-deadline-ms") deadlines.body_deadline = std::chrono::milliseconds(ms);
        else {
            std::fprintf(stderr, "usage: %s [--write-timeout-ms N] [--body-deadline-ms N]\n", argv[0]);
            return 2;
        }
    }
    return velmora::startup::main_entry(deadlines);
}
