/*
 * Reads back one probe run: the latex log tells which numbered contexts met an error and holds the
 * \showlists text, while the .mrp output gives, per context, category codes, math codes and word
 * meanings, and for context 0 the preamble's items and hooks. merge_probe_output combines both
 * readings into the meaning_table, keyed by context_path::key(). Context numbers are 1-based
 * positions in request.contexts, and 0 is the document level where the state is written. Nothing
 * is merged when the output lacks its END line, when an error came outside every context, or when
 * context 0 failed or never finished.
 */
#include <cstdlib>
#include <set>
#include <sstream>

#include "meaning_table.h"

// Contexts are found by key string, so two paths with the same key are one context; nullptr means
// no merge ever touched it.
const context_meanings* find_context(const meaning_table& table, const context_path& where) {
    const auto it = table.contexts.find(where.key());
    return it == table.contexts.end() ? nullptr : &it->second;
}

// merge_probe_output sets failed but never clears it, so a context that failed once stays unusable
// even after a later merge sees it.
bool context_usable(const meaning_table& table, const context_path& where) {
    const context_meanings* c = find_context(table, where);
    return c && c->seen && !c->failed;
}

namespace {

bool starts_with(const std::string& s, const char* prefix) {
    return s.compare(0, std::char_traits<char>::length(prefix), prefix) == 0;
}

// What the log says: which contexts met an error (its markers bracket each
// one), whether one came outside every context, and the lists TeX held at
// the document's start (\showlists, up to its "! OK.").
struct log_reading {
    std::set<int> failed;
    bool error_outside = false;
    std::string lists;
};

// current is -1 before the first marker (the preamble), n inside context n, and -2 after a done
// marker. An error line counts against a context only while current >= 0; otherwise it sets
// error_outside.
log_reading read_log(const std::string& log) {
    log_reading r;
    std::istringstream in(log);
    std::string line;
    int current = -1;  // before the first marker: the preamble
    bool in_lists = false, lists_done = false;
    while (std::getline(in, line)) {
        if (line == lists_marker) {
            // Only the first lists marker opens the lists; a repeated marker after the end marker
            // is ignored.
            in_lists = !lists_done;
        } else if (line == lists_end_marker) {
            in_lists = false;
            lists_done = true;
        } else if (in_lists) {
            // \showlists ends in "! OK." and the line it was read from
            if (starts_with(line, "! "))
                in_lists = false;
            else if (!line.empty())
                r.lists += line + "\n";
        } else if (starts_with(line, "mrprobe:context:")) {
            // 16 is the length of "mrprobe:context:", so what follows is the context number.
            current = std::atoi(line.c_str() + 16);
        } else if (starts_with(line, "mrprobe:done:")) {
            // Errors between one context's end and the next context's start belong to no context.
            current = -2;
        } else if (starts_with(line, "! ")) {
            if (current >= 0)
                r.failed.insert(current);
            else
                r.error_outside = true;
        }
    }
    // Without the lists end marker the run never reached the document's start, which counts as an
    // error outside every context.
    r.error_outside = r.error_outside || !lists_done;
    return r;
}

// What the output file says, line by line, before it is merged.
struct output_reading {
    bool finished = false;
    std::map<int, context_meanings> found;
    std::set<int> done;
    preamble_state state;
};

// A K line fills up to 256 category codes, each kept to its low four bits; an M line fills up to
// 128 math codes. Reading stops at the first number that does not parse, leaving later entries as
// they were.
void read_codes(const std::string& line, context_meanings& c) {
    std::istringstream numbers(line.substr(1));
    if (line[0] == 'K') {
        int v = 0;
        for (std::size_t i = 0; i < 256 && numbers >> v; ++i)
            c.catcodes[i] = static_cast<tex_category>(v & 15);
    } else {
        long v = 0;
        for (std::size_t i = 0; i < 128 && numbers >> v; ++i)
            c.mathcodes[i] = v;
    }
}

// The caller guarantees at least two characters. rest is what follows the tag and its separator. C
// and E lines move between contexts. K, M and W lines count only inside a context numbered above
// 0; S, T and H lines count only in context 0.
void read_output_line(const std::string& line, const probe_request& request, int& current,
                      output_reading& r) {
    const char tag = line[0];
    const std::string rest = line.size() > 2 ? line.substr(2) : std::string();
    const std::size_t space = rest.find(' ');
    if (tag == 'C' && line[1] == ' ') {
        current = std::atoi(rest.c_str());
    } else if (tag == 'E' && line[1] == ' ') {
        r.done.insert(std::atoi(rest.c_str()));
    } else if ((tag == 'K' || tag == 'M') && current > 0) {
        read_codes(line, r.found[current]);
    } else if (tag == 'W' && line[1] == ' ' && current > 0 && space != std::string::npos) {
        // "W 3 <meaning>" gives request.words[3] that meaning. An index past the words is dropped,
        // and emplace keeps the first text when a word repeats.
        const std::size_t index = std::strtoul(rest.c_str(), nullptr, 10);
        if (index < request.words.size())
            r.found[current].meanings.emplace(request.words[index], rest.substr(space + 1));
    } else if ((tag == 'S' || tag == 'T') && line[1] == ' ' && current == 0) {
        // An item's name runs up to the first space and its value is the rest; with no space the
        // value is empty.
        r.state.items[rest.substr(0, space)] = space == std::string::npos ? "" : rest.substr(space + 1);
    } else if (tag == 'H' && line[1] == ' ' && current == 0) {
        // The flag is split off at the last space, so a hook name keeps any space of its own.
        const std::size_t last = rest.rfind(' ');
        if (last != std::string::npos)
            r.state.hooks_empty[rest.substr(0, last)] = rest.substr(last + 1) == "1";
    }
}

output_reading read_output(const std::string& output, const probe_request& request) {
    output_reading r;
    std::istringstream in(output);
    std::string line;
    int current = -1;
    while (std::getline(in, line)) {
        // Lines after END are not read, and finished is set only by END, so a run stopped early
        // counts as unfinished.
        if (line == "END") {
            r.finished = true;
            break;
        }
        if (line.size() >= 2)
            read_output_line(line, request, current, r);
    }
    return r;
}

}  // namespace

