#include "formula_reads.h"

#include <sys/stat.h>

#include <string>

#include "recorder.h"
#include "work_directory.h"

namespace {

// Whether a name as latex recorded it was found through the private or the
// output directory: relative (latex runs in the private directory), or an
// output directory file by a name without "..", which the formula cannot
// write (a caller's relative TEXINPUTS entry gives "<dir>/../...").
bool formula_reach(const std::string& name, const work_area& area) {
    if (name.empty())
        return false;
    if (name[0] != '/')
        return true;
    const std::string below = area.absolute_work_dir + "/";
    return name.compare(0, below.size(), below) == 0 && name.find("/../") == std::string::npos &&
           name.find("/./") == std::string::npos;
}

bool regular_file_below(const std::string& path, const std::string& root) {
    std::optional<std::string> resolved = absolute_path(path);
    struct stat st;
    return resolved && resolved->compare(0, root.size() + 1, root + "/") == 0 &&
           stat(resolved->c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

step_failure check_formula_reads(const work_area& area) {
    const std::string fls = read_file_in(area.private_dir_fd, work_file(".fls"));
    remove_in(area.private_dir_fd, work_file(".fls"));
    for (const std::string& name : inputs_after_document_start(fls, work_file(".aux"))) {
        if (!formula_reach(name, area))
            continue;
        const std::string path = name[0] == '/' ? name : path_in(area.private_dir, name);
        if (!regular_file_below(path, area.absolute_work_dir))
            return failure{"\nThe formula read '" + name +
                           "', which is not a file below the output directory\n"};
    }
    return std::nullopt;
}
