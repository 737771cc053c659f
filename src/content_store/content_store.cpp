#include "content_store/content_store.hpp"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <utility>

#include "log/log.hpp"
#include "util/encoding.hpp"
#include "util/report.hpp"

namespace velmora::content_store {

namespace fs = std::filesystem;

namespace {

std::error_code last_error() { return {errno, std::system_category()}; }

bool is_valid_ext(std::string_view ext) {
    if (ext.empty() || ext.size() > 16) return false;
    for (char c : ext) {
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
    }
    return true;
}

// A relative path as stored in file_path: it must stay below the root.
bool is_safe_rel_path(std::string_view rel) {
    if (rel.empty()) return false;
    fs::path p(rel);
    if (p.is_absolute() || p.has_root_name()) return false;
    for (const auto& part : p) {
        if (part == "..") return false;
    }
    return true;
}

// A name no other write uses: 16 random hex digits, or a process-local
// counter should the random source fail (O_EXCL still guards the name).
std::string unique_token() {
    unsigned char raw[8];
    if (RAND_bytes(raw, sizeof raw) == 1) return util::lower_hex(raw, sizeof raw);
    static std::atomic<std::uint64_t> counter{0};
    char buf[48];
    std::snprintf(buf, sizeof buf, "%d-%llu", static_cast<int>(::getpid()),
                  static_cast<unsigned long long>(counter.fetch_add(1)));
    return buf;
}

class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_;
};

// Create a fresh temporary file next to `final_path`. When its directory has
// gone missing (removed while the server runs), recreate it and try once more.
std::error_code create_temp(const fs::path& final_path, std::string_view prefix, fs::path& temp, int& fd) {
    const fs::path dir = final_path.parent_path();
    bool recreated = false;
    for (int attempt = 0; attempt < 4; ++attempt) {
        temp = dir / (std::string(prefix) + "." + unique_token() + ".partial");
        fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd >= 0) {
            // Held until the file is closed: tells a starting server that
            // this temporary file is in use (see remove_leftover_temp_files).
            ::flock(fd, LOCK_EX | LOCK_NB);
            return {};
        }
        auto ec = last_error();
        if (ec == std::errc::file_exists) continue;
        if (ec == std::errc::no_such_file_or_directory && !recreated) {
            recreated = true;
            if (auto e = ensure_parent_dir(temp)) return e;
            continue;
        }
        return ec;
    }
    return std::make_error_code(std::errc::file_exists);
}

std::error_code write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return last_error();
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

std::error_code sync_and_close(int fd) {
    std::error_code ec;
    if (::fsync(fd) != 0) ec = last_error();
    if (::close(fd) != 0 && !ec) ec = last_error();
    return ec;
}

std::error_code sync_dir(const fs::path& dir) {
    Fd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (d.get() < 0) return last_error();
    if (::fsync(d.get()) != 0) return last_error();
    return {};
}

// Move the temporary file to its final name unless that name exists: a
// stored file is never replaced, not even by a racing write of the same
// content. `existed` tells the caller that the other file won.
std::error_code rename_no_replace(const fs::path& temp, const fs::path& target, bool& existed) {
    existed = false;
    if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) return {};
    auto ec = last_error();
    if (ec == std::errc::file_exists) {
        existed = true;
        return {};
    }
    if (ec == std::errc::invalid_argument || ec == std::errc::function_not_supported ||
        ec == std::errc::operation_not_supported) {
        // File systems without the no-replace flag: a hard link fails when the
        // target exists, which keeps the rule; without hard links either,
        // fall back to a plain rename after one more existence test.
        if (::link(temp.c_str(), target.c_str()) == 0) {
            ::unlink(temp.c_str());
            return {};
        }
        auto lec = last_error();
        if (lec == std::errc::file_exists) {
            existed = true;
            return {};
        }
        std::error_code exists_ec;
        if (fs::exists(target, exists_ec)) {
            existed = true;
            return {};
        }
        if (::rename(temp.c_str(), target.c_str()) == 0) return {};
        return last_error();
    }
    return ec;
}

