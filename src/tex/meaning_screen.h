// Which formulas may share a latex run, decided on what their words mean.
//
// A shared run typesets many jobs as the pages of one document, each inside
// the group of its environment. A job may share the run only when nothing
// it does reaches past that group and nothing it reads differs from its
// lone run. The probe asks TeX, with the batch's preamble, for the \meaning
// of every control word the formulas reach, where they run; then:
//   - math characters, characters, fonts, typesetting primitives are safe;
//   - a macro is safe when every word of its parameter text and body is,
//     and its conditionals and groups close in itself;
//   - vetted LaTeX and amsmath code (vetted.h), pinned to its exact
//     meaning, covers code that reads global state harmlessly;
//   - anything else (unknown primitives, undefined words, global
//     assignments, files, the run's own state) sends the job alone.
// The preamble must leave the state LaTeX itself leaves (page style, output
// routine, hooks, the first page's lists) but for \every... lists, which
// are judged as macros. Pure: running latex is the pipeline's.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "macro_body.h"
#include "meaning_table.h"

struct verdict {
    bool safe = false;
    std::string reason;  // why not (or "ok"), for tests and -v
    // The formula itself uses a word undefined where it runs, opens display
    // maths inside its maths, or leaves its braces or environments
    // unbalanced: its run will most likely fail.
    bool likely_fails = false;
};

struct screen_job {
    std::string formula;
    std::string environment;
};

class meaning_screen {
public:
    explicit meaning_screen(const meaning_table& table);

    // Adds to `request` what judging these jobs needs asked first: their
    // contexts and the words of their formulas.
    static void first_questions(const std::vector<screen_job>& jobs, probe_request& request);

    // The words reached through the known macros that a context has not
    // asked yet: the next round's questions (none: the closure is
    // complete). Roots are each job's words where they run (a job already
    // refused adds none) and the \every... lists.
    probe_request next_questions(const probe_request& roots, const std::vector<screen_job>& jobs) const;

    verdict judge(const screen_job& job) const;

    // Whether the probe may open this context: an environment inside a job
    // is opened only once its \name and \endname, asked outside it, are
    // macros not already unsafe (opening \begin{document} or an unknown
    // environment in the probe would break the probe itself).
    bool may_enter(const context_path& where) const;

    // Safety of one word in one context (for tests and -v).
    verdict judge_word(const std::string& key, const context_path& where) const;

    // Why the preamble's state refuses every job; empty when it does not.
    std::string preamble_problem() const;

private:
    // A word of a context as the screen reads it: why it is unsafe by
    // itself, or, for a macro, which spots are followed and the words
    // they read.
    struct analysed_word {
        std::string problem;  // unsafe by itself: why
        bool macro = false;
        const direct_judgement* direct = nullptr;  // judged_direct's
        std::vector<follow> how;
        std::vector<std::string> reads;
    };
    struct context_state {
        meaning_map meanings;  // the context's, and the \every... lists as macros
        std::set<std::string> assigned;  // assigned_somewhere(meanings)
        std::map<std::string, analysed_word> analysed;
        std::map<std::string, std::string> unsafe;          // key -> reason, of the words judged
        std::map<std::string, std::string> unsafe_pending;  // the same, words not asked counted safe
        std::set<std::string> judged, judged_pending;
        bool have_meanings = false, have_assigned = false;
    };
    const meaning_map& meanings_of(const context_path& where) const;
    const analysed_word& analysed(context_state& st, const std::string& key) const;
    void judge_reach(context_state& st, const std::string& key, bool pending) const;
    // Whether `key` is unsafe in `where` even if the words not asked yet
    // turn out safe.
    bool surely_unsafe(const context_path& where, const std::string& key) const;

    std::string find_preamble_problem() const;

    const meaning_table& table_;
    mutable std::optional<std::string> preamble_problem_;  // worked out on first use
    mutable std::map<std::string, context_state> states_;
};

// The \every... lists TeX inserts by itself, as pseudo-words of every
// context ("!everymath").
extern const char* const inserted_lists[6];

// The words that some known macro assigns (\def, \let, \chardef ... targets).
std::set<std::string> assigned_somewhere(const meaning_map& meanings);
