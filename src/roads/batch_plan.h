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
    // A job alone that will most likely fail (the screen's likely_fails):
    // run cold, as a warm latex gives way to a cold run at the first error.
    bool cold = false;
};

// The groups that share runs cut into pieces for the workers, and the jobs
// alone, in the order the workers take them. Each worker gets about as much
// work, a job alone counted as 15 jobs of a shared run (40 when it will
// most likely fail and so runs cold): a group larger
// than a worker's share is cut, never into a piece of fewer than 20 jobs
// (its fixed cost, the start of latex, dvips and gs, would no longer be
// shared by enough jobs), a smaller one is not. The largest units come
// first, so that workers that take them in turn end about together. Pure.
std::vector<work_unit> cut_into_pieces(const std::vector<std::vector<entry*>>& groups,
                                       const std::vector<work_unit>& alone, unsigned workers);

// The jobs without an outcome, in units: groups that may share a run (cut
// into pieces so that the workers get about as much work each, lone runs
// counted) and each other job, the largest units first. A job
// that touches a name an earlier waiting job touches waits for a later
// round, so that the files end as lone runs in input order leave them. A job
// whose output cannot be located gets its failed outcome here.
std::vector<work_unit> plan_round(std::deque<entry>& entries, unsigned workers);