// The last steps of every write: rename (recreating a vanished directory
// once), then make the new name durable. The temporary file is gone
// afterwards, whatever the outcome.
std::error_code move_into_place(const fs::path& temp, const fs::path& target) {
    bool existed = false;
    auto ec = rename_no_replace(temp, target, existed);
    if (ec == std::errc::no_such_file_or_directory) {
        if (auto e = ensure_parent_dir(target)) {
            ::unlink(temp.c_str());
            return e;
        }
        ec = rename_no_replace(temp, target, existed);
    }
    if (ec || existed) {
        ::unlink(temp.c_str());
        return ec;
    }
    return sync_dir(target.parent_path());
}

} // namespace

// ---------------------------------------------------------------- errors

std::string ContentStoreError::message() const {
    switch (kind_) {
    case Kind::Root: return "content store root error: " + text_;
    case Kind::NotFound: return "content not found for hash " + text_;
    case Kind::Io: return os_error_text(io_);
    }
    return {};
}

// ---------------------------------------------------------------- hashing

struct Sha256::Ctx {
    EVP_MD_CTX* md = nullptr;
};

Sha256::Sha256() : ctx_(new Ctx) {
    ctx_->md = EVP_MD_CTX_new();
    ok_ = ctx_->md != nullptr && EVP_DigestInit_ex(ctx_->md, EVP_sha256(), nullptr) == 1;
}

Sha256::~Sha256() {
    if (ctx_) {
        EVP_MD_CTX_free(ctx_->md);
        delete ctx_;
    }
}

Sha256::Sha256(Sha256&& o) noexcept : ctx_(std::exchange(o.ctx_, nullptr)), ok_(std::exchange(o.ok_, false)) {}

Sha256& Sha256::operator=(Sha256&& o) noexcept {
    if (this != &o) {
        std::swap(ctx_, o.ctx_);
        std::swap(ok_, o.ok_);
    }
    return *this;
}

void Sha256::update(std::string_view bytes) {
    if (ok_ && !bytes.empty()) ok_ = EVP_DigestUpdate(ctx_->md, bytes.data(), bytes.size()) == 1;
}

std::string Sha256::finish() {
    if (!ok_) return {};
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    ok_ = false;
    if (EVP_DigestFinal_ex(ctx_->md, digest, &len) != 1) return {};
    return util::lower_hex(digest, len);
}

bool is_content_hash(std::string_view text) {
    if (text.size() != 64) return false;
    for (char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

std::string pack_rel_path(std::string_view hash) { return std::string(hash) + ".pck"; }

std::string media_rel_path(std::string_view hash, std::string_view ext) {
    return "media/" + std::string(hash) + "." + std::string(ext);
}

std::error_code ensure_parent_dir(const fs::path& path) {
    fs::path parent = path.parent_path();
    if (parent.empty()) return {};
    std::error_code ec;
    fs::create_directories(parent, ec);
    return ec;
}

// ---------------------------------------------------------------- reading

ContentFile::ContentFile(ContentFile&& o) noexcept : fd_(std::exchange(o.fd_, -1)), size_(o.size_) {}

ContentFile& ContentFile::operator=(ContentFile&& o) noexcept {
    if (this != &o) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(o.fd_, -1);
        size_ = o.size_;
    }
    return *this;
}

ContentFile::~ContentFile() {
    if (fd_ >= 0) ::close(fd_);
}

Result<std::size_t> ContentFile::read(std::span<char> buffer) {
    while (true) {
        ssize_t n = ::read(fd_, buffer.data(), buffer.size());
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) return std::unexpected(ContentStoreError::io(last_error()));
    }
}

Result<std::string> ContentFile::read_all() {
    std::string out;
    out.reserve(static_cast<std::size_t>(size_));
    char buf[64 * 1024];
    while (true) {
        auto n = read(buf);
        if (!n) return std::unexpected(n.error());
        if (*n == 0) return out;
        out.append(buf, *n);
    }
}

// ---------------------------------------------------------------- writing

