// The stages of the shared road: many jobs typeset as the pages of one latex
// run, one dvips run and one Ghostscript run. What the programs say goes to
// `log`; a shared run whose programs said anything is in doubt.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "job_log.h"
#include "page_devices.h"
#include "postscript.h"
#include "records.h"
#include "work_area.h"

// latex on a document of `pages` pages (its text given), within a time of
// its own that grows with the pages. When that runs out, `stuck_on` is the
// page latex was setting (from 1): its job alone is slow, or endless.
struct shared_latex {
    step_failure failed;
    std::size_t stuck_on = 0;
    // It ran to its end and said its document had errors: its DVI file
    // holds the pages it shipped, each as it was before the errors came.
    bool erred = false;
};
shared_latex run_shared_latex_stage(const work_area& area, const std::string& document,
                                    std::size_t pages, job_log& log);

// The time a shared latex run of this many pages gets, in seconds.
int shared_latex_seconds(std::size_t pages);

// The page latex was setting when it was stopped, from its terminal output
// ("[<n>" as it starts shipping page n, "]" when done; none: page 1).
std::size_t page_being_set(const std::string& terminal);

// dvips writing each page as a file of its own; the pages' boxes, once
// every page is there and carries its own page number (1, 2, ...). With
// `first_pages_only`, the DVI file may hold more pages, which are left out.
result<std::vector<bounding_box>> run_pages_dvips_stage(const work_area& area, std::size_t pages,
                                                        job_log& log, bool first_pages_only = false);

// The boxes dvips -E would give the first `pages` pages, worked out from the
// DVI file and the fonts' metrics; none where dvips might do otherwise, or
// where the pages are not the jobs' (dvips's pass then says how).
std::optional<std::vector<bounding_box>> worked_out_page_boxes(const work_area& area, std::size_t pages,
                                                              bool first_pages_only = false);

// The boxes of pages 1 to `pages`, as run_pages_dvips_stage gives them:
// worked out from the DVI file and the fonts' metrics where this process
// found that they agree with dvips's, else by dvips.
result<std::vector<bounding_box>> page_boxes_stage(const work_area& area, std::size_t pages, job_log& log,
                                                   bool first_pages_only = false);

// dvips again for the whole document as one file, then Ghostscript
// rendering every page in one pass, one after another into the work file
// ".pbm", each page's mark then its image (one_pass_code_per_page); with
// hidpi_scale n > 1, the n-times images after them into "-h.pbm". Each
// page is drawn on the device shared_page_devices gives it, and read back
// with next_page_rendering. The size of each page's 1x renderings. With
// `first_pages_only`, the pages of the boxes given, the first of the DVI
// file's, and none after them.
result<std::vector<render_geometry>> run_pages_raster_stage(const work_area& area,
                                                            const std::vector<bounding_box>& boxes,
                                                            const job_settings& settings,
                                                            job_log& log, bool first_pages_only = false);

// A page's next rendering from a pass's file: its device's page (at
// `scale` times the 1x sizes) cut to the page's own size, as a raw PBM file
// of that page alone; none where the file does not go on with one. The
// device's rows pass through `rows`, kept from page to page.
std::optional<std::string> next_page_rendering(std::FILE* in, const render_geometry& page,
                                               const page_device& device, int32_t scale, std::string& rows);
