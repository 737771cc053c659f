#pragma once
// Whether the job running on this thread waited in its pool's queue: when
// it was posted, no thread was free to take it at once (none idle, and no
// new one could start). A job that is not worth running late for nothing
// (a request whose client may have given up meanwhile) looks at this; the
// pools that run such jobs mark each job they run.

namespace velmora::util {

// False outside a marked job.
bool job_waited() noexcept;

// Marks the job run while it lives; the mark before it comes back after.
class JobWaitMark {
public:
    explicit JobWaitMark(bool waited) noexcept;
    ~JobWaitMark();
    JobWaitMark(const JobWaitMark&) = delete;
    JobWaitMark& operator=(const JobWaitMark&) = delete;

private:
    bool outer_;
};

} // namespace velmora::util
