/*
 * Builds the report line of HTML attributes and fills the outcome of a job whose image was
 * written, with status 0, its size, its baseline offset and, with -x, its srcset.
 */
#include "report.h"

std::string report_line(int32_t width, int32_t height, int32_t baseline_offset,
                        const std::string& srcset) {
    // The image is lowered by the offset; a negative offset raises it, and
    // "--2px" would not be a CSS length.
    std::string offset = baseline_offset < 0 ? std::to_string(-int64_t{baseline_offset})
                                             : "-" + std::to_string(baseline_offset);
    // Width 40, height 12 and offset 3 give WIDTH=40 HEIGHT=12 STYLE="vertical-align: -3px;
    // margin: 0;".
    std::string line = "WIDTH=" + std::to_string(width) + " HEIGHT=" + std::to_string(height) +
                       " STYLE=\"vertical-align: " + offset + "px; margin: 0;\"";
    // locate_job sets srcset only when the scale is above 1, so without -x no SRCSET appears.
    if (!srcset.empty())
        line += " SRCSET=\"" + srcset + "\"";
    return line;
}

job_outcome finished_outcome(const job_target& target, const downsampled_image& image,
                             std::string messages) {
    job_outcome outcome;
    outcome.status = 0;
    outcome.messages = std::move(messages);
    outcome.report = report_line(image.image.width, image.image.height, image.baseline_offset,
                                 target.srcset);
    outcome.width = image.image.width;
    outcome.height = image.image.height;
    outcome.baseline_offset = image.baseline_offset;
    // The report goes to stdout only when the image has its own file; with no file name, stdout
    // holds the image.
    outcome.report_on_stdout = target.output_file.has_value();
    if (target.hidpi_name) {
        outcome.srcset = target.srcset;
        outcome.hidpi_output = *target.hidpi_name;
    }
    return outcome;
}
