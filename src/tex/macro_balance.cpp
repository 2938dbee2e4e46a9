/*
 * Checks whether a macro body opens and closes its own conditionals, \begingroup groups and
 * brace-character groups, for a body split into spots by judge_direct. role_of sorts each word's
 * parsed meaning into one role. balance_problem counts the roles over the spots that run and
 * returns the first mismatch as a reason, or "" when the body balances. It also returns "" when
 * the body is excused, or while any word's meaning is not yet known.
 */
#include "macro_body.h"

#include "primitives.h"
#include "vetted.h"

namespace {

enum class word_role { plain, conditional, else_or, fi, group_open, group_close, brace_open, brace_close };

word_role role_of(const tex_meaning& m) {
    // Only a parameterless macro whose body is exactly one of these texts counts, trailing space
    // included. Any longer body stays plain.
    if (m.kind == meaning_kind::macro && m.parameters.empty()) {
        // \RIfM@ (\relax\ifmmode) and its kind open a conditional
        const std::string b = m.body;
        for (const char* c : {"\\relax \\ifmmode ", "\\ifmmode ", "\\relax \\ifinner "})
            if (b == c)
                return word_role::conditional;
    }
    if (m.kind == meaning_kind::primitive) {
        switch (classify_primitive(m.name)) {
        case primitive_class::conditional: return word_role::conditional;
        case primitive_class::else_or: return word_role::else_or;
        case primitive_class::fi: return word_role::fi;
        case primitive_class::group_open: return word_role::group_open;
        case primitive_class::group_close: return word_role::group_close;
        default: return word_role::plain;
        }
    }
    // The names are parse_char_let's prefixes with the final space cut off, so these are words
    // \let to a { or } character.
    if (m.kind == meaning_kind::char_let && m.name == "begin-group character")
        return word_role::brace_open;
    if (m.kind == meaning_kind::char_let && m.name == "end-group character")
        return word_role::brace_close;
    return word_role::plain;
}

}  // namespace

// Conditionals and groups opened and closed within the body, in order.
std::string balance_problem(const direct_judgement& d, const meaning_map& meanings) {
    if (d.balance_excused)
        return "";
    // The three counts are independent. For example, \begingroup\ifmmode x\fi\endgroup takes
    // groups to 1, ifs to 1 then 0, and groups back to 0.
    int ifs = 0, groups = 0, braces = 0;
    for (const printed_spot& s : d.tokens.spots) {
        bool absent = false;
        defined_reading(s, meanings, &absent);
        if (absent)
            return "";  // not asked yet: the next round tells
    }
    std::vector<bool> sources;
    const std::vector<bool> named = named_only(d, meanings, &sources);
    const auto& spots = d.tokens.spots;
    // The parameter-text spots are skipped because delimiters are matched, never run.
    for (std::size_t k = d.parameter_spots; k < spots.size(); ++k) {
        const std::vector<std::string>* reading = defined_reading(spots[k], meanings);
        if (!reading)
            continue;  // judged as undefined elsewhere
        if (named[k] || sources[k]) {
            // \ifx counts as a conditional even though its operands do not run
            continue;
        }
        for (const std::string& w : *reading) {
            if (scratch_words().count(w))
                continue;
            // at() finds the word, since defined_reading returns only readings whose non-scratch
            // words are all in meanings.
            switch (role_of(parse_meaning(meanings.at(w)))) {
            case word_role::conditional: ++ifs; break;
            case word_role::else_or:
                if (ifs == 0) return "an \\else or \\or outside its conditional";
                break;
            case word_role::fi:
                if (--ifs < 0) return "a \\fi without its conditional";
                break;
            case word_role::group_open: ++groups; break;
            case word_role::group_close:
                if (--groups < 0) return "an \\endgroup it did not open";
                break;
            case word_role::brace_open: ++braces; break;
            case word_role::brace_close:
                if (--braces < 0) return "an \\egroup it did not open";
                break;
            case word_role::plain: break;
            }
        }
    }
    // Leftover counts are reported in this order, so only the first one found is named.
    if (ifs != 0) return "a conditional it does not close";
    if (groups != 0) return "a \\begingroup it does not close";
    if (braces != 0) return "a \\bgroup it does not close";
    return "";
}
