// What the probe found, merged over its rounds: the meanings of the words
// asked in each context, and the state the preamble leaves. Pure.
#pragma once

#include <array>
#include <map>
#include <string>

#include "probe_document.h"
#include "tex_tokens.h"

struct context_meanings {
    bool failed = false;  // an error while asking here: nothing here is trusted
    bool seen = false;    // the context's lines were written
    catcode_table catcodes{};
    std::array<long, 128> mathcodes{};
    std::map<std::string, std::string> meanings;  // word key -> \meaning text
};

inline bool operator==(const context_meanings& a, const context_meanings& b) {
    return a.failed == b.failed && a.seen == b.seen && a.catcodes == b.catcodes &&
           a.mathcodes == b.mathcodes && a.meanings == b.meanings;
}

// The state a preamble leaves for the document: items by name (macros of
// the output routine and the page style, token lists, parameters, each
// hook's code: "hook:<name>", "hooktop:<name>", "hooknext:<name>"), each
// hook's emptiness, and the lists TeX holds at the document's start.
struct preamble_state {
    bool known = false;
    std::map<std::string, std::string> items;
    std::map<std::string, bool> hooks_empty;
    std::string lists;
};

inline bool operator==(const preamble_state& a, const preamble_state& b) {
    return a.known == b.known && a.items == b.items && a.hooks_empty == b.hooks_empty && a.lists == b.lists;
}

struct meaning_table {
    std::map<std::string, context_meanings> contexts;  // by context_path::key()
    preamble_state state;     // with the batch's preamble
    preamble_state baseline;  // LaTeX's own: the same document without a preamble
};

inline bool operator==(const meaning_table& a, const meaning_table& b) {
    return a.state == b.state && a.baseline == b.baseline && a.contexts == b.contexts;
}

// The context's meanings, or none when it was never asked.
const context_meanings* find_context(const meaning_table& table, const context_path& where);

// Whether the context was asked and answered without an error.
bool context_usable(const meaning_table& table, const context_path& where);

// Reads the probe's output file and log into the table (the state into
// table.state). False when the output is not a finished probe (latex died,
// the file is cut short, an error outside every context): then the table
// is left as it was.
bool merge_probe_output(const probe_request& request, const std::string& output,
                        const std::string& log, meaning_table& table);