// Returns false before changing the table at all, so a failed run leaves the earlier meanings
// untouched.
bool merge_probe_output(const probe_request& request, const std::string& output,
                        const std::string& log, meaning_table& table) {
    const log_reading from_log = read_log(log);
    output_reading read = read_output(output, request);
    // Nothing is known for sure when the preamble or the probe itself failed.
    if (!read.finished || from_log.error_outside || from_log.failed.count(0) ||
        !read.done.count(0))
        return false;
    if (request.run_state) {
        table.state = std::move(read.state);
        table.state.lists = from_log.lists;
        table.state.known = true;
    }
    for (std::size_t c = 0; c < request.contexts.size(); ++c) {
        const int n = static_cast<int>(c + 1);
        // operator[] creates the entry, so a context that was asked but not answered is recorded
        // as failed rather than left absent.
        context_meanings& target = table.contexts[request.contexts[c].key()];
        // A context fails when the log saw an error inside its markers, when its E line never
        // came, or when it produced no K, M or W line.
        if (from_log.failed.count(n) || !read.done.count(n) || !read.found.count(n)) {
            target.failed = true;
            continue;
        }
        context_meanings& got = read.found[n];
        target.seen = true;
        target.catcodes = got.catcodes;
        target.mathcodes = got.mathcodes;
        // Codes are overwritten on every merge, but emplace keeps a meaning already present, so a
        // word asked again keeps its first text.
        for (auto& [key, text] : got.meanings)
            target.meanings.emplace(key, text);
    }
    return true;
}
