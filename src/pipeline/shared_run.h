// The shared road of a batch: jobs typeset as the pages of one latex run,
// one dvips run and one Ghostscript run, each page finished as its job's
// lone run finishes it.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "job_outcome.h"
#include "records.h"

// One job of a shared run: its settings and its formula.
struct job_input {
    const job_settings* settings;
    const std::string* formula;
};

// Each job's outcome, or none where its shared result is in any doubt (that
// job must be rendered alone); `interrupted` when a signal stopped the run.
struct shared_outcomes {
    std::vector<std::optional<job_outcome>> outcomes;
    bool interrupted = false;
    // The jobs without an outcome whose pages had errors in a shared run:
    // their lone runs will most likely fail as well (empty: none).
    std::vector<bool> erred;
};

// Renders the jobs (same preamble, output directory and resolution) and
// writes their images. A run in which latex fails sets aside the jobs whose
// pages its log shows errors on, for runs alone, and shares a run again for
// the others (up to `rounds_left` times); one that runs out of time sets
// aside the job latex was stuck on, once (while `slow_allowed`). A failure
// that the log does not place splits the run in halves, tried again.
shared_outcomes run_shared(const std::vector<job_input>& jobs, int rounds_left = 3,
                           bool slow_allowed = true);
