// Process entry. The server takes no arguments: everything it needs comes
// from the environment and the .env file. A command line is answered before
// anything is read or created, so that `velmora --help` typed in some folder
// starts no server there and leaves no velmora.db or data/ behind: --help
// and -h print the usage, anything else is refused by name with status 2.
#include <cstdio>
#include <string>
#include <string_view>

#include "startup/server.hpp"

namespace {

constexpr std::string_view kUsage = R"(usage: velmora

The Velmora hub server takes no arguments. Its settings come from
environment variables and from a .env file in the working directory or
the nearest directory above it (a variable already set wins); the
section Configuration of README.md lists them. Without any, it listens
on 0.0.0.0:8080 and keeps its data in velmora.db and data/ in the
working directory.
)";

// The argument in double quotes, readable on one line whatever it holds:
// quotes, backslashes and control bytes escaped.
std::string quoted(std::string_view arg) {
    std::string out = "\"";
    for (unsigned char c : arg) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c == 0x7f) {
            constexpr char hex[] = "0123456789abcdef";
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 0xf];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + '"';
}

void write(std::FILE* to, std::string_view text) { std::fwrite(text.data(), 1, text.size(), to); }

} // namespace

int main(int argc, char** argv) {
    if (argc <= 1) return velmora::startup::main_entry();
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--help" || arg == "-h") continue;
        write(stderr, "velmora: unknown argument " + quoted(arg) +
                          " (the server takes no arguments; velmora --help says what configures it)\n");
        return 2;
    }
    write(stdout, kUsage);
    return std::fflush(stdout) == 0 ? 0 : 1;
}
