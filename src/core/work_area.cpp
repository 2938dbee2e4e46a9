/*
 * Joins directory and file names, and names internal work files as the fixed stem plus a suffix.
 */
#include "work_area.h"

const char work_file_stem[] = "formula";

std::string path_in(const std::string& dir, const std::string& name) {
    return dir.empty() || dir.back() == '/' ? dir + name : dir + "/" + name;
}

std::string work_file(const char* suffix) {
    return std::string(work_file_stem) + suffix;
}
