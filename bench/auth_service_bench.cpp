// Rate-limit checks and session lookups of the authentication service under
// a full map, run by hand: built with the benchmarks (README, "Benchmarks")
// as build-bench/bench/auth_service_bench.
// Prints checks per second with 19,000 live limiter keys, checks per second
// once a zone is full (each new key evicting an old one), the cost of a check
// of an account's or a code's window with 20,000 of each held, session
// lookups per second with every pupil session the store allows, and the cost
// of one hash and one verify (what a login with a wrong password costs
// beside its checks).

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "auth/password.hpp"
#include "auth/service.hpp"

using namespace velmora::auth;
using Timer = std::chrono::steady_clock;

namespace {

double per_second(std::size_t n, Timer::duration d) {
    return static_cast<double>(n) / std::chrono::duration<double>(d).count();
}

} // namespace

int main() {
    AuthService auth;
    for (int i = 0; i < 19000; ++i) auth.limiter.check_ticket("vm_fill_" + std::to_string(i));

    constexpr std::size_t checks = 200000;
    auto t0 = Timer::now();
    for (std::size_t i = 0; i < checks; ++i) auth.limiter.check_login("10.0.0.1", "user" + std::to_string(i % 50));
    std::printf("limiter: %.0f login checks/s with %zu keys\n", per_second(checks, Timer::now() - t0),
                auth.limiter.key_count());
    // The same from IPv6 addresses, each read and cut to its /64.
    auto t0v6 = Timer::now();
    for (std::size_t i = 0; i < checks; ++i)
        auth.limiter.check_login("2001:db8:1:2:3:4:5:" + std::to_string(i % 50), "user" + std::to_string(i % 50));
    std::printf("limiter: %.0f login checks/s from IPv6 addresses\n", per_second(checks, Timer::now() - t0v6));

    for (int i = 0; i < 1000; ++i) auth.limiter.check_ticket("vm_top_" + std::to_string(i));
    auto t1 = Timer::now();
    constexpr std::size_t full_checks = 200000;
    for (std::size_t i = 0; i < full_checks; ++i) auth.limiter.check_ticket("vm_new_" + std::to_string(i));
    std::printf("limiter: %.0f checks/s on a full zone, %zu keys in all\n", per_second(full_checks, Timer::now() - t1),
                auth.limiter.key_count());

    // The row windows: 20,000 accounts and 20,000 codes, all within their
    // windows, then checks of both (ten per account allowed, ninety per code).
    for (int i = 0; i < 20000; ++i) {
        auth.limiter.check_login_account("00000000-0000-4000-8000-" + std::to_string(100000000000 + i));
        auth.limiter.check_redeem_row("CODE" + std::to_string(100000 + i));
    }
    constexpr std::size_t row_checks = 200000;
    auto t6 = Timer::now();
    for (std::size_t i = 0; i < row_checks; ++i) {
        auth.limiter.check_login_account("00000000-0000-4000-8000-" + std::to_string(100000000000 + i % 20000));
        auth.limiter.check_redeem_row("CODE" + std::to_string(100000 + i % 20000));
    }
    std::printf("limiter: %.2f us per row check (account and code alternately), %zu keys in all\n",
                std::chrono::duration<double, std::micro>(Timer::now() - t6).count() / (2.0 * row_checks),
                auth.limiter.key_count());

    std::vector<std::string> tokens;
    // Pupils may hold all but the staff's share of the store.
    for (std::size_t i = 0; i < auth.max_pupil_sessions(); ++i)
        tokens.push_back(*auth.create_student_session("Kind", "a", "g", std::nullopt));
    constexpr std::size_t lookups = 2000;
    auto t2 = Timer::now();
    for (std::size_t i = 0; i < lookups; ++i) (void)auth.session_lookup(tokens[i * 7 % tokens.size()]);
    std::printf("sessions: %.0f lookups/s with %zu live sessions\n", per_second(lookups, Timer::now() - t2),
                auth.session_count());

    auto t3 = Timer::now();
    auto hash = auth.passwords.hash_password("correct horse battery");
    auto t4 = Timer::now();
    (void)auth.passwords.verify_password("correct horse battery", *hash);
    auto t5 = Timer::now();
    std::printf("password: hash %.1f ms, verify %.1f ms\n", std::chrono::duration<double, std::milli>(t4 - t3).count(),
                std::chrono::duration<double, std::milli>(t5 - t4).count());
}
