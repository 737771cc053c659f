#pragma once
// The last answer of a catalogue list, kept with the data version it was
// made from (db::Db::data_version), so that the next read of data nobody has
// changed since answers with the same bytes instead of decoding every row and
// writing every record again. The version is asked for before the data is
// read, and a kept answer is used only while the version is still the same:
// a write, of this process or of another, changes it before anyone can read
// what it wrote, so a kept answer never stands in for data a write has
// replaced.
//
// What the answer tells of the booth files is kept beside it, and the files
// are looked at again on every use: a booth file added or removed makes the
// answer anew.
//
// Thread-safe: one answer, replaced whole; readers share it.

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/thread_safety.hpp"

namespace velmora::api {

struct KeptAnswer {
    std::string version;                  // the data version it was made from
    std::vector<std::string> booth_slugs; // the booths it tells of, in order
    std::vector<bool> booth_files;        // whether each had its file
    std::string body;
};

class AnswerKeeper {
public:
    // The kept answer when it was made from this data version, else nullptr.
    std::shared_ptr<const KeptAnswer> kept_for(std::string_view version) const {
        util::MutexLock lock(mutex_);
        if (kept_ && kept_->version == version) return kept_;
        return nullptr;
    }
    void keep(std::shared_ptr<const KeptAnswer> answer) {
        util::MutexLock lock(mutex_);
        kept_ = std::move(answer);
    }

private:
    mutable util::Mutex mutex_;
    std::shared_ptr<const KeptAnswer> kept_ GUARDED_BY(mutex_);
};

} // namespace velmora::api
