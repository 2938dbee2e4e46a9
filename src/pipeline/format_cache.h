// Preambles precompiled as formats: kept in a per-user cache
// ($XDG_CACHE_HOME/mathrast, else ~/.cache/mathrast), or made for one run
// in its private directory. Loading a format instead of LaTeX's own and
// the preamble's packages makes latex several times faster; and the
// preamble, read while the format is made, is read with the caller's trust
// (any file, and names relative to the caller's working directory), where
// the formula's run reads only below the output directory.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "job_log.h"
#include "work_area.h"

// A format latex can start from.
struct preamble_format {
    std::string path;      // absolute, for -fmt
    bool trusted = false;  // the preamble read what a formula may not
    bool cached = false;   // kept in the cache; else made for this run, in its private directory
};

// What a format is looked up or made for.
struct format_request {
    const work_area* area = nullptr;
    std::string head;  // the document up to its "\begin{document}" (format_head)
    std::optional<std::string> caller_texinputs;
    std::optional<std::string> cwd;  // the caller's directory, on the search path last; none: not on it
};

// The caller's working directory as it goes on latex's search path when a
// preamble is read: none when it is the output directory (already there),
// or has a character kpathsea reads as more than a name.
std::optional<std::string> caller_directory(const std::string& absolute_work_dir);

// Whether a run without a format may have missed a file that the caller's
// trust would give its preamble, by what latex said (`messages`) and
// kpathsea's search trace: latex refused to read a name, or did not find
// one that the caller's directory has.
bool may_want_trust(const std::string& messages, std::string_view trace,
                    const format_request& request);

// Whether MATHRAST_CACHE=off turns the cache off.
bool format_cache_enabled();

enum class format_lookup {
    found,        // the format, checked against everything it depends on
    refused,      // the preamble cannot be made a format (as checked likewise)
    unavailable,  // no cache, or it cannot serve this run
};

struct format_answer {
    format_lookup how = format_lookup::unavailable;
    std::optional<preamble_format> format;
};

// The cache's format for the request. One that is missing or out of date
// is made (at most one run at a time per preamble: a run that finds another
// making it goes without) and kept; the oldest entries go.
format_answer cached_format(const format_request& request, const job_log& log);

// Whether a format of the cache, named by its path, still holds for runs in
// the request's directories: it is the format its entry made, and no file
// it read has changed since (the cache would make it anew for the next run
// that asks). False for any other path, and when the cache cannot serve.
bool cached_format_holds(const std::string& format_path, const format_request& request);

// A format made for this run alone, in its private directory; none when
// the preamble cannot be made one, or it cannot be made there.
std::optional<preamble_format> private_format(const format_request& request, const job_log& log);

// The name of a format made for a run, in its private directory.
extern const char private_format_file[];

// Removes a format made for the run from its private directory.
void remove_private_format(const work_area& area);

// Drops a cached format that latex could not load.
void discard_cached_format(const preamble_format& format);
