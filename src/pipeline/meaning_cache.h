// Meaning tables kept per (preamble, TeX installation): in the process's
// memory, and in the per-user cache directory the preamble formats use
// ($XDG_CACHE_HOME/mathrast/meanings, else ~/.cache/mathrast/meanings), so
// that a later batch with the same preamble needs no probe round. A cache
// that cannot be used (missing, not ours, cut short, out of date) only
// makes the batch slower.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "meaning_table.h"

// What the table depends on besides the files it read: the engine, the
// search path (the output directory by its role), the environment that
// shapes kpathsea's paths, the date, and the preamble itself. None when
// the engine cannot be found.
std::optional<std::string> meaning_key(const std::string& preamble);

// A table and the files (absolute names) latex read while it was probed.
struct meaning_entry {
    meaning_table table;
    std::vector<std::string> inputs;
};

// The entry kept for the key, checked against the files it was read from
// (in memory too: another run may have remade one). In memory, the entry
// is the output directory's.
std::optional<meaning_entry> cached_meanings(const std::string& key, const std::string& absolute_work_dir);

// The table kept in the cache directory for the key, whatever became of the
// files it was read from: what to ask, never what to judge by.
std::optional<meaning_table> outdated_meanings(const std::string& key);

// Keeps the entry for the key with the identities of the files it read:
// written under a private name, then renamed into place whole.
void keep_meanings(const std::string& key, const std::string& absolute_work_dir, const meaning_entry& entry);

// Keeps it for this process only.
void keep_meanings_in_memory(const std::string& key, const std::string& absolute_work_dir,
                             const meaning_entry& entry);

// The cache file's text for a table, and the table back from it when the
// text is whole and made for `key` (the files' identities unchecked).
std::string meaning_entry_text(const std::string& key, const meaning_entry& entry);
std::optional<meaning_entry> read_meaning_entry(const std::string& text, const std::string& key,
                                                bool check_inputs);
