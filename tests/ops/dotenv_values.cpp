// Prints what the server's .env reader takes from a file: each entry as
// NAME, NUL, value, NUL, in file order (a value may hold any byte but NUL).
// ${NAME} expansions see an empty environment, as under systemd, which
// hands the server nothing but the unit's own variables.
// Usage: dotenv_values FILE
#include <cstdio>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "util/dotenv.hpp"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fputs("usage: dotenv_values FILE\n", stderr);
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "dotenv_values: cannot read %s\n", argv[1]);
        return 2;
    }
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto none = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
    for (const auto& entry : velmora::util::parse_dotenv(text, none)) {
        std::fwrite(entry.key.data(), 1, entry.key.size(), stdout);
        std::fputc('\0', stdout);
        std::fwrite(entry.value.data(), 1, entry.value.size(), stdout);
        std::fputc('\0', stdout);
    }
    return 0;
}
