/*
 * Hashes and checks passwords with Argon2 on a bounded set of threads. A request enters through
 * on_hashing_thread, which posts a job and blocks on a future; post hands the job to an idle
 * thread, a new one or the queue, and run executes it. Hashing draws a salt and writes a PHC
 * string, while checking parses such a string, derives its parameters and computes the hash again
 * to compare. The queue, the idle list and the workers share one mutex, which is released before a
 * job runs.
 */
#include "auth/password.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <exception>
#include <future>
#include <limits>
#include <vector>

#include <sys/mman.h>

#include <argon2.h>
#include <openssl/crypto.h>

#include "auth/random.hpp"
#include "log/log.hpp"
#include "util/encoding.hpp"
#include "util/unicode.hpp"

namespace velmora::auth {

namespace {

constexpr std::string_view log_target = "velmora::auth::password";

constexpr std::uint32_t hash_t_cost = 2;
constexpr std::uint32_t hash_m_cost = 19456; // KiB
constexpr std::uint32_t hash_parallelism = 1;
constexpr std::size_t hash_salt_len = 16;
constexpr std::size_t hash_out_len = 32;

// The hash and salt bounds count decoded bytes, not Base64 characters.
constexpr std::size_t min_hash_len = 10;
constexpr std::size_t max_hash_len = 64;
constexpr std::size_t min_salt_len = 8;
constexpr std::uint32_t max_lanes = 0xFFFFFF;

bool is_b64_char(char c) { return util::base64_value(c) >= 0; }

// Unpadded standard Base64, strict: no padding, no stray trailing bits.
std::optional<std::string> b64_decode(std::string_view s) {
    // One character left over after groups of four carries 6 bits, too few for a byte. Two left
    // over give one byte, three give two.
    if (s.size() % 4 == 1) return std::nullopt;
    std::string out;
    out.reserve(s.size() * 3 / 4);
    std::uint32_t acc = 0;
    int bits = 0;
    for (char c : s) {
        int v = util::base64_value(c);
        if (v < 0) return std::nullopt;
        acc = (acc << 6) | static_cast<std::uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((acc >> bits) & 0xFF));
        }
    }
    // Leftover bits must be zero, so that each byte string has one spelling: "QQ" decodes to the
    // byte 0x41 with four zero bits left, while "QR" would give the same byte and is refused.
    if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
    return out;
}

// Unpadded standard Base64, as the PHC string form writes salt and hash.
std::string b64_encode(const unsigned char* data, std::size_t size) {
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    // Rounds up to whole characters: 16 bytes take 22, 32 bytes take 43.
    out.reserve((size * 4 + 2) / 3);
    std::uint32_t acc = 0;
    int bits = 0;
    for (std::size_t i = 0; i < size; ++i) {
        acc = (acc << 8) | data[i];
        bits += 8;
        while (bits >= 6) {
            bits -= 6;
            out.push_back(alphabet[(acc >> bits) & 0x3F]);
        }
    }
    // The remaining 2 or 4 bits are moved to the top of a last character, with zeros below them,
    // which is what b64_decode insists on.
    if (bits > 0) out.push_back(alphabet[(acc << (6 - bits)) & 0x3F]);
    return out;
}

// The memory of one computation, mapped for it and unmapped after it.
int map_memory(std::uint8_t** memory, std::size_t bytes) {
    void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    // mmap reports failure as MAP_FAILED, which is not null. *memory is left untouched then, so
    // that value never passes for a usable block.
    if (p == MAP_FAILED) return ARGON2_MEMORY_ALLOCATION_ERROR;
    *memory = static_cast<std::uint8_t*>(p);
    return ARGON2_OK;
}

void unmap_memory(std::uint8_t* memory, std::size_t bytes) {
    if (memory) munmap(memory, bytes);
}

bool is_ident(std::string_view s) {
    if (s.empty() || s.size() > 32) return false;
    for (char c : s)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
    return true;
}

// Wider than a number on purpose of syntax only: a value such as "abc" passes here, and
// supported_params then refuses it as no match rather than as a malformed string.
bool is_param_value(std::string_view s) {
    if (s.empty() || s.size() > 64) return false;
    for (char c : s)
        if (!(is_b64_char(c) || c == '.' || c == '-')) return false;
    return true;
}

