// Rendering one page with Ghostscript, grown where ink meets its edges.
#pragma once

#include <cstdint>
#include <string>

#include "job_log.h"
#include "records.h"
#include "stages.h"
#include "work_area.h"

// Room for ink beyond an edge at growth step `step` (from 0): 10 points at
// first, doubled each time, in whole output pixels (multiples of s render
// pixels) so that the output grid stays where it was.
int32_t margin_pixels(int32_t render_resolution, int32_t s, int step);

// How many times a page is grown at most.
constexpr int max_growth_steps = 4;

// Renders the PostScript file `ps` (its box read from it): the image and
// the mark, again on a larger page while ink meets an edge, then with -x the
// n-times image on the final page. With warm tools, their Ghostscript
// sessions render what they can, and a cold run the rest.
result<page_renderings> render_pages(const work_area& area, const std::string& ps,
                                     const job_settings& settings, job_log& log,
                                     warm_tools* warm = nullptr);
