// The options, once: the getopt string, the help text, the refusals of a
// batch job's options and the list of formats all come from these tables.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "records.h"

struct option_entry {
    char letter;
    const char* argument;  // its name in the help text; nullptr: takes none
    const char* help;      // what the help text says it does
    // Why a batch job may not give it (nullptr: it may), and, when only some
    // arguments are refused, the first character that refuses one.
    const char* job_refusal;
    char refused_argument_start;
};

// In the order the help text lists them.
const std::vector<option_entry>& option_table();

// The entry of an option letter, none for an unknown letter.
const option_entry* find_option(char letter);

// getopt's option string: POSIX scanning, ':' for a missing argument.
std::string getopt_string();

// The letters whose option takes an argument, in table order.
std::string letters_with_argument();

// The help text, ending with a line feed.
const std::string& help_text();

struct format_entry {
    const char* name;
    image_format format;
};
const std::vector<format_entry>& format_table();

// "Supported image formats: png, gif\n".
std::string format_list();
