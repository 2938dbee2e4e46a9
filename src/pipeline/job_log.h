// What one job says on standard error while it runs, in order: progress
// pieces (with -v), the programs' own messages and the libraries' warnings.
// A lone run shows them as they come; a batch keeps them for the job's result.
#pragma once

#include <cstdio>
#include <string>

struct job_log {
    std::FILE* echo = nullptr;  // where they are shown as they come; none: kept only
    bool verbose = false;       // progress pieces are shown (never kept)
    std::string messages;       // every message so far, progress left out
};

// A progress piece ("tex -> dvi", " -> ps", ...), shown with -v only.
void log_progress(job_log& log, const char* piece);

// A message for the user: kept, and shown at once when the log echoes.
void log_message(job_log& log, const std::string& text);
