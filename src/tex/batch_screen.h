// Which batch jobs may share a typesetting run with others, by their
// options. Whether a formula may share one is the meaning screen's
// (meaning_screen.h), asked with the batch's own preamble; a job whose
// options need a run of its own never gets that far.
#pragma once

#include "records.h"

// True when the job's options let it share a run: an environment whose
// page a shared run sets as in a run of its own. The n-times images are
// one more rendering of the shared pages.
bool options_may_share(const job_settings& settings);
