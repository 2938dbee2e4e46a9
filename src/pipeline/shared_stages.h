// The stages of the shared road: many jobs typeset as the pages of one latex
// run, one dvips run and one Ghostscript run. What the programs say goes to
// `log`; a shared run whose programs said anything is in doubt.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "job_log.h"
#include "postscript.h"
#include "records.h"
#include "work_area.h"

// latex on a document of many pages (its text given).
step_failure run_shared_latex_stage(const work_area& area, const std::string& document,
                                    job_log& log);

// dvips writing each page as a file of its own; the pages' boxes, once
// every page is there and carries its own page number (1, 2, ...).
result<std::vector<bounding_box>> run_pages_dvips_stage(const work_area& area, std::size_t pages,
                                                        job_log& log);

// dvips again for the whole document as one file, then Ghostscript
// rendering every page, each on its own page size, in one run: page i's
// image into the work file "-<i>.png", its mark into "-<n+i>.png".
step_failure run_pages_raster_stage(const work_area& area, const std::vector<bounding_box>& boxes,
                                    int32_t resolution, int32_t oversampling_factor, job_log& log);
