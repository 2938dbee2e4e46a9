#include "process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "environment.h"
#include "fd_owner.h"
#include "child_start.h"
#include "interrupt.h"

using namespace child_start;

namespace {

std::vector<char*> pointers(std::vector<std::string>& words) {
    std::vector<char*> v;
    for (auto& w : words)
        v.push_back(w.data());
    v.push_back(nullptr);
    return v;
}

// Resets what the child inherited from us, in the child after fork.
void reset_signals() {
    setpgid(0, 0);
    const int reset[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGCHLD, SIGXFSZ};
    for (int s : reset)
        signal(s, SIG_DFL);
    // The child runs in a background process group: with the terminal's
    // "tostop" set, its first message would stop it until the time limit.
    signal(SIGTTOU, SIG_IGN);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
}

// Limits that hold even when we cannot enforce ours: the child dies with
// the thread that started it (a caller's SIGKILL leaves no orphan), and its
// processor time is capped beside our wall clock. 0, or the errno.
int limit_child(const child_spec& spec, pid_t parent) {
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0)
        return errno;
    if (getppid() != parent)
        _exit(127);  // the parent died before the signal was armed
    // A second past the wall clock: a busy child reaches both at once, and
    // the wall clock's own message must win that race every time; the cap
    // is for a child whose wall clock no one watches any more.
    const rlim_t cpu = static_cast<rlim_t>(spec.time_limit_seconds) + processor_grace_seconds;
    const rlim_t budget = spec.processor_budget_seconds > 0
                              ? static_cast<rlim_t>(spec.processor_budget_seconds) + processor_grace_seconds
                              : cpu;
    rlimit cpu_limit{cpu, budget + 2};  // SIGXCPU first, SIGKILL two seconds later
    rlimit fsize{static_cast<rlim_t>(spec.file_size_limit),
                 static_cast<rlim_t>(spec.file_size_limit)};
    if (setrlimit(RLIMIT_CPU, &cpu_limit) != 0 || setrlimit(RLIMIT_FSIZE, &fsize) != 0)
        return errno;
    return 0;
}

// In the child after fork: only async-signal-safe steps, then exec. Reports
// the errno of a failed step through the report pipe and exits 127.
[[noreturn]] void become_child(const child_spec& spec, const child_setup& s) {
    reset_signals();
    const auto target = [&](output_sink sink) {
        return sink == output_sink::null         ? s.null_fd.fd
               : sink == output_sink::kept_apart ? s.apart.fd
                                                 : s.capture.fd;
    };
    int err = 0;
    if (s.piped) {
        if (dup2(s.in_read.fd, 0) < 0 || dup2(s.out_write.fd, 1) < 0 || dup2(s.out_write.fd, 2) < 0)
            err = errno;
    } else if (dup2(s.null_fd.fd, 0) < 0 || dup2(target(spec.stdout_to), 1) < 0 ||
               dup2(target(spec.stderr_to), 2) < 0) {
        err = errno;
    }
    if (!err && spec.directory_fd >= 0 && fchdir(spec.directory_fd) != 0)
        err = errno;
    else if (!err && spec.directory_fd < 0 && !spec.directory.empty() &&
             chdir(spec.directory.c_str()) != 0)
        err = errno;
    if (!err)
        err = limit_child(spec, s.parent);
    if (!err) {
        // Everything above 2 closes at exec, the report pipe included.
        if (syscall(SYS_close_range, 3U, ~0U, 4U /* CLOSE_RANGE_CLOEXEC */) != 0) {
            long max_fd = sysconf(_SC_OPEN_MAX);
            for (long fd = 3; fd < (max_fd > 0 ? max_fd : 1024); ++fd)
                fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
        }
        execvpe(s.argv[0], s.argv.data(), s.envp.data());
        err = errno;
    }
    ssize_t ignored = write(s.report_write.fd, &err, sizeof err);
    (void)ignored;
    _exit(127);
}

