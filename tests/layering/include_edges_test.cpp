// The layering of src/, checked on the include lines themselves (quoted or
// in angle brackets alike: both compile, since src/ is on the include path):
//  - every module has a rank in the order of the layers below, and includes
//    only modules of a lower rank: an edge that runs up or sideways fails,
//    whether CMakeLists.txt declares it or not, and so does a declared one;
//  - the handlers reach storage only through the rules: src/api includes
//    no storage header but db/error.hpp, whose failure it answers;
//  - Beast and Asio stay inside the platform layer (boost/beast, boost/asio
//    outside src/http);
//  - every module includes only the modules CMakeLists.txt says it uses, so
//    the declared dependency edges are the real ones.
// The same checker runs over planted sources, so the test is known to fail
// on each forbidden edge.

#include <gtest/gtest.h>

#include "source_tree.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;

using Declared = std::map<std::string, std::set<std::string>>; // module -> modules it may include

// A module's place in the order of the layers: it may include a module whose
// `high` is below its own `low`. The HTTP platform sits beside records,
// storage, services and rules, so it spans their ranks: it uses the base
// only, and only what lies above the rules uses it.
struct Rank {
    int low = 0;
    int high = 0;
    std::string layer;
};
using Ranks = std::map<std::string, Rank>;

// The order of the layers, from the bottom (README.md, Layout, draws it).
Ranks tree_ranks() {
    Ranks r;
    auto put = [&](int low, int high, const char* layer, std::initializer_list<const char*> modules) {
        for (const char* m : modules) r[m] = Rank{low, high, layer};
    };
    put(0, 0, "base", {"util"});
    put(1, 1, "base", {"log", "json"});
    put(2, 2, "base", {"schema"});
    put(3, 3, "records", {"records"});
    put(4, 4, "storage", {"db"});
    put(5, 5, "services", {"auth", "content_store", "presence"});
    put(6, 6, "rules", {"domain"});
    put(7, 7, "advice and seeding", {"ai", "seed"});
    put(8, 8, "application state", {"app_state"});
    put(9, 9, "handlers", {"api"});
    put(10, 10, "start-up", {"startup"});
    put(11, 11, "process entry", {"main"});
    put(3, 6, "HTTP platform", {"http"});
    return r;
}

// Why the edge from -> to breaks the order, or nothing when it keeps it.
std::string order_broken(const Ranks& ranks, const std::string& from, const std::string& to) {
    auto f = ranks.find(from), t = ranks.find(to);
    if (f == ranks.end()) return from + " has no place in the order of the layers";
    if (t == ranks.end()) return to + " has no place in the order of the layers";
    if (t->second.high < f->second.low) return "";
    const bool up = t->second.low > f->second.high;
    return from + " (" + f->second.layer + ") -> " + to + " (" + t->second.layer + ") runs " + (up ? "up" : "sideways");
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

// Every broken rule, one line each: the declared edges first, then the
// include lines.
std::vector<std::string> violations(const std::vector<Source>& sources, const Declared& declared, const Ranks& ranks) {
    std::vector<std::string> out;
    for (const auto& [mod, deps] : declared)
        for (const auto& to : deps) {
            if (!declared.contains(to)) continue; // a library not of ours
            auto broken = order_broken(ranks, mod, to);
            if (!broken.empty()) out.push_back("CMakeLists.txt declares " + mod + " -> " + to + ": " + broken);
        }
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
            if (slash == std::string::npos) continue;
            const std::string to = target.substr(0, slash);
            if (to == mod || !declared.contains(to)) continue; // own module, or not one of ours
            auto broken = order_broken(ranks, mod, to);
            if (!broken.empty()) out.push_back(where + ": " + broken);
            if (mod == "api" && to == "db" && target != "db/error.hpp")
                out.push_back(where + ": handlers reach storage through the rules (api -> db)");
            auto it = declared.find(mod);
            if (it == declared.end() || !it->second.contains(to))
                out.push_back(where + ": CMakeLists.txt does not declare " + mod + " -> " + to);
        }
    }
    return out;
}

Declared tree_declared() { return declared_edges(read_file(fs::path(VELMORA_SOURCE_DIR) / "CMakeLists.txt")); }

