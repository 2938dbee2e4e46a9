// The names a job writes: the -o name taken apart, the n-times image's
// name, and the checks made before any work.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "fd_owner.h"
#include "records.h"

// An -o name taken apart.
struct output_path {
    std::string work_dir;                  // as written; "." without a "/", "/" for "/x.png"
    std::string work_base;                 // last component up to its last "."
    std::optional<std::string> extension;  // after that ".", none without one
};

output_path split_output_path(const std::string& name);

// The output file name: work_base, plus "." and the extension if any.
std::string output_file_name(const output_path& path);

// The -o name with "@<n>x" before the extension of its last component.
std::string hidpi_name(const std::string& output_name, int32_t n);

// Blanks, commas, quotes, <, >, &, % and control bytes as %XX, so the name
// stands as one candidate in a srcset attribute.
std::string percent_encoded(const std::string& text);

// Where a job works and what it writes.
struct job_target {
    output_path path;                        // "noname" in "." without -o
    std::optional<std::string> output_file;  // the user's file name; none: stdout
    std::string absolute_work_dir;
    fd_owner output_dir;  // held open from here on
    // With -x: the n-times image's name as the caller writes it (beside the
    // -o name), its file name, and the srcset value "<name, encoded> nx".
    std::optional<std::string> hidpi_name;
    std::optional<std::string> hidpi_file;
    std::string srcset;
};

// Checks the output name and its directory before any work is done.
result<job_target> locate_job(const job_settings& settings);
