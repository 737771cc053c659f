#pragma once
// The C++ sources below src/, read whole, for the checks of the sources
// themselves.

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct Source {
    std::string path; // relative to src/, e.g. "db/users.cpp" or "main.cpp"
    std::string text;
};

std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Every .cpp and .hpp below src/, by path.
std::vector<Source> tree_sources() {
    namespace fs = std::filesystem;
    std::vector<Source> out;
    const fs::path root = fs::path(VELMORA_SOURCE_DIR) / "src";
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        if (!e.is_regular_file()) continue;
        const auto ext = e.path().extension();
        if (ext != ".cpp" && ext != ".hpp") continue;
        out.push_back({fs::relative(e.path(), root).generic_string(), read_file(e.path())});
    }
    std::sort(out.begin(), out.end(), [](const Source& a, const Source& b) { return a.path < b.path; });
    return out;
}

} // namespace
