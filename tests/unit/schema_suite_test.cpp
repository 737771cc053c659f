// Runs the official JSON Schema test suite (drafts 4, 6, 7, 2019-09 and
// 2020-12, required and optional files) against the validator. Each suite
// file is one test case; every failing suite case is reported by file, group
// and description. References to http://localhost:1234/ are served from the
// suite's remotes/ directory, registered before compiling.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "json/reader.hpp"
#include "schema/schema.hpp"

namespace fs = std::filesystem;
using velmora::json::Value;
namespace schema = velmora::schema;

namespace {

const fs::path kSuite = fs::path(VELMORA_TESTDATA_DIR) / "json-schema-test-suite";

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// A file that does not parse is recorded as a non-fatal failure and yields a default Value, so
// callers need no error path of their own.
Value parse_file(const fs::path& p) {
    auto v = velmora::json::parse_value(read_file(p));
    if (!v) {
        ADD_FAILURE() << p << ": " << v.error().text();
        return Value();
    }
    return std::move(*v);
}

// Built on the first call and shared by all cases, since the function-local static is initialised
// once. A file remotes/a/b.json is registered under the base address followed by "a/b.json".
const schema::Registry& remotes() {
    static const schema::Registry registry = [] {
        schema::Registry r;
        fs::path root = kSuite / "remotes";
        for (auto& e : fs::recursive_directory_iterator(root)) {
            if (!e.is_regular_file() || e.path().extension() != ".json") continue;
            // generic_string() writes forward slashes on every platform, which the registered URI
            // needs.
            std::string rel = fs::relative(e.path(), root).generic_string();
            r.add("http://localhost:1234/" + rel, parse_file(e.path()));
        }
        return r;
    }();
    return registry;
}

struct SuiteFile {
    std::string draft_dir;
    schema::Draft draft;
    fs::path path;
    std::string name; // gtest-safe
};

// googletest finds this by argument-dependent lookup when it prints a parameter; without it a
// failing case would show the raw bytes of the struct.
void PrintTo(const SuiteFile& f, std::ostream* os) { *os << f.path.generic_string(); }

std::vector<SuiteFile> suite_files() {
    const std::pair<const char*, schema::Draft> drafts[] = {
        {"draft4", schema::Draft::Draft4},
        {"draft6", schema::Draft::Draft6},
        {"draft7", schema::Draft::Draft7},
        {"draft2019-09", schema::Draft::Draft2019_09},
        {"draft2020-12", schema::Draft::Draft2020_12},
    };
    std::vector<SuiteFile> out;
    for (auto [dir, draft] : drafts) {
        fs::path root = kSuite / "tests" / dir;
        // recursive_directory_iterator throws on a missing path, so a draft whose directory is
        // absent is left out and adds no cases.
        if (!fs::is_directory(root)) continue;
        std::vector<fs::path> files;
        for (auto& e : fs::recursive_directory_iterator(root)) {
            if (e.is_regular_file() && e.path().extension() == ".json") files.push_back(e.path());
        }
        // Directory iteration has no specified order; sorting keeps the order of cases the same
        // between runs and machines.
        std::sort(files.begin(), files.end());
        for (auto& p : files) {
            // For example tests/draft7/optional/format/date.json gives
            // "draft7_optional/format/date", and the loop below turns it into
            // "draft7_optional_format_date".
            std::string name = std::string(dir) + "_" + fs::relative(p, root).replace_extension().generic_string();
            for (char& c : name) {
                // googletest accepts only ASCII letters, digits and underscores in a parameter
                // name. The cast matters because std::isalnum is undefined for negative char
                // values.
                if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
            }
            out.push_back({dir, draft, p, name});
        }
    }
    return out;
}

class SchemaSuite : public testing::TestWithParam<SuiteFile> {};

TEST_P(SchemaSuite, MatchesExpectedResults) {
    const SuiteFile& f = GetParam();
    Value cases = parse_file(f.path);
    ASSERT_TRUE(cases.is_array()) << f.path;
    schema::Options options;
    options.default_draft = f.draft;
    // The format files test formats as assertions; elsewhere the suite
    // expects each draft's own default.
    if (f.path.parent_path().filename() == "format") options.assert_formats = true;
    for (auto& c : cases.as_array()) {
        const std::string& group = c.find("description")->as_string();
        auto compiled = schema::compile(*c.find("schema"), remotes(), options);
        // A group that does not compile is reported once and its tests are skipped, as there is
        // nothing to run them against; the later groups of the file still run.
        if (!compiled) {
            ADD_FAILURE() << "[" << group << "] does not compile: " << compiled.error().message();
            continue;
        }
        for (auto& t : c.find("tests")->as_array()) {
            bool expected = t.find("valid")->as_bool();
            // The result holds a value when the instance is valid and a violation otherwise, so
            // has_value() compares directly with the suite's "valid" flag.
            auto result = compiled->validate(*t.find("data"));
            EXPECT_EQ(result.has_value(), expected) << "[" << group << "] " << t.find("description")->as_string()
                                                    << (result ? std::string() : " -- " + result.error().message());
            // The collecting mode must agree with the first-violation mode.
            EXPECT_EQ(compiled->validate_all(*t.find("data")).empty(), expected)
                << "[" << group << "] " << t.find("description")->as_string() << " (all violations)";
        }
    }
}

// The generator returns the name prepared in suite_files(), so a single suite file can be picked
// with a test filter.
INSTANTIATE_TEST_SUITE_P(Suite, SchemaSuite, testing::ValuesIn(suite_files()),
                         [](const testing::TestParamInfo<SuiteFile>& info) { return info.param.name; });

} // namespace
