// Where one run works: its directories, held open, and its work files' names.
#pragma once

#include <string>

// Every work file lives in the private directory, a directory of this run's
// own inside the output directory; children start there. Both directories
// are held open for the whole run and every file is reached through them,
// so nothing another user renames or links in their place redirects a read
// or a write.
struct work_area {
    std::string absolute_work_dir;  // the output directory, absolute
    std::string private_dir;        // absolute; for what children are told
    std::string work_base;          // the user's base name, for files kept on failure
    int output_dir_fd = -1;         // the output directory, held open
    int private_dir_fd = -1;        // the private directory, held open
};

// `name` inside directory `dir` ("/" joins without doubling).
std::string path_in(const std::string& dir, const std::string& name);

// The fixed stem of every internal work file: no user-chosen name ever
// reaches an external program.
extern const char work_file_stem[];

// The internal work file with this suffix (".tex", ".ps.png", ...), by its
// name inside the private directory.
std::string work_file(const char* suffix);
