// The private work directory of one run, inside the output directory.
#pragma once

#include <optional>
#include <string>

#include "failure.h"
#include "work_area.h"

// Owns the private directory: removes it with all it holds when destroyed.
struct private_directory {
    std::string path;  // absolute; empty: none
    private_directory() = default;
    private_directory(const private_directory&) = delete;
    private_directory& operator=(const private_directory&) = delete;
    ~private_directory();
};

// Makes a hidden directory (mode 0700) inside `parent` (absolute).
step_failure make_private_directory(const std::string& parent, private_directory& dir);

// The text of a small work file; empty when it is missing or unreadable.
std::string read_work_file(const std::string& path);

// Removes a directory and everything below it without following links.
void remove_tree(const std::string& path);

// Moves the work file with this suffix into the output directory under the
// user's name, for inspection after a failure. Returns a line for the user
// when that fails (nothing when the file was never written).
std::string keep_as(const work_area& area, const char* suffix);

// Whether the process could make `dir` its working directory.
bool usable_directory(const std::string& dir);

// The absolute path of a directory, links resolved; none when it has none.
std::optional<std::string> absolute_path(const std::string& dir);
