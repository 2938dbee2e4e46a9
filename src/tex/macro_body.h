// The screen's rules for one word, judged alone: what its meaning is, and
// for a macro which words of its body run, which are only named, and
// whether its groups and conditionals close in itself. Pure.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "meaning.h"

// Word key -> \meaning text, for the words of one context.
using meaning_map = std::map<std::string, std::string>;

// A word judged alone, its body's words aside.
struct direct_judgement {
    enum { safe, unsafe, macro } status = safe;
    std::string reason;
    printed_tokens tokens;            // of a macro: parameter text and body, excused words left out
    std::size_t parameter_spots = 0;  // the first spots: delimiters, matched, never run
    bool balance_excused = false;
};

direct_judgement judge_direct(const std::string& key, const std::string& text);

// The same, worked out once per word and meaning for the whole process:
// every context of a batch holds most of LaTeX's words with the same
// meanings.
const direct_judgement& judged_direct(const std::string& key, const std::string& text);

// How the screen treats each spot of a body: not at all (only named, or a
// word the body defines itself), followed, or followed where an undefined
// word does no harm (a delimiter of the parameter text is matched, never
// run; \let to an undefined word makes another undefined word).
enum class follow { no, yes, defined_only };

// `assigned_elsewhere`: words that code of the closure assigns; one that is
// undefined when asked means, when it runs, what that code made it.
std::vector<follow> followed_spots(const direct_judgement& d, const meaning_map& meanings,
                                   const std::set<std::string>* assigned_elsewhere = nullptr);

// The words a body assigns itself (\def, \let, ... targets).
std::set<std::string> defined_here(const direct_judgement& d, const meaning_map& meanings);

// The first reading of a spot whose words are all defined (or scratch);
// none when none is, and then `absent` set when a word is not asked yet.
const std::vector<std::string>* defined_reading(const printed_spot& s, const meaning_map& meanings,
                                                bool* absent = nullptr);

// Which spots of a body are only named there, not run (\let, \def and
// their kin's targets, \ifx's operands, what \string turns into
// characters); `let_sources` gets the sources of \let, run later.
std::vector<bool> named_only(const direct_judgement& d, const meaning_map& meanings,
                             std::vector<bool>* let_sources = nullptr);

// Why the body's conditionals, groups or braces do not close in itself;
// empty when they do, or when a word is not asked yet (a later round tells).
std::string balance_problem(const direct_judgement& d, const meaning_map& meanings);
