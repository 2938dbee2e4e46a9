// A run of one external program, described as data: the tex layer builds
// these, the os layer carries them out.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

// How long any one external program may run, in seconds. Defined in a file
// of its own, so that a test build can link a shorter limit.
extern const int child_time_limit_seconds;

// Largest file a child may write (a formula's log, PostScript or rendering
// is far smaller; a runaway \message loop is not).
constexpr long long child_file_size_limit = 256LL * 1024 * 1024;

// Where a child's standard output or error goes. `captured` collects it for
// the caller, who returns it with the job's outcome (see child_result);
// `kept_apart` collects it separately, for the caller alone.
enum class output_sink { captured, null, kept_apart };

struct child_spec {
    std::vector<std::string> argv;       // argv[0] is looked up on PATH
    std::vector<std::string> env_set;    // "NAME=value", overriding
    std::vector<std::string> env_unset;  // names removed from the environment
    std::string directory;               // the child's working directory, by name
    int directory_fd = -1;               // or held open, which the name cannot replace
    output_sink stdout_to = output_sink::captured;
    output_sink stderr_to = output_sink::captured;
    int time_limit_seconds = child_time_limit_seconds;
    long long file_size_limit = child_file_size_limit;
    // Most of what a captured (or kept apart) stream says that is kept; 0:
    // the usual amount (process.h).
    std::size_t capture_limit = 0;
};

enum class child_outcome { exited, signalled, timed_out, not_started, interrupted };

struct child_result {
    child_outcome outcome = child_outcome::not_started;
    int code = 0;  // exit status, signal number, or errno of a failed start
    std::string captured;  // what the child wrote to its captured streams
    std::string kept_apart;  // and to the stream kept apart
    bool job_deadline_reached = false;  // timed out by its job's time, not its own
    bool succeeded() const { return outcome == child_outcome::exited && code == 0; }
};
