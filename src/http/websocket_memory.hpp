#pragma once
// Internal to the http module: the memory of WebSocket connections between
// their writes, and when it is given back.

#include <algorithm>
#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "util/executor.hpp"

namespace velmora::http {

// The write buffers the connections of one I/O thread have given back, for
// the next one that writes. A busy room connection empties its queue
// between almost every two writes; were its buffers freed and allocated anew
// each time, the allocator would hand that memory to the system and fault
// it in again, write after write. Once the thread's last connection has
// closed there is no next write to keep them for: the pool frees them all,
// so that a thread whose rooms have emptied holds none.
//
// One pool per thread, touched by that thread alone: no lock.
class WriteBufferPool {
public:
    // A write buffer starts at this size, so that the usual batch of a busy
    // connection needs one allocation, not a dozen of growing size.
    static constexpr std::size_t first_buffer_bytes = 4 * 1024;
    // A buffer larger than this (grown for a burst, a long snapshot) is
    // freed, not kept.
    static constexpr std::size_t kept_buffer_bytes = 64 * 1024;
    // What the pool keeps at the most.
    static constexpr std::size_t pooled_bytes_max = 1024 * 1024;

    // A buffer, empty; one with no memory when the pool has none.
    std::string take() {
        if (buffers_.empty()) return {};
        std::string b = std::move(buffers_.back());
        buffers_.pop_back();
        bytes_ -= b.capacity();
        return b;
    }

    // Takes `buffer`'s memory (it is left with none) or, when the pool is
    // full, the buffer is of a size it does not keep, or no connection of
    // the thread is left to use it, frees it.
    void give(std::string& buffer) {
        std::string b;
        b.swap(buffer);
        if (connections_ == 0 || b.capacity() < first_buffer_bytes || b.capacity() > kept_buffer_bytes ||
            bytes_ + b.capacity() > pooled_bytes_max)
            return;
        b.clear();
        bytes_ += b.capacity();
        buffers_.push_back(std::move(b));
    }

    // The thread's connections, from their start to the close of their
    // socket.
    void connection_opened() { ++connections_; }
    void connection_closed() {
        if (connections_ > 0) --connections_;
        if (connections_ == 0) {
            std::vector<std::string>().swap(buffers_);
            bytes_ = 0;
        }
    }

    // The capacities of the buffers kept.
    std::size_t bytes() const { return bytes_; }

private:
    std::vector<std::string> buffers_;
    std::size_t bytes_ = 0;
    std::size_t connections_ = 0;
};

// A connection's place among the connections of its I/O thread's pool:
// taken once, on that thread, when the connection is made, and given up
// exactly once, on that thread again: by release() when the socket closes,
// or else when the lease is destroyed. A connection may be destroyed on
// another thread (its handler held it last) or without its socket ever
// closing; its lease then posts the release to the pool's thread, so the
// count of that thread's pool still comes down, and no other thread's pool
// is touched.
class WriteBufferLease {
public:
    // The calling thread's own pool.
    using ThreadPool = WriteBufferPool& (*)();

    WriteBufferLease() = default;
    // On the connection's I/O thread; `thread` runs tasks there.
    WriteBufferLease(ThreadPool pool_of_this_thread, std::shared_ptr<util::Executor> thread)
        : pool_of_this_thread_(pool_of_this_thread), pool_(&pool_of_this_thread()), thread_(std::move(thread)) {
        pool_->connection_opened();
    }
    ~WriteBufferLease() { release(); }
    WriteBufferLease(WriteBufferLease&& other) noexcept
        : pool_of_this_thread_(other.pool_of_this_thread_), pool_(std::exchange(other.pool_, nullptr)),
          thread_(std::move(other.thread_)) {}
    WriteBufferLease& operator=(WriteBufferLease&& other) noexcept {
        if (this != &other) {
            release();
            pool_of_this_thread_ = other.pool_of_this_thread_;
            pool_ = std::exchange(other.pool_, nullptr);
            thread_ = std::move(other.thread_);
        }
        return *this;
    }
    WriteBufferLease(const WriteBufferLease&) = delete;
    WriteBufferLease& operator=(const WriteBufferLease&) = delete;

    // Gives the place up: at once on the pool's thread, else posted there.
    // Later calls change nothing.
    void release() {
        WriteBufferPool* pool = std::exchange(pool_, nullptr);
        if (!pool) return;
        if (pool == &pool_of_this_thread_()) {
            pool->connection_closed();
            return;
        }
        // The task runs on the pool's thread, while that thread (and so its
        // pool) lives; a thread that has ended runs no task and needs none.
        if (thread_) thread_->post([pool] { pool->connection_closed(); });
    }
    bool held() const { return pool_ != nullptr; }

private:
    ThreadPool pool_of_this_thread_ = nullptr;
    WriteBufferPool* pool_ = nullptr;
    std::shared_ptr<util::Executor> thread_;
};

// Counts a server's live connections and says when many of them have gone:
// once their number has fallen to half (or less) of its peak since it last
// said so, and by at least `min_drop`. Then the memory they held is free and
// worth giving back; a few connections coming and going are not.
class ConnectionDrops {
public:
    explicit ConnectionDrops(std::size_t min_drop) : min_drop_(min_drop) {}

    void opened() { peak_ = std::max(peak_, ++live_); }
    // True when this close completes such a drop.
    [[nodiscard]] bool closed() {
        if (live_ > 0) --live_;
        if (peak_ - live_ < min_drop_ || live_ > peak_ / 2) return false;
        peak_ = live_;
        return true;
    }

private:
    const std::size_t min_drop_;
    std::size_t live_ = 0;
    std::size_t peak_ = 0;
};

} // namespace velmora::http
