// What the per-user caches (preamble formats, the screen's meanings) share:
// where they live, the latex they are made with, and how an entry is named.
#pragma once

#include <optional>
#include <string>

// The program that runs as "latex", found on PATH as the run finds it.
std::optional<std::string> latex_program();

// Where the per-user cache is ($XDG_CACHE_HOME/mathrast, else
// ~/.cache/mathrast): none without an absolute XDG_CACHE_HOME or HOME.
std::optional<std::string> cache_root();

// An entry's file name for its key: 16 hexadecimal digits of its hash.
std::string cache_entry_name(const std::string& key);

// Today's local date, "YYYY-MM-DD", which a preamble may read (\today):
// part of every cache key. None when the clock cannot be read.
std::optional<std::string> local_date();
