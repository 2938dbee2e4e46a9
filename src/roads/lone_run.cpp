#include "lone_run.h"

#include <cstdio>

#include "job.h"

int run_job(const job_settings& settings) {
    // The run's messages reach standard error as they come; then the one
    // place where a lone run's outcome is printed.
    job_log log{stderr, settings.verbose, {}};
    const job_outcome outcome = run_one(settings, formula_source{nullptr, 0}, log);
    if (outcome.status != 0) {
        std::fputs(outcome.error.c_str(), stderr);
        return 1;
    }
    // The caller needs this line to place the image: losing it is a failure.
    std::FILE* report_stream = outcome.report_on_stdout ? stdout : stderr;
    std::fputs(outcome.report.c_str(), report_stream);
    if (std::fflush(report_stream) != 0 || std::ferror(report_stream)) {
        std::fputs("\nError writing the report line\n", stderr);
        return 1;
    }
    return 0;
}
