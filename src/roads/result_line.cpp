#include "result_line.h"

#include <nlohmann/json.hpp>

namespace {

// Ordered, so that an "id" object comes back with its members as they came.
using json = nlohmann::ordered_json;

}  // namespace

std::string result_line(const batch_job& job, const job_outcome& outcome) {
    json r;
    if (job.output)
        r["output"] = *job.output;
    r["status"] = outcome.status;
    if (outcome.status == 0) {
        r["report"] = outcome.report;
        r["width"] = outcome.width;
        r["height"] = outcome.height;
        r["baseline_offset"] = outcome.baseline_offset;
        if (job.settings.hidpi_scale > 1) {
            r["srcset"] = outcome.srcset;
            r["hidpi_output"] = outcome.hidpi_output;
        }
        if (!outcome.messages.empty())
            r["warnings"] = outcome.messages;
    } else {
        r["error"] = standard_error_text(outcome);
    }
    // A TeX log excerpt can hold any bytes: replaced, they cannot make dump throw.
    const std::string rest = r.dump(-1, ' ', false, json::error_handler_t::replace);
    // The id goes in as the job wrote it, which the library's numbers cannot keep.
    std::string line = "{\"line\":" + std::to_string(job.line);
    if (job.id_json)
        line += ",\"id\":" + *job.id_json;
    return line + "," + rest.substr(1) + "\n";
}
