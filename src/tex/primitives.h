// What each TeX primitive may do in a job of a shared run.
#pragma once

#include <string>

enum class primitive_class {
    // Typesets, or assigns only locally to state that the job's group undoes
    // and nothing outside the job reads; fine in a formula and in a macro.
    typeset,
    // Local definitions and expansion control: fine inside a macro whose
    // every word is known, refused when a formula spells them (a formula may
    // not define or build words).
    body_only,
    conditional,  // \if..., balanced with \fi inside one macro
    else_or,      // \else, \or
    fi,
    group_open,   // \begingroup, balanced inside one macro
    group_close,  // \endgroup
    // Global by nature, reads or writes files, the terminal or the run's own
    // state (page, line, time, randomness), changes how input is read, or is
    // unknown: never safe.
    unsafe,
};

// By the name \meaning prints for it (without the backslash).
primitive_class classify_primitive(const std::string& name);

// True when `name` is a primitive this classification knows about at all
// (the unsafe ones included); an unknown name is unsafe too.
bool known_primitive(const std::string& name);

