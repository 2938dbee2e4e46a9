// Scanning the command line into job settings.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "records.h"

// Either complete settings (the run goes on) or the exit status with which
// the program ends at once. What it must print first comes as data, for the
// caller to place: `out` for standard output (the help text asked for, the
// format list), `diagnostic` for standard error, and `wants_help` when the
// help text must follow the diagnostic there (a usage error).
struct parse_result {
    std::optional<job_settings> settings;
    int exit_status = 0;
    std::string out;
    std::string diagnostic;
    bool wants_help = false;
};

// Scans argv with POSIX rules onto `start` (the defaults unless given).
// Safe to call more than once (resets getopt).
parse_result parse_command_line(int argc, char* const argv[], job_settings start = {});

// atoi's leading-digits rule (blanks, sign, digits up to the first other
// character, 0 without digits), saturating at the int32 range.
int32_t leading_digits_value(const char* text);

// Stores the components that "%02x%02x%02x" converts, in order, and leaves
// the rest as they were.
void scan_colour(const char* text, rgb_colour& colour);
