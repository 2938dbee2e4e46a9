// Running one external program: no shell, exact redirections, a private
// process group, a wall-clock limit, clean interruption, and what it says
// captured for the caller.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "child_spec.h"

// Runs the program to its end (or its time limit) and reaps it and anything
// left in its process group. Children inherit only fds 0, 1 and 2; their
// standard input is /dev/null.
child_result run_child(const child_spec& spec);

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

// Most of a child's captured text that is kept; the rest is summed up in a
// line of its own.
constexpr std::size_t max_captured_bytes = std::size_t{4} << 20;

// What a child's messages come to as they are kept: at most `limit` bytes
// of them, and a line for the rest (`total` bytes in all).
std::string kept_messages(std::string text, std::size_t total, std::size_t limit = max_captured_bytes);

// What a child's failure was, when the program cannot say it itself: a
// line ending with a line feed, or nothing for a plain non-zero exit.
std::string child_failure_reason(const char* program, const child_result& r, int limit_seconds);
