// A formula walked as TeX will read it in its job: the control words it
// runs and where (the job's environment, or an environment it opened), and
// the tokens that refuse it by themselves. Pure.
#pragma once

#include <array>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "probe_document.h"
#include "tex_tokens.h"

struct formula_walk {
    std::vector<std::pair<std::string, context_path>> words;  // word key and where it runs
    std::vector<bool> brace_next;  // of each word: whether an explicit { comes right after it
    std::set<context_path> contexts;
    // \end<name> of the environments the formula opens, where it runs:
    // LaTeX's \end makes one that is undefined \relax, locally.
    std::set<std::pair<std::string, std::string>> environment_ends;  // word key, context key
    std::string refusal;  // set when the tokens alone refuse the job
    bool refusal_fails = false;  // and that refusal is an error alone too
};

// `catcodes` and `mathcodes` as found in the job's environment; without
// math codes (before the probe has told them) every ASCII character that
// may be math-active is listed as a word.
formula_walk walk_formula(const std::string& formula, const std::string& environment,
                          const catcode_table& catcodes, const std::array<long, 128>* mathcodes);
