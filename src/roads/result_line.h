// One job's outcome into one batch result line (a JSON object). Pure.
#pragma once

#include <string>

#include "job_line.h"
#include "job_outcome.h"

// The job's result: one JSON object on one line, ending with "\n". Fields
// in this order: line, id (when the job had one), output (when the line had
// one), status, then on success report, width, height, baseline_offset,
// with -x srcset and hidpi_output, and warnings when the run said anything;
// on failure error: all its lone run writes on standard error. Never throws
// on odd text: invalid UTF-8 comes out as U+FFFD.
std::string result_line(const batch_job& job, const job_outcome& outcome);
