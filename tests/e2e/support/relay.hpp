#pragma once
// A TCP relay of the test's own between a server under test and its
// PostgreSQL server, which the test can freeze: it then forwards nothing in
// either direction and accepts no connection, while every socket stays
// open. From the server's side that is a database whose processes stand
// still (as under SIGSTOP): connections are made and bytes are taken in by
// the system, and nothing ever answers. Or it can hold what it forwards, as
// a network that is slow: a database that answers every statement, late.
// The PostgreSQL cluster itself is shared by tests running in parallel and
// is never stopped.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace e2e {

class FreezableRelay {
public:
    // Relays to the host and port that the PostgreSQL URL names.
    explicit FreezableRelay(const std::string& postgres_url);
    ~FreezableRelay();
    FreezableRelay(const FreezableRelay&) = delete;
    FreezableRelay& operator=(const FreezableRelay&) = delete;

    // The URL with the relay's loopback address and port in place of the
    // server's.
    std::string url() const;

    void freeze();
    void thaw();
    // Every round of forwarding waits this long first (each way of a round
    // trip takes a round).
    void delay(std::chrono::milliseconds each_round);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace e2e