// Keeps SIGCHLD blocked while a child runs, so that its end cannot be missed
// between fork and the wait.
struct sigchld_block {
    sigset_t old;
    sigchld_block() {
        sigset_t s;
        sigemptyset(&s);
        sigaddset(&s, SIGCHLD);
        sigprocmask(SIG_BLOCK, &s, &old);
    }
    ~sigchld_block() {
        // Drop a SIGCHLD still pending from this child before unblocking.
        sigset_t s;
        sigemptyset(&s);
        sigaddset(&s, SIGCHLD);
        timespec zero{0, 0};
        while (sigtimedwait(&s, nullptr, &zero) > 0) {
        }
        sigprocmask(SIG_SETMASK, &old, nullptr);
    }
    sigchld_block(const sigchld_block&) = delete;
    sigchld_block& operator=(const sigchld_block&) = delete;
};

double now_seconds() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

}  // namespace

namespace child_start {

// Waits until the child has ended (without reaping it), the limit passes, or
// an interrupting signal has arrived. Returns false on the time limit.
bool wait_for_end(pid_t pid, int limit_seconds) {
    sigset_t chld;
    sigemptyset(&chld);
    sigaddset(&chld, SIGCHLD);
    const double deadline = now_seconds() + limit_seconds;
    // A descriptor that becomes readable when the child ends: in a thread
    // other than the first, SIGCHLD goes to the first thread, which ignores
    // it, and only a look every 20 ms would see the end.
    fd_owner ended(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
    for (;;) {
        siginfo_t info;
        std::memset(&info, 0, sizeof info);
        if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
            info.si_pid == pid)
            return true;
        double left = deadline - now_seconds();
        if (left <= 0)
            return false;
        if (ended) {
            pollfd p{ended.fd, POLLIN, 0};
            poll(&p, 1, static_cast<int>(std::min(left, 1.0) * 1000) + 1);  // an end, EINTR or a look again
            continue;
        }
        // Another thread's wait may take this child's SIGCHLD: look again
        // at least every 20 ms.
        left = std::min(left, 0.02);
        timespec ts;
        ts.tv_sec = static_cast<time_t>(left);
        ts.tv_nsec = static_cast<long>((left - static_cast<double>(ts.tv_sec)) * 1e9);
        sigtimedwait(&chld, nullptr, &ts);  // a SIGCHLD, the timeout or EINTR
    }
}

// Returns 0, or the errno of the step that failed.
int set_up(const child_spec& spec, child_setup& s, bool piped) {
    take_child_slot(s.slot);
    if (!s.slot)
        return EAGAIN;  // more children at once than the handler can stop
    s.argv_words = spec.argv;
    s.env_words = merged_environment(spec.env_set, spec.env_unset);
    s.argv = pointers(s.argv_words);
    s.envp = pointers(s.env_words);
    s.null_fd.fd = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (!s.null_fd)
        return errno;
    // An anonymous file: nothing in the file system to race for or clean up.
    s.capture.fd = memfd_create("mathrast-capture", MFD_CLOEXEC);
    s.apart.fd = memfd_create("mathrast-apart", MFD_CLOEXEC);
    if (!s.capture || !s.apart)
        return errno;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return errno;
    s.report_read.fd = fds[0];
    s.report_write.fd = fds[1];
    s.piped = piped;
    s.capture_limit = spec.capture_limit;
    if (piped) {
        if (pipe2(fds, O_CLOEXEC) != 0)
            return errno;
        s.in_read.fd = fds[0];
        s.in_write.fd = fds[1];
        if (pipe2(fds, O_CLOEXEC) != 0)
            return errno;
        s.out_read.fd = fds[0];
        s.out_write.fd = fds[1];
    }
    return 0;
}

// Forks the child into its own process group; -1 (errno set) when fork fails.
pid_t spawn(const child_spec& spec, child_setup& s) {
    s.parent = getpid();
    pid_t pid = fork();
    if (pid == 0)
        become_child(spec, s);
    if (pid < 0)
        return pid;
    setpgid(pid, pid);
    enter_child_group(s.slot, pid);
    s.report_write.reset();
    s.in_read.reset();
    s.out_write.reset();
    return pid;
}

}  // namespace child_start

