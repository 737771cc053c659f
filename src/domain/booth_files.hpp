#pragma once
// Which booths of the content directory have their profession file, asked
// for every profession of every catalogue answer, and answered as the files
// are at that moment, at a cost of two system calls per answer rather than
// one per profession.
//
// The booth directory is read once, with the kernel asked to report every
// change to it and to each booth directory in it (inotify); the mount table
// is watched too. Each answer then looks whether anything was reported
// since (one poll of both) and whether the booth directory is still the one
// read (one stat of its path, which finds a replaced content directory, a
// moved booth directory or a repointed link on the way), and reads it again
// when either changed. The kernel queues a report before the change that
// causes it returns, so an answer begun after a change always sees it.
//
// What no report covers is looked up on every answer instead, as before: a
// booth directory or profession file that is a symbolic link (its target may
// change anywhere), a booth directory on another file system, and the whole
// content directory when it lies on a file system where changes can come
// from other machines (NFS, SMB, FUSE and the like report nothing), or when
// the kernel refuses a watch.
//
// Thread-safe; mu_ guards the watch and the state read, and is held for
// the poll (two descriptors) and for a reading of the directory.

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/thread_safety.hpp"

namespace velmora::domain::content {

class BoothFiles {
public:
    // Nothing: no content directory, and no booth has a file.
    explicit BoothFiles(std::optional<std::filesystem::path> content_dir);
    ~BoothFiles();
    BoothFiles(const BoothFiles&) = delete;
    BoothFiles& operator=(const BoothFiles&) = delete;

    struct State;

    // The files as they are now, for one answer.
    class View {
    public:
        // As booth_exists (content_dir.hpp): the slug, trimmed, passes
        // is_booth_dir_name and booths/<slug>/profession.yaml is a regular
        // file.
        bool has_file(std::string_view slug) const;

    private:
        friend class BoothFiles;
        explicit View(std::shared_ptr<const State> state) : state_(std::move(state)) {}
        std::shared_ptr<const State> state_; // nullptr: there is no booth directory
    };
    View look() const;

private:
    // A new watch and the directory read under it.
    std::shared_ptr<const State> read_booths(dev_t dev, ino_t ino) const REQUIRES(mu_);
    void close_watch() const REQUIRES(mu_);

    std::optional<std::string> booths_; // "<content_dir>/booths"

    mutable util::Mutex mu_;
    mutable int notify_fd_ GUARDED_BY(mu_) = -1;
    mutable int mounts_fd_ GUARDED_BY(mu_) = -1;
    mutable std::shared_ptr<const State> state_ GUARDED_BY(mu_);
};

} // namespace velmora::domain::content