// Decimal digits only, without a sign; leading zeros are accepted. A value past 32 bits, such as
// 4294967296, gives nothing instead of wrapping to 0.
std::optional<std::uint32_t> parse_u32(std::string_view s) {
    std::uint32_t v = 0;
    if (s.empty()) return std::nullopt;
    for (char c : s)
        if (c < '0' || c > '9') return std::nullopt;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    return v;
}

// Empty parts are kept and there is at least one part even for empty text: "a$$b" gives "a", ""
// and "b". parse_phc relies on this when it reads its first field without checking the count. The
// parts are views into s.
std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        std::size_t pos = s.find(sep, start);
        parts.push_back(s.substr(start, pos == std::string_view::npos ? std::string_view::npos : pos - start));
        if (pos == std::string_view::npos) break;
        start = pos + 1;
    }
    return parts;
}

// Salt and hash are raw bytes here. The length of the hash also decides how many bytes
// compute_match asks for.
struct Argon2Params {
    argon2_type type;
    std::uint32_t version;
    std::uint32_t m_cost;
    std::uint32_t t_cost;
    std::uint32_t lanes;
    std::string salt;
    std::string hash;
};

// The parameters a parsed string asks for, or nothing when it names
// something this verifier does not support.
std::optional<Argon2Params> supported_params(const PhcString& phc) {
    Argon2Params p{};
    if (phc.algorithm == "argon2id") p.type = Argon2_id;
    else if (phc.algorithm == "argon2i") p.type = Argon2_i;
    else if (phc.algorithm == "argon2d") p.type = Argon2_d;
    else return std::nullopt;

    p.version = phc.version.value_or(ARGON2_VERSION_13);
    if (p.version != ARGON2_VERSION_10 && p.version != ARGON2_VERSION_13) return std::nullopt;

    // A parameter the string leaves out keeps the default set here, so changing the constants also
    // changes how such a string is verified. The strings compute_hash writes name all three and
    // are not affected.
    p.m_cost = hash_m_cost;
    p.t_cost = hash_t_cost;
    p.lanes = hash_parallelism;
    for (const auto& [name, value] : phc.params) {
        auto v = parse_u32(value);
        if (!v) return std::nullopt;
        if (name == "m") p.m_cost = *v;
        else if (name == "t") p.t_cost = *v;
        else if (name == "p") p.lanes = *v;
        else return std::nullopt;
    }
    if (p.t_cost < 1 || p.lanes < 1 || p.lanes > max_lanes) return std::nullopt;
    // Argon2 needs at least 8 KiB of memory per lane: p=4 with m=31 is refused, m=32 passes.
    if (static_cast<std::uint64_t>(p.m_cost) < 8ull * p.lanes) return std::nullopt;

    if (!phc.salt || !phc.hash) return std::nullopt;
    // parse_phc has checked only the characters and length of the salt. Ten characters pass there
    // but decode to 7 bytes and fail here; eleven give the 8 bytes required.
    auto salt = b64_decode(*phc.salt);
    if (!salt || salt->size() < min_salt_len) return std::nullopt;
    if (phc.hash->size() < min_hash_len || phc.hash->size() > max_hash_len) return std::nullopt;
    p.salt = std::move(*salt);
    p.hash = *phc.hash;
    return p;
}

} // namespace

