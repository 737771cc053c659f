// Cost of one recommendation over a large catalogue, run by hand:
//   cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELMORA_BENCH=ON -DVELMORA_TESTS=OFF
//   cmake --build build-bench --target matching_bench && build-bench/bench/matching_bench
// Prints microseconds per call for catalogues of 30, 300 and 3000
// professions with a full profile (RIASEC scores and strengths).

#include <chrono>
#include <cstdio>
#include <string>

#include "domain/profession_matching.hpp"

using namespace velmora::domain;

namespace {

std::vector<matching::Profession> catalogue(int n) {
    static const char* codes[] = {"RIC", "SEA", "ECS", "IRA", "AES", "CER", "SIA"};
    std::vector<matching::Profession> out;
    for (int i = 0; i < n; ++i) {
        matching::Profession p;
        p.slug = "beruf-" + std::to_string(i);
        p.title = "Beruf " + std::to_string(i);
        p.stats.interest = {static_cast<velmora::records::InterestTag>(i % 8),
                            static_cast<velmora::records::InterestTag>((i / 8) % 8)};
        p.stats.difficulty = static_cast<std::uint8_t>(1 + i % 5);
        if (i % 10) p.riasec = velmora::records::ProfessionRiasec{codes[i % 7]};
        out.push_back(std::move(p));
    }
    return out;
}

} // namespace

int main() {
    matching::RecommendRequest request;
    velmora::records::RiasecProfile riasec;
    riasec.version = "riasec-v1";
    riasec.scores = {{"R", 80}, {"I", 60}, {"A", 20}, {"S", 10}, {"E", 30}, {"C", 50}};
    riasec.type_code = "RIC";
    request.profile.riasec = riasec;
    request.profile.competence = matching::CompetenceProfile{
        {{"Mathematik", 70}, {"problemlösung", 90}, {"kommunikation", 40}, {"Teamfähigkeit", 65}}};
    for (int n : {30, 300, 3000}) {
        const auto professions = catalogue(n);
        const int rounds = 300000 / n;
        std::size_t sink = 0;
        auto t0 = std::chrono::steady_clock::now();
        for (int r = 0; r < rounds; ++r) sink += matching::recommend_professions(professions, request).size();
        double us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count() / rounds;
        std::printf("%5d professions: %9.1f us per recommendation (%zu)\n", n, us, sink % 7);
    }
}
