/*
 * Tells whether a job's environment is one listed in job_environments().
 */
#include "batch_screen.h"

#include "vetted.h"

bool options_may_share(const job_settings& settings) {
    return job_environments().count(settings.environment) > 0;
}
