// One job, from its settings to its outcome: the single road that every
// caller takes (a lone run, a batch job sent alone, and the pages of a
// shared run for their last steps).
#pragma once

#include <optional>

#include "job_log.h"
#include "job_outcome.h"
#include "latex_document.h"
#include "output_names.h"
#include "records.h"
#include "stages.h"
#include "work_area.h"

class warm_tools;

// Locates the job, makes its private directory, typesets and renders the
// formula, and writes the image: the job's outcome. What the run says on
// standard error goes to `log` as it comes, and into the outcome. With warm
// tools (a batch's), they do what they can of it, with the same outcome.
// `expect_failure` (a batch's screen foresees an error; no warm tools then)
// skips what only a success would use, with the same outcome.
job_outcome run_one(const job_settings& settings, formula_source formula, job_log& log,
                    warm_tools* warm = nullptr, bool expect_failure = false);

// The last steps of a job whose page has been rendered, on any road: the
// crop and downsample (and the n-times image), the encoding, the image
// published under the job's names, and the outcome.
job_outcome finish_job(const job_settings& settings, const job_target& target,
                       const work_area& area, const page_renderings& pages, job_log& log);
