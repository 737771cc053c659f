/*
 * Keeps one flag per thread; nested marks must end in reverse order to restore it correctly.
 */
#include "util/job_wait.hpp"

namespace velmora::util {
namespace {

thread_local bool t_waited = false;

} // namespace

bool job_waited() noexcept { return t_waited; }

JobWaitMark::JobWaitMark(bool waited) noexcept : outer_(t_waited) { t_waited = waited; }

JobWaitMark::~JobWaitMark() { t_waited = outer_; }

} // namespace velmora::util
