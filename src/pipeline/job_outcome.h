// What one job's run gave, on any road: the report on success, the failure
// on failure, and everything the run said on standard error before its end.
#pragma once

#include <cstdint>
#include <string>

#include "failure.h"

struct job_outcome {
    int status = 1;
    // On failure: what kind, and its own text (the last thing the run says).
    failure_kind kind = failure_kind::reported;
    std::string error;
    // The programs' messages and the libraries' warnings, in order, before
    // the error or the report line.
    std::string messages;
    // On success: the report line, byte for byte, and its values.
    std::string report;
    int32_t width = 0, height = 0, baseline_offset = 0;
    std::string srcset, hidpi_output;  // with -x
    bool report_on_stdout = true;      // false when the image itself went to stdout
    bool shared_road = false;          // typeset in a shared run
};

// A failed outcome with the failure's text and kind.
job_outcome failed_outcome(const failure& f, std::string messages = {});

// Everything the job's lone run writes on standard error: its messages, then
// the error when it failed.
std::string standard_error_text(const job_outcome& outcome);
