// How a child is started, waited for and reaped: shared by run_child and
// running_child (inside the os layer only).
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "child_spec.h"
#include "fd_owner.h"
#include "interrupt.h"

// How far a child's processor-time cap lies past its wall-clock limit, so
// that the wall clock, with its own message, always stops a busy child first.
constexpr int processor_grace_seconds = 1;

namespace child_start {

// What the child needs, made before fork: after it only async-signal-safe
// steps may run.
struct child_setup {
    std::vector<std::string> argv_words, env_words;
    std::vector<char*> argv, envp;
    fd_owner null_fd, capture, apart, report_read, report_write;
    // A warm child's pipes: its standard input, its output and error.
    bool piped = false;
    fd_owner in_read, in_write, out_read, out_write;
    std::size_t capture_limit = 0;  // the child_spec's
    pid_t parent = 0;
    child_slot slot;  // where the running child's group is kept
};

// Returns 0, or the errno of the step that failed. With `piped`, the
// child's standard input is a pipe from us and its output and error one
// pipe to us.
int set_up(const child_spec& spec, child_setup& s, bool piped = false);

// Forks and starts the child in a process group of its own; -1 on failure.
pid_t spawn(const child_spec& spec, child_setup& s);

// Waits until the child has ended (without reaping it), the limit passes, or
// an interrupting signal has arrived. Returns false on the time limit.
bool wait_for_end(pid_t pid, int limit_seconds);

// Stops what is left of the child's group, reaps the child and says how it
// ended, given whether it ended before its limit.
child_result reap(pid_t pid, bool ended, const child_setup& s);

}  // namespace child_start
