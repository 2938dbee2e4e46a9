/*
 * Keeps what a job says and shows each message at once when the log has an echo stream. It also
 * keeps the job's deadline, which starts three child limits away and can be pushed later by the
 * time a warm tool spent.
 */
#include "job_log.h"

void log_progress(job_log& log, const char* piece) {
    if (log.verbose && log.echo)
        std::fputs(piece, log.echo);
}

void log_message(job_log& log, const std::string& text) {
    if (text.empty())
        return;
    log.messages += text;
    if (log.echo) {
        std::fwrite(text.data(), 1, text.size(), log.echo);
        // The flush makes each message appear when it is logged, not when the stream's buffer
        // fills.
        std::fflush(log.echo);
    }
}

int job_time_limit_seconds() {
    // A child limit of 10 seconds gives the job 30.
    return 3 * child_time_limit_seconds;
}

void start_job_clock(job_log& log) {
    log.time_limit_seconds = job_time_limit_seconds();
    log.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(log.time_limit_seconds);
}

void give_back_time(job_log& log, std::chrono::steady_clock::time_point warm_started) {
    // A limit of 0 means no deadline, so the deadline is left unchanged.
    if (log.time_limit_seconds > 0)
        log.deadline += std::chrono::steady_clock::now() - warm_started;
}
