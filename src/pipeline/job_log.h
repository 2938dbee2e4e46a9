// What one job says on standard error while it runs, in order: progress
// pieces (with -v), the programs' own messages and the libraries' warnings.
// A lone run shows them as they come; a batch keeps them for the job's result.
#pragma once

#include <chrono>
#include <cstdio>
#include <string>

#include "child_spec.h"

struct job_log {
    std::FILE* echo = nullptr;  // where they are shown as they come; none: kept only
    bool verbose = false;       // progress pieces are shown (never kept)
    std::string messages;       // every message so far, progress left out
    // The job's own time: every program it runs stops by then, however many
    // it runs (0 seconds: no such limit).
    int time_limit_seconds = 0;
    std::chrono::steady_clock::time_point deadline{};
};

// How long one job may take, all its programs together.
int job_time_limit_seconds();

// Starts the job's clock.
void start_job_clock(job_log& log);

// Gives the job back time that a warm tool spent before it gave way to a
// cold run, so that the cold run has what a lone run would have.
void give_back_time(job_log& log, std::chrono::steady_clock::time_point warm_started);

// A progress piece ("tex -> dvi", " -> ps", ...), shown with -v only.
void log_progress(job_log& log, const char* piece);

// A message for the user: kept, and shown at once when the log echoes.
void log_message(job_log& log, const std::string& text);
