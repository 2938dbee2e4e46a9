// A batch round planned: which waiting jobs share a typesetting run, which
// run alone, and which wait for a later round.
#pragma once

#include <deque>
#include <optional>
#include <vector>

#include "job_line.h"
#include "job_outcome.h"

// One input line that gets a result.
struct entry {
    batch_job job;
    std::optional<job_outcome> outcome;  // known once the job has run
};

// Work for one worker: a shared group, or one job alone.
struct work_unit {
    std::vector<entry*> entries;
    bool shared = false;
    // A job alone that will most likely fail (its formula uses a word
    // undefined where it runs): run cold, as a warm latex gives way to a
    // cold run at the first error.
    bool cold = false;
};

// The jobs without an outcome, in units: groups that may share a run (in as
// many pieces as there are workers when large), then each other job. A job
// that touches a name an earlier waiting job touches waits for a later
// round, so that the files end as lone runs in input order leave them. A job
// whose output cannot be located gets its failed outcome here.
std::vector<work_unit> plan_round(std::deque<entry>& entries, unsigned workers);
