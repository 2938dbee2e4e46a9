// The meaning probe run for a batch: rounds of latex, with the batch's own
// preamble, until every word its formulas reach is known where it runs;
// then the meaning screen's verdict for each job.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "meaning_screen.h"
#include "records.h"

// What one probe run left: <stem>.mrp (the answers), its log, and the
// files whose identity stands for what the answers depend on (the cached
// format latex started from).
struct probe_files {
    bool ran = false;  // latex started and ended (its exit status does not matter)
    std::string output;
    std::string log;
    std::vector<std::string> inputs;
    bool keepable = false;  // the answers may be kept beyond this process
};

// Runs latex on a probe document; the pipeline's own runner is below, tests
// may give another.
using probe_runner = std::function<probe_files(const std::string& document)>;

struct probe_stats {
    int rounds = 0;
    std::size_t words = 0;  // words asked over all rounds
    std::vector<std::string> inputs;  // what the answers depend on (probe_files)
    bool keepable = true;             // every round's answers may be kept on disk
};

// Fills `table` (which may hold what an earlier batch with the same
// preamble learnt: only what is missing is asked; nothing, when nothing is)
// with what judging `jobs` needs, LaTeX's own state (the same document
// without a preamble) included. False when a round did not finish its
// probe or the rounds did not end: then no job may share a run on it.
// `screened`, when given, is a screen made over `table` as it is now (its
// verdicts already worked out), for deciding what is missing. `foreseen`
// words (those an outdated table of the same preamble knew) are asked
// wherever a round asks anything they are not known in: the words that
// bodies reach then come in a few rounds, not one round per depth.
constexpr int default_probe_rounds = 40;
bool probe_meanings(const std::string& preamble, const std::vector<screen_job>& jobs,
                    const probe_runner& run, meaning_table& table, probe_stats& stats,
                    int max_rounds = default_probe_rounds, const meaning_screen* screened = nullptr,
                    const std::vector<std::string>& foreseen = {});

// The probe run as the product runs latex: its invocation (restrictions,
// limits, the caller's TEXINPUTS), the preamble's format when one serves,
// in a private directory of its own inside `area`'s output directory.
probe_runner latex_probe_runner(const std::string& absolute_work_dir, int output_dir_fd);

// For each job of one group (same preamble and output directory, the job
// options already found fit to share), the screen's verdict: whether it may
// share a run. The meaning table of this preamble is taken from the
// process's memory, the per-user cache, or probed (and kept in both). Any
// failure: none may.
std::vector<verdict> jobs_that_may_share(const job_settings& settings, const std::vector<screen_job>& jobs);
