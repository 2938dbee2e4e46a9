// The directories of one run: the output directory held open, and the
// private work directory made inside it; files reached through them only.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "failure.h"
#include "fd_owner.h"
#include "file_ptr.h"
#include "work_area.h"

// Opens a directory to work in (by its name as written); fails with errno.
fd_owner open_directory(const std::string& dir);

// Owns the private directory: removes it with all it holds when destroyed,
// through its descriptor, and its name only while that name is still it.
struct private_directory {
    std::string path;     // absolute; empty: none
    std::string name;     // inside the output directory
    int parent_fd = -1;   // the output directory's descriptor (not owned)
    fd_owner fd;          // held open and locked for the whole run
    private_directory() = default;
    private_directory(const private_directory&) = delete;
    private_directory& operator=(const private_directory&) = delete;
    ~private_directory();
};

// Makes a hidden directory (".mathrast-XXXXXX", mode 0700) inside the output
// directory held by `parent_fd` (whose absolute path is `parent`), opens it
// without following links, checks it is ours, and locks it for the run. The
// first time in a process, first removes the private directories of runs
// that died (ours, unlocked, and untouched for a while).
step_failure make_private_directory(const std::string& parent, int parent_fd,
                                    private_directory& dir);

// Removes the private directories of runs that died from the output
// directory: ours, unchanged for a while, and not locked by a live run.
void remove_stale_directories(int parent_fd);

// A file inside a directory held open, never through a link: `flags` are
// open's (O_NOFOLLOW and O_CLOEXEC added); new files get mode 0600.
fd_owner open_in(int dir_fd, const std::string& name, int flags);
file_ptr open_stream_in(int dir_fd, const std::string& name, const char* mode);
void remove_in(int dir_fd, const std::string& name);

// The text of a small file; empty when it is missing or unreadable.
std::string read_file_in(int dir_fd, const std::string& name);

// The bytes of a file of the TeX installation, by its absolute path, links
// followed (a map is often a link to the variant in use); none when it
// cannot be read.
std::optional<std::string> read_installation_file(const std::string& path);

// Removes a directory's contents, through its descriptor, without
// following links.
void remove_contents(int dir_fd);

// The names in a directory held open, "." and ".." left out, unsorted.
std::vector<std::string> directory_names(int dir_fd);

// Moves the work file with this suffix into the output directory under the
// user's name, for inspection after a failure. Returns a line for the user
// when that fails (nothing when the file was never written).
std::string keep_as(const work_area& area, const char* suffix);

// Whether the file system of the directory has no room left for us.
bool no_space_left(int dir_fd);

// Whether the process could make `dir` its working directory.
bool usable_directory(const std::string& dir);

// The absolute path of a directory, links resolved; none when it has none.
std::optional<std::string> absolute_path(const std::string& dir);