ContentWriter::ContentWriter(fs::path root, fs::path temp, int fd, std::string ext)
    : root_(std::move(root)), temp_(std::move(temp)), fd_(fd), ext_(std::move(ext)) {}

ContentWriter::ContentWriter(ContentWriter&& o) noexcept
    : root_(std::move(o.root_)), temp_(std::move(o.temp_)), fd_(std::exchange(o.fd_, -1)), ext_(std::move(o.ext_)),
      hash_(std::move(o.hash_)), size_(o.size_) {
    o.temp_.clear();
}

ContentWriter& ContentWriter::operator=(ContentWriter&& o) noexcept {
    if (this != &o) {
        discard();
        root_ = std::move(o.root_);
        temp_ = std::exchange(o.temp_, {});
        fd_ = std::exchange(o.fd_, -1);
        ext_ = std::move(o.ext_);
        hash_ = std::move(o.hash_);
        size_ = o.size_;
    }
    return *this;
}

ContentWriter::~ContentWriter() { discard(); }

// A write that does not complete leaves nothing behind: the temporary file
// is this writer's alone, so removing it can hurt no other write.
void ContentWriter::discard() {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
    if (!temp_.empty()) {
        ::unlink(temp_.c_str());
        temp_.clear();
    }
}

Result<void> ContentWriter::write(std::string_view chunk) {
    if (fd_ < 0) return std::unexpected(ContentStoreError::io(std::make_error_code(std::errc::bad_file_descriptor)));
    if (auto ec = write_all(fd_, chunk)) {
        discard();
        return std::unexpected(ContentStoreError::io(ec));
    }
    hash_.update(chunk);
    size_ += chunk.size();
    return {};
}

Result<StoredContent> ContentWriter::commit() {
    if (fd_ < 0) return std::unexpected(ContentStoreError::io(std::make_error_code(std::errc::bad_file_descriptor)));
    std::string hash = hash_.finish();
    if (hash.empty()) {
        discard();
        return std::unexpected(ContentStoreError::io(std::make_error_code(std::errc::not_enough_memory)));
    }
    if (auto ec = sync_and_close(std::exchange(fd_, -1))) {
        discard();
        return std::unexpected(ContentStoreError::io(ec));
    }
    std::string rel = ext_.empty() ? pack_rel_path(hash) : media_rel_path(hash, ext_);
    fs::path temp = std::exchange(temp_, {});
    if (auto ec = move_into_place(temp, root_ / rel)) return std::unexpected(ContentStoreError::io(ec));
    return StoredContent{std::move(hash), std::move(rel), size_};
}

// ---------------------------------------------------------------- store

std::size_t remove_leftover_temp_files(const fs::path& root) {
    std::size_t removed = 0;
    for (const fs::path& dir : {root, root / "media"}) {
        std::error_code ec;
        for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
            const fs::path& path = it->path();
            if (!path.filename().string().ends_with(".partial")) continue;
            // A file another server process is still writing is locked by
            // it; only files nobody holds any more are leftovers.
            Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
            if (fd.get() < 0 || ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;
            struct stat st {};
            if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
            if (::unlink(path.c_str()) == 0) ++removed;
        }
    }
    return removed;
}

Result<ContentStore> ContentStore::open(fs::path root) {
    std::error_code ec;
    fs::create_directories(root, ec);
    if (!ec) fs::create_directories(root / "media", ec);
    if (ec) return std::unexpected(ContentStoreError::root(root.string() + " (" + os_error_text(ec) + ")"));
    // Writes interrupted by a crash or a kill leave their temporary files.
    if (std::size_t removed = remove_leftover_temp_files(root); removed > 0)
        log::info("velmora::content_store", "removed leftover temporary files",
                  {{"count", static_cast<unsigned long long>(removed)}, {"root", root.string()}});
    return ContentStore(std::move(root));
}

