/*
 * Turns a thread the system refuses to start into a returned reason instead of an exception, and
 * gives back to the caller any job the thread was meant to run.
 */
#include "util/thread_starter.hpp"

#include <exception>
#include <memory>
#include <utility>

namespace velmora::util {

namespace {
std::thread own_thread(std::function<void()> body) { return std::thread(std::move(body)); }
} // namespace

// A limit of 0 becomes 1, so at_limit() stays false until one thread has started.
ThreadStarter::ThreadStarter(std::size_t max_threads, Start start)
    : max_threads_(max_threads ? max_threads : 1), start_(start ? std::move(start) : Start(own_thread)) {}

std::thread ThreadStarter::first(std::function<void()> body) {
    std::thread thread = start_(std::move(body));
    ++started_;
    return thread;
}

std::expected<std::thread, std::string> ThreadStarter::another(Job& job, std::function<void(Job first)> body) {
    // The job waits here until its thread runs: a thread that is refused
    // never takes it, and it goes back to the caller.
    auto handed = std::make_shared<Job>(std::move(job));
    try {
        // The shared pointer keeps this lambda copyable, as std::function requires, whatever the
        // job itself allows, and lets the catch blocks below reach the job.
        std::thread thread = start_([handed, body = std::move(body)] { body(std::move(*handed)); });
        // Counted only once the start has succeeded, so a refused thread uses up none of the
        // limit.
        ++started_;
        return thread;
    } catch (const std::exception& e) {
        job = std::move(*handed);
        return std::unexpected(std::string(e.what()));
    } catch (...) {
        job = std::move(*handed);
        throw;
    }
}

std::expected<std::thread, std::string> start_thread(const ThreadStarter::Start& start, std::function<void()> body) {
    try {
        return start ? start(std::move(body)) : own_thread(std::move(body));
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

} // namespace velmora::util
