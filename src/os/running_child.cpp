/*
 * Wraps one long-lived child process: the constructor sets it up and forks it through child_start,
 * and finish, stop or the destructor later reaps it at most once, guarded by reaped_. Between
 * jobs, allow_processor_seconds raises its processor soft limit from the usage read in /proc,
 * within the hard limit set at its start.
 */
#include "running_child.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "child_start.h"

using namespace child_start;

namespace {

// Processor time used so far by a running process, in seconds (rounded up).
long processor_seconds_used(pid_t pid) {
    const std::string stat_path = "/proc/" + std::to_string(pid) + "/stat";
    fd_owner fd(open(stat_path.c_str(), O_RDONLY | O_CLOEXEC));
    char text[1024];
    const ssize_t n = fd ? read(fd.fd, text, sizeof text - 1) : -1;
    if (n <= 0)
        return -1;
    text[n] = '\0';
    // After the name in parentheses: state, then fields 4 to 13, then utime
    // and stime in clock ticks.
    const char* p = std::strrchr(text, ')');
    unsigned long long utime = 0, stime = 0;
    if (!p || std::sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &utime,
                          &stime) != 2)
        return -1;
    const long ticks = sysconf(_SC_CLK_TCK);
    // Rounds ticks up to whole seconds: with 100 ticks a second and 250 ticks used, (250 + 99) /
    // 100 gives 3.
    return ticks > 0 ? static_cast<long>((utime + stime + static_cast<unsigned long long>(ticks) - 1) /
                                         static_cast<unsigned long long>(ticks))
                     : -1;
}

}  // namespace

// Keeps child_setup out of the header, which only names this type behind a pointer.
struct running_child::setup : child_setup {};

// On any failure pid_ stays -1, so started() is false and start_failure_ holds the errno or the
// interrupted outcome.
running_child::running_child(const child_spec& spec, bool piped) : setup_(std::make_unique<setup>()) {
    if (spec.argv.empty()) {
        start_failure_.code = EINVAL;
        return;
    }
    if (int err = set_up(spec, *setup_, piped)) {
        start_failure_.code = err;
        return;
    }
    if (interrupt_signal()) {
        start_failure_.outcome = child_outcome::interrupted;
        return;
    }
    pid_ = spawn(spec, *setup_);
    if (pid_ < 0) {
        start_failure_.code = errno;
        pid_ = -1;
    }
}

running_child::~running_child() {
    stop();
}

int running_child::input() const {
    return setup_->in_write.fd;
}

int running_child::output() const {
    return setup_->out_read.fd;
}

bool running_child::ended() const {
    if (!started() || reaped_)
        return true;
    siginfo_t info;
    std::memset(&info, 0, sizeof info);
    // WNOWAIT leaves the child unreaped, so finish or stop can still reap it and read its status.
    return waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == pid_;
}

child_result running_child::finish(int limit_seconds) {
    if (!started() || reaped_)
        return start_failure_;
    const bool in_time = wait_for_end(pid_, limit_seconds);
    // Set before reaping, so a later stop or the destructor does not reap the same pid again.
    reaped_ = true;
    return reap(pid_, in_time, *setup_);
}

void running_child::stop() {
    if (!started() || reaped_)
        return;
    reaped_ = true;
    // Passed false as though the time limit was reached; the result is dropped, only the kill and
    // reaping matter.
    reap(pid_, false, *setup_);
}

bool running_child::allow_processor_seconds(int seconds) {
    if (!started() || reaped_)
        return false;
    const long used = processor_seconds_used(pid_);
    rlimit limit{};
    if (used < 0 || prlimit(pid_, RLIMIT_CPU, nullptr, &limit) != 0)
        return false;
    // The hard limit, which only grows with privileges, is its budget.
    const rlim_t soft = static_cast<rlim_t>(used + seconds) + processor_grace_seconds;
    // The hard limit is budget + grace + 2, so this fails just when used + seconds passes the
    // budget: with a budget of 60, 58 used and 5 asked, 63 > 60 gives false.
    if (soft + 2 > limit.rlim_max)
        return false;
    limit.rlim_cur = soft;
    return prlimit(pid_, RLIMIT_CPU, &limit, nullptr) == 0;
}
