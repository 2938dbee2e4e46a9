// Where one run works: the names of its directories and work files.
#pragma once

#include <string>

// Every work file lives in private_dir, a directory of this run's own inside
// the output directory; children start there.
struct work_area {
    std::string absolute_work_dir;  // the output directory, absolute
    std::string private_dir;        // absolute; empty until made
    std::string work_base;          // the user's base name, for files kept on failure
};

// `name` inside directory `dir` ("/" joins without doubling).
std::string path_in(const std::string& dir, const std::string& name);

// The fixed stem of every internal work file: no user-chosen name ever
// reaches an external program.
extern const char work_file_stem[];

// The internal work file with this suffix (".tex", ".ps.png", ...), as an
// absolute path inside the private directory.
std::string work_file(const work_area& area, const char* suffix);
