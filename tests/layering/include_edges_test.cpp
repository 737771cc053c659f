// The layering of src/, checked on the include lines themselves:
//  - storage never includes the rules (db -> domain);
//  - the handlers reach storage only through the rules: src/api includes
//    no storage header but db/error.hpp, whose failure it answers;
//  - nothing but the process entry includes the start-up (-> startup);
//  - Beast and Asio stay inside the platform layer (boost/beast, boost/asio
//    outside src/http);
//  - every module includes only the modules CMakeLists.txt says it uses, so
//    the declared dependency edges are the real ones.
// The same checker runs over planted sources, so the test is known to fail
// on each forbidden edge.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

struct Source {
    std::string path; // relative to src/, e.g. "db/users.cpp" or "main.cpp"
    std::string text;
};

using Declared = std::map<std::string, std::set<std::string>>; // module -> modules it may include

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The folder a source belongs to; "main" for the files directly in src/.
std::string module_of(const std::string& path) {
    auto slash = path.find('/');
    return slash == std::string::npos ? "main" : path.substr(0, slash);
}

// velmora_module(name dep dep ...) lines: the velmora_ dependencies of each.
Declared declared_edges(const std::string& cmake) {
    Declared out;
    const std::regex module_re(R"(velmora_module\((\w+)([^)]*)\))");
    const std::regex dep_re(R"(velmora_(\w+))");
    for (std::sregex_iterator it(cmake.begin(), cmake.end(), module_re), end; it != end; ++it) {
        auto& deps = out[(*it)[1].str()];
        const std::string rest = (*it)[2].str();
        for (std::sregex_iterator d(rest.begin(), rest.end(), dep_re); d != end; ++d) deps.insert((*d)[1].str());
    }
    out["main"].insert("startup"); // the executable links velmora_startup
    return out;
}

// Every broken rule, one line each.
std::vector<std::string> violations(const std::vector<Source>& sources, const Declared& declared) {
    std::vector<std::string> out;
    const std::regex include_re(R"(^\s*#\s*include\s*["<]([^">]+)[">])");
    for (const auto& src : sources) {
        const std::string mod = module_of(src.path);
        std::istringstream lines(src.text);
        std::string line;
        int number = 0;
        while (std::getline(lines, line)) {
            ++number;
            std::smatch m;
            if (!std::regex_search(line, m, include_re)) continue;
            const std::string target = m[1].str();
            const std::string where = src.path + ":" + std::to_string(number) + " includes " + target;
            if ((target.starts_with("boost/beast") || target.starts_with("boost/asio")) && mod != "http")
                out.push_back(where + ": Beast and Asio stay inside src/http");
            auto slash = target.find('/');
            if (slash == std::string::npos || line.find('"') == std::string::npos) continue;
            const std::string to = target.substr(0, slash);
            if (to == mod || !declared.contains(to)) continue; // own module, or not one of ours
            if (mod == "db" && to == "domain") out.push_back(where + ": storage must not include the rules (db -> domain)");
            if (mod == "api" && to == "db" && target != "db/error.hpp")
                out.push_back(where + ": handlers reach storage through the rules (api -> db)");
            if (to == "startup" && mod != "main") out.push_back(where + ": only main.cpp includes startup");
            auto it = declared.find(mod);
            if (it == declared.end() || !it->second.contains(to))
                out.push_back(where + ": CMakeLists.txt does not declare " + mod + " -> " + to);
        }
    }
    return out;
}

std::vector<Source> tree_sources() {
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

Declared tree_declared() { return declared_edges(read_file(fs::path(VELMORA_SOURCE_DIR) / "CMakeLists.txt")); }

TEST(IncludeEdges, TheTreeKeepsItsLayers) {
    const auto sources = tree_sources();
    ASSERT_GT(sources.size(), 100u) << "src/ not found below " << VELMORA_SOURCE_DIR;
    const auto declared = tree_declared();
    ASSERT_TRUE(declared.contains("db") && declared.contains("http") && declared.contains("startup"));
    std::string report;
    for (const auto& v : violations(sources, declared)) report += v + "\n";
    EXPECT_TRUE(report.empty()) << report;
}

TEST(IncludeEdges, EachForbiddenEdgeIsReported) {
    const auto declared = tree_declared();
    struct Case {
        const char* name;
        Source source;
        const char* rule; // a piece of the expected report line
    };
    const std::vector<Case> cases = {
        {"db includes a rule", {"db/users.cpp", "#include \"domain/users.hpp\"\n"}, "(db -> domain)"},
        {"api includes startup", {"api/auth.cpp", "#include \"startup/config.hpp\"\n"}, "only main.cpp includes startup"},
        {"domain includes startup", {"domain/users.cpp", "  #  include \"startup/state.hpp\"\n"},
         "only main.cpp includes startup"},
        {"Beast in the api", {"api/web.cpp", "#include <boost/beast/http.hpp>\n"}, "stay inside src/http"},
        {"Asio in presence", {"presence/presence.hpp", "#include <boost/asio.hpp>\n"}, "stay inside src/http"},
        {"undeclared edge", {"json/value.hpp", "#include \"db/db.hpp\"\n"}, "does not declare json -> db"},
        {"a handler queries storage", {"api/ws.cpp", "#include \"db/users.hpp\"\n"}, "(api -> db)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto found = violations({c.source}, declared);
        ASSERT_FALSE(found.empty());
        EXPECT_NE(found.front().find(c.rule), std::string::npos) << found.front();
    }
    // What is allowed stays quiet.
    const std::vector<Source> fine = {
        {"main.cpp", "#include \"startup/server.hpp\"\n"},
        {"http/server.cpp", "#include <boost/asio.hpp>\n#include <boost/beast/http.hpp>\n"},
        {"db/catalogue.hpp", "#include \"records/professions.hpp\"\n#include <vector>\n"},
        {"api/groups.cpp", "#include \"db/error.hpp\"\n#include \"app_state/app_state.hpp\"\n"},
        {"api/auth.cpp", "#include \"domain/accounts.hpp\"\n// #include \"startup/config.hpp\" is a comment\n"},
    };
    auto quiet = violations(fine, declared);
    EXPECT_TRUE(quiet.empty()) << quiet.front();
}

} // namespace
