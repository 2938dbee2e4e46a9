#include "command_line.h"

#include <getopt.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "option_table.h"

namespace {

parse_result finish(int status, std::string out = {}, std::string diagnostic = {}) {
    parse_result r;
    r.exit_status = status;
    r.out = std::move(out);
    r.diagnostic = std::move(diagnostic);
    return r;
}

// A usage error: the caller asked for something we cannot do, so the help
// goes where errors go and the status says failure. The diagnostic is
// worded as getopt's own.
parse_result usage_error(std::string diagnostic) {
    parse_result r = finish(1, {}, std::move(diagnostic));
    r.wants_help = true;
    return r;
}

std::string option_diagnostic(const char* program, const char* what, int option) {
    return std::string(program) + ": " + what + " -- '" + static_cast<char>(option) + "'\n";
}

// -f: a format of the table, or the list of them.
std::optional<parse_result> apply_format(const char* arg, job_settings& settings) {
    for (const format_entry& f : format_table()) {
        if (std::strcmp(arg, f.name) == 0) {
            settings.format = f.format;
            return std::nullopt;
        }
    }
    if (arg[0] == '?')
        return finish(0, format_list());
    return finish(1, {}, std::string("\nUnknown format '") + arg + "'\n");
}

// The options with a value that can be refused.
std::optional<parse_result> apply_checked(int option, const char* arg, job_settings& settings) {
    if (option == 'f')
        return apply_format(arg, settings);
    if (option == 'r') {
        // Ghostscript would fail on it with a PostScript dump, after all the work.
        int resolution = leading_digits_value(arg);
        if (resolution <= 0)
            return finish(1, {}, std::string("\nResolution ") + arg + " is not a positive integer\n");
        settings.resolution = resolution;
        return std::nullopt;
    }
    if (option == 's') {
        int factor = leading_digits_value(arg);
        if (factor <= 0)
            return finish(1, {},
                          std::string("\nOversampling factor ") + arg + " is not a positive integer\n");
        settings.oversampling_factor = factor;
        return std::nullopt;
    }
    // 'x'
    if (std::strcmp(arg, "2") != 0 && std::strcmp(arg, "3") != 0 && std::strcmp(arg, "4") != 0)
        return finish(1, {}, std::string("\nHigh-density factor '") + arg + "' is not 2, 3 or 4\n");
    settings.hidpi_scale = arg[0] - '0';
    return std::nullopt;
}

// Applies one scanned option; a result when it ends the run at once.
std::optional<parse_result> apply_option(int option, const char* arg, const char* program,
                                         job_settings& settings) {
    switch (option) {
    case 'f':
    case 's':
    case 'x':
    case 'r': return apply_checked(option, arg, settings);
    case 'c': scan_colour(arg, settings.foreground); break;
    case 'b': scan_colour(arg, settings.background); break;
    case 't': settings.transparent = false; break;
    case 'v': settings.verbose = true; break;
    case 'p': settings.preamble = arg; break;
    case 'e': settings.environment = arg; break;
    case 'o': settings.output_name = std::string(arg); break;
    case 'B': settings.batch = true; break;
    case 'h': return finish(0, help_text());
    case ':': return usage_error(option_diagnostic(program, "option requires an argument", optopt));
    default: return usage_error(option_diagnostic(program, "invalid option", optopt));
    }
    return std::nullopt;
}

}  // namespace

int32_t leading_digits_value(const char* text) {
    // atoi's rule, but an out-of-range number saturates instead of being
    // undefined behaviour.
    long long value = std::strtoll(text, nullptr, 10);
    if (value > INT32_MAX)
        return INT32_MAX;
    if (value < INT32_MIN)
        return INT32_MIN;
    return static_cast<int32_t>(value);
}

void scan_colour(const char* text, rgb_colour& colour) {
    unsigned int parts[3] = {0, 0, 0};
    int converted = std::sscanf(text, "%02x%02x%02x", &parts[0], &parts[1], &parts[2]);
    int32_t* fields[3] = {&colour.red, &colour.green, &colour.blue};
    for (int i = 0; i < converted && i < 3; ++i)
        *fields[i] = static_cast<int32_t>(parts[i]);
}

parse_result parse_command_line(int argc, char* const argv[], job_settings start) {
    job_settings settings = std::move(start);
    const char* program = argc > 0 ? argv[0] : "mathrast";
    static const std::string letters = getopt_string();
    optind = 0;  // glibc: full re-initialisation, also reads the leading '+'
    opterr = 0;  // its diagnostics are ours to place
    int option;
    while ((option = getopt(argc, argv, letters.c_str())) != -1) {
        if (std::optional<parse_result> ended = apply_option(option, optarg, program, settings))
            return std::move(*ended);
    }
    if (optind != argc)
        return usage_error(std::string(program) + ": not an option: '" + argv[optind] +
                           "' (options come before any other word)\n");
    if (settings.batch && settings.output_name)
        return usage_error(std::string(program) + ": -o cannot be used with -B: each job names its output\n");
    if (settings.hidpi_scale > 1 && !settings.output_name && !settings.batch)
        return finish(1, {},
                      "\nOption -x needs -o: the n-times image is written beside the image file\n");
    parse_result r;
    r.settings = std::move(settings);
    return r;
}
