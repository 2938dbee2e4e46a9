// The report line: the HTML attributes that place the image on the baseline.
#pragma once

#include <cstdint>
#include <string>

#include "job_outcome.h"
#include "output_names.h"

// "WIDTH=%i HEIGHT=%i STYLE=\"vertical-align: -%ipx; margin: 0;\"", with a
// negative offset shown as a valid CSS length, and SRCSET="<srcset>" after
// it when a srcset value is given.
std::string report_line(int32_t width, int32_t height, int32_t baseline_offset,
                        const std::string& srcset = {});

// The outcome of a job whose image (of this size and offset) was written.
job_outcome finished_outcome(const job_target& target, const downsampled_image& image,
                             std::string messages);