std::expected<PhcString, std::string> parse_phc(std::string_view s) {
    if (s.empty() || s.front() != '$')
        return std::unexpected(std::string("password hash string invalid: missing leading '$'"));
    // The fields are taken left to right, and i moves on only when a field is consumed. Version
    // and parameters are recognised by their shape, so when one is absent the same field is tried
    // as the next kind. "$argon2id$v=19$m=19456,t=2,p=1$salt$hash" fills all five places.
    auto fields = split(s.substr(1), '$');
    PhcString out;
    std::size_t i = 0;
    if (!is_ident(fields[i]))
        return std::unexpected(std::string("password hash string invalid: bad algorithm identifier"));
    out.algorithm = std::string(fields[i++]);

    if (i < fields.size() && fields[i].starts_with("v=")) {
        auto v = parse_u32(fields[i].substr(2));
        if (!v) return std::unexpected(std::string("password hash string invalid: bad version"));
        out.version = *v;
        ++i;
    }
    // An equals sign marks the parameter field, since an unpadded Base64 salt cannot contain one.
    if (i < fields.size() && fields[i].find('=') != std::string_view::npos) {
        for (std::string_view pair : split(fields[i], ',')) {
            std::size_t eq = pair.find('=');
            if (eq == std::string_view::npos)
                return std::unexpected(std::string("password hash string invalid: bad parameter"));
            std::string_view name = pair.substr(0, eq), value = pair.substr(eq + 1);
            if (!is_ident(name) || !is_param_value(value))
                return std::unexpected(std::string("password hash string invalid: bad parameter"));
            // Without this check the last of two equal names would win in supported_params.
            for (const auto& [n, _] : out.params)
                if (n == name) return std::unexpected(std::string("password hash string invalid: duplicate parameter"));
            out.params.emplace_back(std::string(name), std::string(value));
        }
        ++i;
    }
    if (i < fields.size()) {
        std::string_view salt = fields[i++];
        if (salt.size() < 4 || salt.size() > 64)
            return std::unexpected(std::string("password hash string invalid: bad salt"));
        for (char c : salt)
            if (!is_b64_char(c)) return std::unexpected(std::string("password hash string invalid: bad salt"));
        out.salt = std::string(salt);
    }
    if (i < fields.size()) {
        // The hash is decoded at once, so bad Base64 makes the string malformed, an error for the
        // caller of verify_password. A salt that does not decode is found later and counts as no
        // match.
        auto hash = b64_decode(fields[i++]);
        if (!hash || hash->empty())
            return std::unexpected(std::string("password hash string invalid: bad hash encoding"));
        out.hash = std::move(*hash);
    }
    if (i < fields.size()) return std::unexpected(std::string("password hash string invalid: trailing fields"));
    return out;
}

namespace {

// The password, salt and output of one computation, with the costs asked for.
struct Computation {
    argon2_type type;
    std::uint32_t version, m_cost, t_cost, lanes;
    // The password, salt and output are borrowed: whoever fills this in keeps them alive until
    // compute returns.
    std::string_view password;
    const std::uint8_t* salt;
    std::size_t salt_len;
    std::uint8_t* out;
    std::size_t out_len;
};

int compute(const Computation& c) {
    // The library takes 32-bit lengths. Without this check the cast below would cut the length of
    // a longer password, and only part of it would be hashed.
    if (c.password.size() > std::numeric_limits<std::uint32_t>::max()) return ARGON2_PWD_TOO_LONG;
    argon2_context ctx{};
    ctx.out = c.out;
    ctx.outlen = static_cast<std::uint32_t>(c.out_len);
    // libargon2 takes non-const pointers but does not write through them
    // (no ARGON2_FLAG_CLEAR_PASSWORD is set).
    ctx.pwd = reinterpret_cast<std::uint8_t*>(const_cast<char*>(c.password.data()));
    ctx.pwdlen = static_cast<std::uint32_t>(c.password.size());
    ctx.salt = const_cast<std::uint8_t*>(c.salt);
    ctx.saltlen = static_cast<std::uint32_t>(c.salt_len);
    ctx.t_cost = c.t_cost;
    ctx.m_cost = c.m_cost;
    ctx.lanes = c.lanes;
    // All lanes are computed one after another on the calling thread, so a job never occupies more
    // than one core. The thread count does not affect the hash; the lane count does.
    ctx.threads = 1;
    ctx.version = c.version;
    ctx.allocate_cbk = map_memory;
    ctx.free_cbk = unmap_memory;
    ctx.flags = ARGON2_DEFAULT_FLAGS;
    return argon2_ctx(&ctx, c.type);
}

[[nodiscard]] std::expected<std::string, AuthError> compute_hash(std::string_view password) {
    std::array<unsigned char, hash_salt_len> salt{};
    if (!random_bytes(salt.data(), salt.size()))
        return std::unexpected(AuthError::internal("secure random source failed"));
    std::array<unsigned char, hash_out_len> out{};
    int rc = compute({Argon2_id, ARGON2_VERSION_13, hash_m_cost, hash_t_cost, hash_parallelism, password, salt.data(),
                      salt.size(), out.data(), out.size()});
    if (rc != ARGON2_OK) {
        OPENSSL_cleanse(out.data(), out.size());
        return std::unexpected(AuthError::internal(argon2_error_message(rc)));
    }
    // Every cost is written into the string, because compute_match takes them from there and not
    // from the constants.
    std::string encoded = "$argon2id$v=" + std::to_string(ARGON2_VERSION_13) + "$m=" + std::to_string(hash_m_cost) +
                          ",t=" + std::to_string(hash_t_cost) + ",p=" + std::to_string(hash_parallelism) + "$" +
                          b64_encode(salt.data(), salt.size()) + "$" + b64_encode(out.data(), out.size());
    // OPENSSL_cleanse is used because a plain memset of a buffer about to go out of scope may be
    // optimised away.
    OPENSSL_cleanse(out.data(), out.size());
    return encoded;
}

[[nodiscard]] std::expected<bool, AuthError> compute_match(std::string_view password, std::string_view stored) {
    // Must come before parse_phc, which would report a blank string as malformed and turn an
    // account without a password into an error.
    if (velmora::util::unicode::trim(stored).empty()) return false;
    auto phc = parse_phc(stored);
    if (!phc) return std::unexpected(AuthError::internal(phc.error()));
    auto params = supported_params(*phc);
    if (!params) return false;

    // Sized by the stored hash: the output length is itself an input to Argon2, so a hash of
    // another length would differ throughout, and the comparison needs equal sizes.
    std::vector<unsigned char> computed(params->hash.size());
    int rc = compute({params->type, params->version, params->m_cost, params->t_cost, params->lanes, password,
                      reinterpret_cast<const std::uint8_t*>(params->salt.data()), params->salt.size(), computed.data(),
                      computed.size()});
    if (rc != ARGON2_OK) return false; // e.g. a memory cost the host cannot give
    // Takes the same time wherever the first difference lies, which memcmp does not promise.
    bool match = CRYPTO_memcmp(computed.data(), params->hash.data(), computed.size()) == 0;
    OPENSSL_cleanse(computed.data(), computed.size());
    return match;
}

// The hasher whose job the current thread runs, if any.
thread_local const PasswordHasher* current_hasher = nullptr;

} // namespace