namespace {

// The captured text, at most `limit` bytes of it.
std::string read_captured(int fd, std::size_t limit) {
    const off_t size = lseek(fd, 0, SEEK_END);
    if (size <= 0)
        return {};
    const auto total = static_cast<std::size_t>(size);
    std::string text(std::min(total, limit), '\0');
    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t n = pread(fd, &text[done], text.size() - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += static_cast<std::size_t>(n);
    }
    text.resize(done);
    return kept_messages(std::move(text), total, limit);
}

// How the reaped child ended, given whether it ended before its limit.
child_result ending(const child_setup& s, int status, bool ended) {
    child_result result;
    int start_errno = 0;
    ssize_t got;
    while ((got = read(s.report_read.fd, &start_errno, sizeof start_errno)) < 0 && errno == EINTR) {
    }
    if (got == static_cast<ssize_t>(sizeof start_errno)) {
        result.outcome = child_outcome::not_started;
        result.code = start_errno;
    } else if (interrupt_signal()) {
        result.outcome = child_outcome::interrupted;
        result.code = interrupt_signal();
    } else if (!ended) {
        result.outcome = child_outcome::timed_out;
    } else if (WIFEXITED(status)) {
        result.outcome = child_outcome::exited;
        result.code = WEXITSTATUS(status);
    } else {
        result.outcome = child_outcome::signalled;
        result.code = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    }
    return result;
}

}  // namespace

namespace child_start {

// Stops what is left of the child's group, reaps the child and says how it
// ended, given whether it ended before its limit.
child_result reap(pid_t pid, bool ended, const child_setup& s) {
    // Whatever the child left running in its group goes with it; the group
    // id stays ours until the leader is reaped.
    kill(-pid, SIGKILL);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    child_result result = ending(s, status, ended);
    const std::size_t limit = s.capture_limit ? s.capture_limit : max_captured_bytes;
    result.captured = read_captured(s.capture.fd, limit);
    result.kept_apart = read_captured(s.apart.fd, limit);
    return result;
}

}  // namespace child_start

namespace {

// Waits for the child (or its limit), stops what is left of its group,
// reaps it and says how it ended.
child_result collect(pid_t pid, const child_spec& spec, const child_setup& s) {
    return reap(pid, wait_for_end(pid, spec.time_limit_seconds), s);
}

}  // namespace

std::string kept_messages(std::string text, std::size_t total, std::size_t limit) {
    if (text.size() > limit)
        text.resize(limit);
    if (total > text.size())
        text += "\n[" + std::to_string(total - text.size()) + " more bytes of messages not shown]\n";
    return text;
}

std::string child_failure_reason(const char* program, const child_result& r, int limit_seconds) {
    switch (r.outcome) {
    case child_outcome::timed_out:
        return std::string(program) + " was stopped: the time limit of " +
               std::to_string(limit_seconds) + " seconds was reached\n";
    case child_outcome::not_started:
        return std::string("Cannot run '") + program + "': " + std::strerror(r.code) + "\n";
    case child_outcome::signalled:
        return std::string(program) + " was killed by signal " + std::to_string(r.code) + "\n";
    default:
        return {};
    }
}

child_result run_child(const child_spec& spec) {
    child_result result;
    if (spec.argv.empty()) {
        result.code = EINVAL;
        return result;
    }
    child_setup setup;
    if (int err = set_up(spec, setup)) {
        result.code = err;
        return result;
    }
    if (interrupt_signal()) {
        result.outcome = child_outcome::interrupted;
        return result;
    }
    sigchld_block block;
    pid_t pid = spawn(spec, setup);
    if (pid < 0) {
        result.code = errno;
        return result;
    }
    return collect(pid, spec, setup);
}
