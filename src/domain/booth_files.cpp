#include "domain/booth_files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>

#include "domain/slug.hpp"
#include "util/unicode.hpp"

namespace velmora::domain::content {

struct BoothFiles::State {
    std::string booths; // the booth directory's path
    dev_t dev = 0;
    ino_t ino = 0;
    // Reports cover the directory: present is the answer, but for the
    // booths in unwatched, which are looked up each time.
    bool watched = false;
    std::vector<std::string> present;   // sorted
    std::vector<std::string> unwatched; // sorted
};

namespace {

// Every change that can make a profession file appear or go, in a booth
// directory or the directory of booths: entries made, removed, renamed,
// their permissions changed, and the directory itself removed or moved.
constexpr std::uint32_t kDirectoryChanges =
    IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

constexpr std::string_view kFileName = "/profession.yaml";

// File systems where every change is made through this kernel, which then
// reports it. On network and user-space file systems changes can come from
// elsewhere unannounced.
bool reports_every_change(const std::string& path) {
    struct statfs fs;
    if (::statfs(path.c_str(), &fs) != 0) return false;
    switch (static_cast<unsigned long>(fs.f_type)) {
    case 0xEF53:     // ext2, ext3, ext4
    case 0x58465342: // xfs
    case 0x9123683E: // btrfs
    case 0x01021994: // tmpfs
    case 0xF2F52010: // f2fs
    case 0x2FC12FC1: // zfs
    case 0x794C7630: // overlay (a container's own files)
        return true;
    default: return false;
    }
}

bool regular_file_at(const std::string& booths, std::string_view slug) {
    std::string path;
    path.reserve(booths.size() + 1 + slug.size() + kFileName.size());
    path.append(booths).append("/").append(slug).append(kFileName);
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool listed(const std::vector<std::string>& sorted, std::string_view slug) {
    return std::binary_search(sorted.begin(), sorted.end(), slug, std::less<>());
}

} // namespace

BoothFiles::BoothFiles(std::optional<std::filesystem::path> content_dir) {
    if (!content_dir) return;
    // As booth_exists lays the name out: an empty directory is the working
    // directory.
    std::string dir = content_dir->native();
    if (!dir.empty() && dir.back() != '/') dir += '/';
    booths_ = dir + "booths";
}

BoothFiles::~BoothFiles() {
    util::MutexLock lk(mu_);
    close_watch();
}

void BoothFiles::close_watch() const {
    if (notify_fd_ >= 0) ::close(notify_fd_);
    if (mounts_fd_ >= 0) ::close(mounts_fd_);
    notify_fd_ = mounts_fd_ = -1;
}

BoothFiles::View BoothFiles::look() const {
    if (!booths_) return View(nullptr);
    struct stat st;
    if (::stat(booths_->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return View(nullptr);
    util::MutexLock lk(mu_);
    bool stale = !state_ || state_->dev != st.st_dev || state_->ino != st.st_ino;
    if (!stale && state_->watched) {
        // Nothing to read but whether there is anything: any report at all,
        // or a change of the mount table, means reading the directory anew.
        pollfd fds[2] = {{notify_fd_, POLLIN, 0}, {mounts_fd_, POLLPRI, 0}};
        stale = ::poll(fds, 2, 0) != 0;
    }
    if (stale) state_ = read_booths(st.st_dev, st.st_ino);
    return View(state_);
}

std::shared_ptr<const BoothFiles::State> BoothFiles::read_booths(dev_t dev, ino_t ino) const {
    close_watch();
    auto state = std::make_shared<State>();
    state->booths = *booths_;
    state->dev = dev;
    state->ino = ino;
    // Whatever fails below leaves an unwatched state: every answer looks
    // the files up itself.
    if (!reports_every_change(*booths_)) return state;
    notify_fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    mounts_fd_ = ::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
    if (notify_fd_ < 0 || mounts_fd_ < 0 || ::inotify_add_watch(notify_fd_, booths_->c_str(), kDirectoryChanges) < 0) {
        close_watch();
        return state;
    }
    // The watch and the reading must be of the directory the answer found;
    // if it has just been replaced, the next answer finds the new one.
    int dir_fd = ::open(booths_->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    struct stat opened;
    if (dir_fd < 0 || ::fstat(dir_fd, &opened) != 0 || opened.st_dev != dev || opened.st_ino != ino) {
        if (dir_fd >= 0) ::close(dir_fd);
        close_watch();
        return state;
    }
    DIR* dir = ::fdopendir(dir_fd);
    if (!dir) {
        ::close(dir_fd);
        close_watch();
        return state;
    }
    // Each booth directory is watched before its file is looked at, so a
    // change after the look is reported.
    std::string path;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string_view name = entry->d_name;
        if (!is_booth_dir_name(name)) continue; // no slug asks for it
        struct stat st;
        if (::fstatat(dir_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue; // gone: reported
        if (S_ISLNK(st.st_mode) || (S_ISDIR(st.st_mode) && st.st_dev != dev)) {
            state->unwatched.emplace_back(name); // a link or another file system: looked up each time
            continue;
        }
        if (!S_ISDIR(st.st_mode)) continue;
        path.assign(*booths_).append("/").append(name);
        if (::inotify_add_watch(notify_fd_, path.c_str(), kDirectoryChanges | IN_DONT_FOLLOW) < 0) {
            state->unwatched.emplace_back(name);
            continue;
        }
        path.assign(name).append(kFileName);
        struct stat file;
        if (::fstatat(dir_fd, path.c_str(), &file, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISLNK(file.st_mode) || file.st_dev != st.st_dev) state->unwatched.emplace_back(name);
        else if (S_ISREG(file.st_mode)) state->present.emplace_back(name);
    }
    ::closedir(dir);
    std::sort(state->present.begin(), state->present.end());
    std::sort(state->unwatched.begin(), state->unwatched.end());
    state->watched = true;
    return state;
}

bool BoothFiles::View::has_file(std::string_view slug) const {
    const std::string_view s = util::unicode::trim(slug);
    if (!state_ || !is_booth_dir_name(s)) return false;
    if (!state_->watched || listed(state_->unwatched, s)) return regular_file_at(state_->booths, s);
    return listed(state_->present, s);
}

} // namespace velmora::domain::content