// hardware_concurrency may return 0 when the count is unknown; the minimum covers that too.
std::size_t PasswordHasher::default_limit() { return std::max<std::size_t>(2, std::thread::hardware_concurrency()); }

// A limit of 0 becomes 1, since otherwise no thread could ever be started.
PasswordHasher::PasswordHasher(std::size_t limit, ThreadStart start)
    : limit_(std::max<std::size_t>(1, limit)), starter_(limit_, std::move(start)) {}

PasswordHasher::~PasswordHasher() {
    std::vector<std::thread> threads;
    {
        util::MutexLock lock(mutex_);
        stopping_ = true;
        // An idle thread woken with nothing handed ends; a busy one ends
        // once the queue is empty. No post() runs once destruction has
        // begun, so no thread is added.
        for (Worker* w : idle_) w->wake.notify_one();
        idle_.clear();
        // Only the thread handles leave the list; the Worker entries stay, because run still uses
        // them. The joins happen after the lock is released, as each thread needs the mutex to
        // reach its end.
        for (Worker& w : workers_) threads.push_back(std::move(w.thread));
    }
    for (auto& t : threads) t.join();
}

void PasswordHasher::on_burst_drained(std::function<void()> hook) {
    util::MutexLock lock(mutex_);
    drained_hook_ = std::move(hook);
}

void PasswordHasher::post(Job job) {
    std::optional<std::string> refused;
    bool no_thread = false;
    std::size_t threads = 0;
    {
        util::MutexLock lock(mutex_);
        if (!idle_.empty()) {
            // Taking the worker off the idle list under the lock keeps a second post from
            // overwriting its handed job before it wakes.
            Worker* w = idle_.back();
            idle_.pop_back();
            w->handed = std::move(job);
            w->wake.notify_one();
            return;
        }
        // Three ways on from here: a started thread has the job and post is done; a refusal leaves
        // the job to be queued or refused below; at the limit it is queued without a log line.
        if (!starter_.at_limit()) {
            refused =
                starter_.another_worker(workers_, job, [this](Worker& w, Job first) { run(w, std::move(first)); });
            if (!refused) return;
            threads = workers_.size();
        }
        // With no thread at all, nothing would ever take the job.
        no_thread = workers_.empty();
        if (!no_thread) queue_.push_back(std::move(job));
        if (!refused) return;
    }
    if (no_thread) {
        log::warn(log_target, "cannot start a hashing thread; the job is refused", {{"error", *refused}});
        // Runs outside the lock, on the caller's thread, so that whoever waits for the job learns
        // of the refusal.
        job(util::JobTurn::refused);
        return;
    }
    log::warn(log_target, "cannot start another hashing thread; the job waits for a busy one",
              {{"threads", static_cast<unsigned long long>(threads)}, {"error", *refused}});
}

