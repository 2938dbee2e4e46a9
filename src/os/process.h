// Running one external program: no shell, exact redirections, a private
// process group, a wall-clock limit, clean interruption, and what it says
// captured for the caller.
#pragma once

#include <string>
#include <vector>

#include "child_spec.h"

// Runs the program to its end (or its time limit) and reaps it and anything
// left in its process group. Children inherit only fds 0, 1 and 2; their
// standard input is /dev/null.
child_result run_child(const child_spec& spec);

// Most of a child's captured text that is kept; the rest is summed up in a
// line of its own.
constexpr std::size_t max_captured_bytes = std::size_t{4} << 20;

// What a child's messages come to as they are kept: at most `limit` bytes
// of them, and a line for the rest (`total` bytes in all).
std::string kept_messages(std::string text, std::size_t total, std::size_t limit = max_captured_bytes);

// What a child's failure was, when the program cannot say it itself: a
// line ending with a line feed, or nothing for a plain non-zero exit.
std::string child_failure_reason(const char* program, const child_result& r, int limit_seconds);
