// The server with shorter HTTP deadlines, a smaller session store or smaller
// rate-limiter zones, for the end-to-end tests of clients that trickle a body
// or stop reading, which cannot wait minutes for the server's own deadlines,
// and of a full session store or limiter zone, which cannot make 20,000
// sessions or keys, and with a shorter grace for the database at a stop,
// for the tests of a stop during work that outlasts it:
// `--write-timeout-ms N`, `--body-deadline-ms N`, `--max-sessions N`,
// `--max-rate-keys N` and `--database-grace-ms N`, whole numbers above zero.
// Apart from those, this is the server's own entry; the server itself has
// no setting for them.

#include <charconv>
#include <chrono>
#include <cstdio>
#include <string_view>

#include "startup/server.hpp"

int main(int argc, char** argv) {
    velmora::startup::Overrides overrides;
    for (int i = 1; i < argc; i += 2) {
        const std::string_view flag = argv[i];
        const std::string_view value = i + 1 < argc ? argv[i + 1] : "";
        long long n = 0;
        const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
        const bool valid = !value.empty() && ec == std::errc() && end == value.data() + value.size() && n > 0;
        if (valid && flag == "--write-timeout-ms") overrides.write_timeout = std::chrono::milliseconds(n);
        else if (valid && flag == "--body-deadline-ms") overrides.body_deadline = std::chrono::milliseconds(n);
        else if (valid && flag == "--max-sessions") overrides.max_sessions = static_cast<std::size_t>(n);
        else if (valid && flag == "--max-rate-keys") overrides.max_rate_keys = static_cast<std::size_t>(n);
        else if (valid && flag == "--database-grace-ms") overrides.database_grace = std::chrono::milliseconds(n);
        else {
            std::fprintf(stderr,
                         "usage: %s [--write-timeout-ms N] [--body-deadline-ms N] [--max-sessions N] "
                         "[--max-rate-keys N] [--database-grace-ms N]\n",
                         argv[0]);
            return 2;
        }
    }
    return velmora::startup::main_entry(overrides);
}