PasswordHasher::Job PasswordHasher::next_waiting() {
    if (queue_.empty()) return nullptr;
    Job next = std::move(queue_.front());
    queue_.pop_front();
    // No thread is idle while jobs wait: those behind this one wait on for
    // a busy one.
    waiting_peak_ = std::max(waiting_peak_, queue_.size());
    return next;
}

// The mutex is held at the top of each round and released only around a job, the drained hook and
// the wait. A round runs the job in hand, then looks for a queued one, then for the end of a
// burst, and only then stops or goes idle.
void PasswordHasher::run(Worker& self, Job job) {
    current_hasher = this;
    util::JobTurn turn = util::JobTurn::at_once;
    util::MutexLock lock(mutex_);
    for (;;) {
        if (job) {
            lock.unlock();
            try {
                job(turn);
            } catch (...) {
                // A job answers for its own failures; this thread goes on.
            }
            job = nullptr; // what the job held goes before the thread waits
            lock.lock();
        }
        // The queue is looked at before stopping_, which is why jobs still queued at destruction
        // are run.
        if ((job = next_waiting())) {
            turn = util::JobTurn::after_waiting;
            continue;
        }
        // The last thread to go idle with the queue empty: a burst is over.
        if (idle_.size() + 1 == workers_.size() && waiting_peak_ > 0) {
            // The peak counts jobs left behind after one was taken. With a limit of 4, taking from
            // a queue of five leaves 4 and makes a burst; taking from a queue of four leaves 3 and
            // does not.
            const bool burst = waiting_peak_ >= limit_;
            // Reset before the hook runs, so the next round does not report the same burst again.
            waiting_peak_ = 0;
            if (burst && drained_hook_) {
                auto hook = drained_hook_; // a copy: it runs without the lock
                lock.unlock();
                try {
                    hook();
                } catch (...) {
                    // Only a hint that memory could be given back.
                }
                lock.lock();
                continue; // jobs may have come meanwhile
            }
        }
        if (stopping_) return;
        idle_.push_back(&self);
        while (!self.handed && !stopping_) self.wake.wait(mutex_);
        if (!self.handed) return; // stopping, and taken off the idle list
        job = std::move(self.handed);
        // A moved-from job need not test as empty, and the wait loop above tests exactly that.
        self.handed = nullptr;
        turn = util::JobTurn::at_once;
    }
}

template <class T, class F> T PasswordHasher::on_hashing_thread(F fn) {
    // A job already on one of this hasher's threads computes directly. If it posted and waited, it
    // would hold its thread meanwhile, and with a limit of 1 it would wait for itself forever.
    if (current_hasher == this) return fn();
    std::promise<T> promise;
    std::future<T> result = promise.get_future();
    // The references to promise and fn hold because this function does not return before the
    // result is set.
    post([&promise, &fn](util::JobTurn turn) {
        try {
            if (turn == util::JobTurn::refused)
                promise.set_value(T(std::unexpect, AuthError::internal("no hashing thread could be started")));
            else promise.set_value(fn());
        } catch (...) {
            // An exception has to reach the promise: run swallows whatever escapes a job, and the
            // caller would then wait in get() without end.
            promise.set_exception(std::current_exception());
        }
    });
    return result.get();
}

std::expected<std::string, AuthError> PasswordHasher::hash_password(std::string_view password) {
    // The view is captured, not the text; the caller is blocked until the job is done, so its
    // password stays in place.
    return on_hashing_thread<std::expected<std::string, AuthError>>([password] { return compute_hash(password); });
}

std::expected<bool, AuthError> PasswordHasher::verify_password(std::string_view password, std::string_view stored) {
    return on_hashing_thread<std::expected<bool, AuthError>>(
        [password, stored] { return compute_match(password, stored); });
}

} // namespace velmora::auth
