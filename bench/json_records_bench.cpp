// Throughput of the record readers and writers, run by hand: built with the
// benchmarks (README, "Benchmarks") as build-bench/bench/json_records_bench.
// Prints MB/s for reading a profession body, reading a value, and writing.

#include <chrono>
#include <cstdio>
#include <string>

#include "domain/professions.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"

namespace json = velmora::json;
using velmora::records::Profession;

namespace {

// Builds one profession body whose dialog has 40 nodes, n0 to n39. The umlauts put multi-byte
// characters in the strings, and the "unknown" member adds nested arrays, a bool and a null.
std::string sample() {
    std::string nodes;
    for (int i = 0; i < 40; ++i) {
        if (i) nodes += ",";
        nodes += "\"n" + std::to_string(i) +
                 "\":{\"text\":\"Hallo, ich bin Köchin und erkläre dir meinen Beruf.\","
                 "\"choices\":[{\"text\":\"Weiter\",\"goto\":\"n" +
                 std::to_string(i + 1) + "\"},{\"text\":\"Ende\"}]}";
    }
    // The closing braces end, in order, the nodes, the dialog and the whole object.
    return R"({"slug":"koechin","title":"Köchin","description":"Kocht in Restaurants und Kantinen.",)"
           R"("stats":{"interest":["handwerk","kreativ"],"difficulty":3},"reward":{"badge":"kochmuetze","xp":120},)"
           R"("booth":{"x":12.5,"y":0,"z":-3.25,"rot_y":1.5707964,"avatar_id":"c"},"unknown":[1,2,{"deep":[true,null]}],)"
           R"("dialog":{"slug":"koechin","start":"n0","nodes":{)" +
           nodes + "}}}";
}

// `bytes` is the size of one round, so 5000 bytes over 20000 rounds in 0.5 s print as 200 MB/s,
// with a MB of 1e6 bytes. `f` must return a number: the sum is printed, which keeps the optimiser
// from dropping the calls as unused.
template <class F> void run(const char* what, std::size_t bytes, F&& f) {
    const int rounds = 20000;
    auto t0 = std::chrono::steady_clock::now();
    std::size_t sink = 0;
    for (int i = 0; i < rounds; ++i) sink += f();
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::printf("%-28s %8.1f MB/s  (%zu)\n", what, bytes * double(rounds) / s / 1e6, sink % 7);
}

} // namespace

int main() {
    std::string body = sample();
    // Parsed once outside the timing. The lambdas below dereference their results unchecked,
    // relying on this same body having been read here.
    Profession p = json::read_body<Profession>(body).value();
    json::Value v = json::parse_value(body).value();
    std::string out = json::to_json(p);
    run("read_body<Profession>", body.size(), [&] { return json::read_body<Profession>(body)->dialog->nodes.size(); });
    run("parse_value", body.size(), [&] { return json::parse_value(body)->as_object().size(); });
    // Starts from the parsed tree, so text parsing is not timed; dividing by the body size keeps
    // the rate comparable with the two above.
    run("read_value<Profession>", body.size(), [&] { return json::read_value<Profession>(v)->slug.size(); });
    // The writers are rated by the bytes they produce, not by the size of the input body.
    run("to_json(Profession)", out.size(), [&] { return json::to_json(p).size(); });
    run("to_json(to_value(Profession))", out.size(), [&] { return json::to_json(json::to_value(p)).size(); });
}
