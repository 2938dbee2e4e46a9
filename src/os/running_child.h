// A child left running across jobs, for a tool kept warm.
#pragma once

#include <sys/types.h>

#include <memory>

#include "child_spec.h"

// A child left running, for a tool kept warm between jobs: started as
// run_child starts one (no shell, its own process group, the same limits,
// killed by an interrupting signal, dying with the thread that started it).
// With `piped`, its standard input is a pipe from us and its standard output
// and error one pipe to us; else they are as run_child sets them.
class running_child {
public:
    running_child(const child_spec& spec, bool piped);
    ~running_child();  // kills what is left of its group and reaps it
    running_child(const running_child&) = delete;
    running_child& operator=(const running_child&) = delete;

    // Whether it was started; else what run_child would have said.
    bool started() const { return pid_ > 0; }
    const child_result& start_failure() const { return start_failure_; }
    pid_t pid() const { return pid_; }
    int input() const;   // our end of its standard input (piped), or -1
    int output() const;  // our end of its standard output and error (piped), or -1

    // Whether it has ended (not yet reaped).
    bool ended() const;
    // Waits until it ends, for at most `limit_seconds` from now, stops what
    // is left of its group and reaps it: its result as run_child gives it.
    child_result finish(int limit_seconds);
    // Stops the whole group at once and reaps it.
    void stop();
    // Gives it `seconds` of processor time from what it has used so far, as
    // a program started now gets: a warm tool's limit holds per job. False
    // when that would pass its budget (child_spec::processor_budget_seconds).
    bool allow_processor_seconds(int seconds);

private:
    struct setup;
    std::unique_ptr<setup> setup_;
    pid_t pid_ = -1;
    bool reaped_ = false;
    child_result start_failure_;
};