TEST(IncludeEdges, TheTreeKeepsItsLayers) {
    const auto sources = tree_sources();
    ASSERT_GT(sources.size(), 100u) << "src/ not found below " << VELMORA_SOURCE_DIR;
    const auto declared = tree_declared();
    ASSERT_TRUE(declared.contains("db") && declared.contains("http") && declared.contains("startup"));
    std::string report;
    for (const auto& v : violations(sources, declared, tree_ranks())) report += v + "\n";
    EXPECT_TRUE(report.empty()) << report;
}

TEST(IncludeEdges, EachForbiddenEdgeIsReported) {
    struct Case {
        const char* name;
        Source source;
        std::vector<std::pair<std::string, std::string>> declare; // edges added to CMakeLists.txt's
        const char* rule;                                         // a piece of the expected report line
    };
    const std::vector<Case> cases = {
        {"storage includes a rule",
         {"db/users.cpp", "#include \"domain/users.hpp\"\n"},
         {},
         "db (storage) -> domain (rules) runs up"},
        {"the same in angle brackets",
         {"db/users.cpp", "#include <domain/users.hpp>\n"},
         {},
         "includes domain/users.hpp: db (storage) -> domain (rules) runs up"},
        {"an upward edge declared",
         {"db/users.cpp", "#include \"domain/users.hpp\"\n"},
         {{"db", "domain"}},
         "CMakeLists.txt declares db -> domain: db (storage) -> domain (rules) runs up"},
        {"a sideways edge declared",
         {"auth/service.cpp", "#include \"presence/room.hpp\"\n"},
         {{"auth", "presence"}},
         "declares auth -> presence: auth (services) -> presence (services) runs sideways"},
        {"storage uses the HTTP platform beside it",
         {"db/pool.cpp", "#include <http/client.hpp>\n"},
         {},
         "db (storage) -> http (HTTP platform) runs sideways"},
        {"the platform uses a record",
         {"http/server.cpp", "#include \"records/dialogs.hpp\"\n"},
         {},
         "http (HTTP platform) -> records (records) runs sideways"},
        {"api includes startup",
         {"api/auth.cpp", "#include \"startup/config.hpp\"\n"},
         {},
         "api (handlers) -> startup (start-up) runs up"},
        {"domain includes startup",
         {"domain/users.cpp", "  #  include \"startup/state.hpp\"\n"},
         {},
         "domain (rules) -> startup (start-up) runs up"},
        {"a module without a rank",
         {"metrics/count.cpp", "#include \"util/time.hpp\"\n"},
         {{"metrics", "util"}},
         "metrics has no place in the order of the layers"},
        {"Beast in the api", {"api/web.cpp", "#include <boost/beast/http.hpp>\n"}, {}, "stay inside src/http"},
        {"Asio in presence", {"presence/presence.hpp", "#include <boost/asio.hpp>\n"}, {}, "stay inside src/http"},
        {"undeclared edge", {"auth/service.cpp", "#include \"json/value.hpp\"\n"}, {}, "does not declare auth -> json"},
        {"a handler queries storage", {"api/ws.cpp", "#include <db/users.hpp>\n"}, {}, "(api -> db)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto declared = tree_declared();
        for (const auto& [from, to] : c.declare) declared[from].insert(to);
        const auto found = violations({c.source}, declared, tree_ranks());
        std::string report;
        for (const auto& v : found) report += v + "\n";
        EXPECT_TRUE(std::any_of(found.begin(), found.end(), [&](const std::string& v) {
            return v.find(c.rule) != v.npos;
        })) << report;
    }
    // What is allowed stays quiet.
    const std::vector<Source> fine = {
        {"main.cpp", "#include \"startup/server.hpp\"\n"},
        {"http/server.cpp", "#include <boost/asio.hpp>\n#include <boost/beast/http.hpp>\n#include <util/time.hpp>\n"},
        {"ai/provider.cpp", "#include <http/client.hpp>\n"},
        {"db/catalogue.hpp", "#include \"records/professions.hpp\"\n#include <vector>\n#include <sys/stat.h>\n"},
        {"api/groups.cpp", "#include \"db/error.hpp\"\n#include \"app_state/app_state.hpp\"\n"},
        {"api/auth.cpp", "#include \"domain/accounts.hpp\"\n// #include \"startup/config.hpp\" is a comment\n"},
    };
    auto quiet = violations(fine, tree_declared(), tree_ranks());
    EXPECT_TRUE(quiet.empty()) << quiet.front();
}

} // namespace
