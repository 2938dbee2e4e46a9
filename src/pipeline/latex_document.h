// Writing the LaTeX document of a run into its private directory.
#pragma once

#include <string>

#include "failure.h"

// Where a formula comes from: its text, or else what can be read from a
// descriptor (standard input for a lone run) up to its end.
struct formula_source {
    const std::string* text = nullptr;
    int descriptor = 0;
};

// Writes the document of a lone run to `name` in the directory held by
// `dir_fd`, the formula in its
// environment. A formula read from a descriptor is judged whole up to
// formula_read_limit bytes; a longer one is copied as it comes, unchanged.
// An interrupted read fails as interrupted, without text.
step_failure write_document(int dir_fd, const std::string& name, const std::string& preamble,
                            const std::string& environment, formula_source formula);

// Writes a whole document's (or another work file's) text to `name` in the
// directory held by `dir_fd`.
step_failure write_text_file(int dir_fd, const std::string& name, const std::string& text);