Result<std::string> ContentStore::write_atomic(std::string_view rel_path, std::string_view bytes) const {
    if (!is_safe_rel_path(rel_path)) {
        return std::unexpected(ContentStoreError::io(std::make_error_code(std::errc::invalid_argument)));
    }
    const fs::path target = root_ / fs::path(rel_path);
    if (auto ec = ensure_parent_dir(target)) return std::unexpected(ContentStoreError::io(ec));
    // Content already present costs one metadata lookup and no write. A failed
    // test is no answer: the write goes on, and the rename still refuses to
    // replace an existing file.
    std::error_code exists_ec;
    if (fs::exists(target, exists_ec)) return std::string(rel_path);

    fs::path temp;
    int raw_fd = -1;
    if (auto ec = create_temp(target, target.filename().string(), temp, raw_fd)) {
        return std::unexpected(ContentStoreError::io(ec));
    }
    Fd fd(raw_fd);
    if (auto ec = write_all(fd.get(), bytes)) {
        ::unlink(temp.c_str());
        return std::unexpected(ContentStoreError::io(ec));
    }
    if (auto ec = sync_and_close(fd.release())) {
        ::unlink(temp.c_str());
        return std::unexpected(ContentStoreError::io(ec));
    }
    if (auto ec = move_into_place(temp, target)) return std::unexpected(ContentStoreError::io(ec));
    return std::string(rel_path);
}

Result<std::string> ContentStore::put_pack(std::string_view hash, std::string_view bytes) const {
    if (!is_content_hash(hash)) {
        return std::unexpected(ContentStoreError::io(std::make_error_code(std::errc::invalid_argument)));
    }
    return write_atomic(pack_rel_path(hash), bytes);
}

Result<std::string> ContentStore::put_media(std::string_view hash, std::string_view ext, std::string_view bytes) const {
    if (!is_content_hash(hash) || !is_valid_ext(ext)) {
        return std::unexpected(ContentStoreError::io(std::make_error_code(std::errc::invalid_argument)));
    }
    return write_atomic(media_rel_path(hash, ext), bytes);
}

Result<ContentWriter> ContentStore::writer(fs::path dir, std::string ext) const {
    // The name is not known before the last byte; the temporary file lives in
    // the target directory so that the final rename stays on one file system.
    fs::path temp;
    int fd = -1;
    if (auto ec = create_temp(dir / "upload", "upload", temp, fd)) return std::unexpected(ContentStoreError::io(ec));
    return ContentWriter(root_, std::move(temp), fd, std::move(ext));
}

Result<ContentWriter> ContentStore::pack_writer() const { return writer(root_, ""); }

Result<ContentWriter> ContentStore::media_writer(std::string_view ext) const {
    if (!is_valid_ext(ext)) {
        return std::unexpected(ContentStoreError::io(std::make_error_code(std::errc::invalid_argument)));
    }
    return writer(root_ / "media", std::string(ext));
}

Result<ContentFile> ContentStore::open_file(const fs::path& path, std::string_view name) const {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) {
        auto ec = last_error();
        if (ec == std::errc::no_such_file_or_directory) {
            return std::unexpected(ContentStoreError::not_found(std::string(name)));
        }
        return std::unexpected(ContentStoreError::io(ec));
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(ContentStoreError::io(last_error()));
    if (S_ISDIR(st.st_mode))
        return std::unexpected(ContentStoreError::io(std::make_error_code(std::errc::is_a_directory)));
    return ContentFile(fd.release(), static_cast<std::uint64_t>(st.st_size));
}

Result<ContentFile> ContentStore::open_pack(std::string_view hash) const {
    // Only a hash can name a package; anything else (a path, say) names no
    // stored file.
    if (!is_content_hash(hash)) return std::unexpected(ContentStoreError::not_found(std::string(hash)));
    return open_file(root_ / pack_rel_path(hash), hash);
}

Result<ContentFile> ContentStore::open_media(std::string_view rel_path) const {
    if (!is_safe_rel_path(rel_path)) return std::unexpected(ContentStoreError::not_found(std::string(rel_path)));
    return open_file(root_ / fs::path(rel_path), rel_path);
}

} // namespace velmora::content_store
