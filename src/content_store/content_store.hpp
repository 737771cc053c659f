#pragma once
// The hash-addressed file store for scene packages and booth images.
//
// Every file is named after the SHA-256 of its bytes, so equal content is
// stored once, a stored file never changes, and the name proves the bytes:
//   scene package   {root}/{hash}.pck
//   booth image     {root}/media/{hash}.{ext}
// Files appear under their final name only complete: each write goes to a
// temporary file of its own (unique per write, ending in ".partial"), is
// synced, and is renamed into place; the directory is synced after the
// rename. A name that exists already is never replaced, and the store never
// deletes a stored file. A temporary file is locked (flock) while its write
// runs, so the leftovers of a crash can be told apart and are removed when
// the store is opened.
//
// The API is synchronous: callers run it on the blocking pool. The store
// keeps no lock and no index; the file system is its state.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "util/digest.hpp"

namespace velmora::content_store {

class ContentStoreError {
public:
    enum class Kind { Root, NotFound, Io };

    static ContentStoreError root(std::string text) { return {Kind::Root, std::move(text), {}}; }
    static ContentStoreError not_found(std::string name) { return {Kind::NotFound, std::move(name), {}}; }
    static ContentStoreError io(std::error_code ec) { return {Kind::Io, {}, ec}; }

    Kind kind() const { return kind_; }
    // Root: "{root} ({os error})"; NotFound: the hash or relative path asked for.
    const std::string& text() const { return text_; }
    // Io: the operating system's error.
    std::error_code io_error() const { return io_; }

    // "content store root error: ...", "content not found for hash ...", or
    // the I/O error's own text.
    std::string message() const;
    // None of the variants has a further cause: Root carries the system's
    // text inside its own, and Io is the system's error itself.
    std::vector<std::string> causes() const { return {}; }

private:
    ContentStoreError(Kind k, std::string t, std::error_code ec) : kind_(k), text_(std::move(t)), io_(ec) {}
    Kind kind_;
    std::string text_;
    std::error_code io_;
};

template <class T> using Result = std::expected<T, ContentStoreError>;

// Lowercase hexadecimal SHA-256 of the bytes: 64 characters.
using util::sha256_hex;

// Incremental SHA-256 for content that arrives in pieces.
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(Sha256&&) noexcept;
    Sha256& operator=(Sha256&&) noexcept;
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    // False once the digest machinery failed (out of memory).
    bool ok() const { return ok_; }
    void update(std::string_view bytes);
    // The hex digest; the hasher cannot be used afterwards. Empty on failure.
    std::string finish();

private:
    struct Ctx;
    Ctx* ctx_ = nullptr;
    bool ok_ = false;
};

// Is the text a content hash (64 lowercase hexadecimal digits)?
bool is_content_hash(std::string_view text);

// "{hash}.pck" and "media/{hash}.{ext}": the relative paths kept in the
// database column file_path.
std::string pack_rel_path(std::string_view hash);
std::string media_rel_path(std::string_view hash, std::string_view ext);

// Create the parent directory of `path` with all missing ancestors.
std::error_code ensure_parent_dir(const std::filesystem::path& path);

// A stored file opened for reading in chunks (downloads stream it out).
class ContentFile {
public:
    ContentFile(ContentFile&&) noexcept;
    ContentFile& operator=(ContentFile&&) noexcept;
    ContentFile(const ContentFile&) = delete;
    ContentFile& operator=(const ContentFile&) = delete;
    ~ContentFile();

    std::uint64_t size() const { return size_; }
    // Up to buffer.size() bytes; 0 at the end of the file.
    [[nodiscard]] Result<std::size_t> read(std::span<char> buffer);
    // The remaining bytes at once (for small files such as booth images).
    [[nodiscard]] Result<std::string> read_all();
    int native_handle() const { return fd_; }

private:
    friend class ContentStore;
    ContentFile(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
    int fd_ = -1;
    std::uint64_t size_ = 0;
};

// What a completed write stored.
struct StoredContent {
    std::string hash;
    std::string rel_path;
    std::uint64_t size = 0;
};

class ContentStore;

// Writes content that arrives in chunks (uploads of up to 512 MiB), hashing
// it on the way, into a temporary file; commit() moves it under its hash
// name. Dropped without commit, the temporary file is removed.
class ContentWriter {
public:
    ContentWriter(ContentWriter&&) noexcept;
    ContentWriter& operator=(ContentWriter&&) noexcept;
    ContentWriter(const ContentWriter&) = delete;
    ContentWriter& operator=(const ContentWriter&) = delete;
    ~ContentWriter();

    [[nodiscard]] Result<void> write(std::string_view chunk);
    std::uint64_t size() const { return size_; }
    // Sync, name by hash and rename into place. When that name exists
    // already, the existing file is kept and the temporary file removed.
    [[nodiscard]] Result<StoredContent> commit();

private:
    friend class ContentStore;
    ContentWriter(std::filesystem::path root, std::filesystem::path temp, int fd, std::string ext);
    void discard();

    std::filesystem::path root_;
    std::filesystem::path temp_;
    int fd_ = -1;
    std::string ext_;  // empty: a scene package
    Sha256 hash_;
    std::uint64_t size_ = 0;
};

// Remove the temporary files (".partial") of writes that never finished,
// from the root and "media"; a file another process is writing is kept.
// Returns how many were removed.
std::size_t remove_leftover_temp_files(const std::filesystem::path& root);

class ContentStore {
public:
    // Create the root (and missing parents) and "media" inside it; existing
    // directories are fine. Leftover temporary files are removed (and their
    // number logged). Error: Root with "{root} ({os error})".
    [[nodiscard]] static Result<ContentStore> open(std::filesystem::path root);

    const std::filesystem::path& root() const { return root_; }

    // Store a scene package / booth image whose hash the caller computed with
    // sha256_hex over the same bytes. Returns the relative path; content
    // already present is not written again. A hash that is not 64 lowercase
    // hex digits, or an extension that is not 1 to 16 lowercase letters or
    // digits, is refused (Io, invalid argument): both end up in file names.
    [[nodiscard]] Result<std::string> put_pack(std::string_view hash, std::string_view bytes) const;
    [[nodiscard]] Result<std::string> put_media(std::string_view hash, std::string_view ext,
                                                std::string_view bytes) const;

    // The common write: root/rel_path from the bytes, atomically.
    [[nodiscard]] Result<std::string> write_atomic(std::string_view rel_path, std::string_view bytes) const;

    // Streaming writers for a scene package and for a booth image.
    [[nodiscard]] Result<ContentWriter> pack_writer() const;
    [[nodiscard]] Result<ContentWriter> media_writer(std::string_view ext) const;

    // Open a stored file. Missing: NotFound with the hash / relative path.
    [[nodiscard]] Result<ContentFile> open_pack(std::string_view hash) const;
    [[nodiscard]] Result<ContentFile> open_media(std::string_view rel_path) const;

private:
    explicit ContentStore(std::filesystem::path root) : root_(std::move(root)) {}
    [[nodiscard]] Result<ContentFile> open_file(const std::filesystem::path& path, std::string_view name) const;
    [[nodiscard]] Result<ContentWriter> writer(std::filesystem::path dir, std::string ext) const;

    std::filesystem::path root_;
};

} // namespace velmora::content_store
