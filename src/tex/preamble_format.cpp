/*
 * Builds a LaTeX format from a document's preamble and records what that format depends on.
 * format_head cuts the document after its \begin{document} line. dump_document replaces that line
 * with an input of the code from dump_code, which checks the state the preamble left and dumps the
 * format. That code also makes the format's \documentclass skip the same preamble lines when a
 * later run loads it. read_kpathsea_trace and read_dump_dependencies turn the run's kpathsea debug
 * lines and recorder .fls text into files read, directories searched and names not found, which
 * manifest_text and read_manifest store as line-based text with file identities.
 */
#include "preamble_format.h"

#include <algorithm>
#include <set>

namespace {

// The exact line format_head looks for and dump_document cuts off, newline included; a line with
// trailing blanks does not match.
constexpr std::string_view begin_line_text = "\\begin{document}\n";

bool starts_with(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

// A lone "/" is kept rather than emptied, so the root directory still compares equal to itself.
std::string without_trailing_slashes(std::string path) {
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

// Always gives one more part than there are separators: "" gives {""}, and "a::b" on ':' gives
// {"a", "", "b"}.
std::vector<std::string> split(std::string_view text, char separator) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = text.find(separator, start);
        parts.emplace_back(text.substr(start, end == std::string_view::npos ? end : end - start));
        if (end == std::string_view::npos)
            return parts;
        start = end + 1;
    }
}

// The text between `open` and `close` after `from`; none if either is missing.
std::optional<std::string_view> between(std::string_view line, std::string_view open,
                                        std::string_view close) {
    const std::size_t at = line.find(open);
    if (at == std::string_view::npos)
        return std::nullopt;
    const std::size_t start = at + open.size();
    const std::size_t end = line.find(close, start);
    if (end == std::string_view::npos)
        return std::nullopt;
    return line.substr(start, end - start);
}

}  // namespace

// The name read_dump_dependencies treats as one of the run's own files when the recorder or a
// search reports it with a relative path.
const char dump_code_name[] = "mathrast-dump.tex";

// The result is empty when no line is exactly "\begin{document}", which is how a caller can tell
// that no format can be made; otherwise it always ends with that line.
std::string format_head(const std::string& document) {
    if (starts_with(document, begin_line_text))
        return std::string(begin_line_text);
    const std::string marker = "\n" + std::string(begin_line_text);
    const std::size_t at = document.find(marker);
    if (at == std::string::npos)
        return {};
    return document.substr(0, at + marker.size());
}

// Expects a head from format_head, so the newline count is the 1-based number of the
// \begin{document} line: for "\documentclass{article}\n\begin{document}\n" it is 2, the value
// \inputlineno must have when the format's \documentclass reaches that line.
std::size_t begin_document_line(const std::string& head) {
    return static_cast<std::size_t>(std::count(head.begin(), head.end(), '\n'));
}

// The head must end with begin_line_text, as format_head's non-empty result does; the dump code is
// then read where \begin{document} would have been.
std::string dump_document(const std::string& head) {
    // \@@input is the primitive: \listfiles does not list the dump code.
    return head.substr(0, head.size() - begin_line_text.size()) + "\\csname @@input\\endcsname " +
           dump_code_name + "\n";
}

// The checks cover the catcodes of backslash, braces, end of line and space, plus every letter A-Z
// (65-90) and a-z (97-122). They also require all 16 read streams to be closed and
// \@begindocumenthook to still exist. An \errmessage stops the dump when any of these fails. The
// later \errorstopmode means the format itself is dumped in that mode, while \mr@found restores
// the preamble's mode when the format is used.
std::string dump_code(std::size_t begin_line) {
    // Checks first, in a group, with primitives only: what the preamble
    // left must read the run's first lines (the mode, the class) as a run
    // without the format reads them.
    std::string code =
        "\\begingroup\n"
        "\\ifnum\\catcode92=0 \\else\\errmessage{mathrast: catcodes}\\fi\n"
        "\\ifnum\\catcode123=1 \\else\\errmessage{mathrast: catcodes}\\fi\n"
        "\\ifnum\\catcode125=2 \\else\\errmessage{mathrast: catcodes}\\fi\n"
        "\\ifnum\\catcode13=5 \\else\\errmessage{mathrast: catcodes}\\fi\n"
        "\\ifnum\\catcode32=10 \\else\\errmessage{mathrast: catcodes}\\fi\n"
        "\\ifnum\\endlinechar=13 \\else\\errmessage{mathrast: endlinechar}\\fi\n"
        "\\ifnum\\escapechar=92 \\else\\errmessage{mathrast: escapechar}\\fi\n"
        "\\catcode64=11 \\catcode35=6 \\catcode94=7 \\catcode37=14\n"
        "\\def\\mr@letters{\\ifnum\\catcode\\count255=11 \\else\\errmessage{mathrast: catcodes}\\fi\n"
        "  \\advance\\count255 by 1 \\ifnum\\count255<\\mr@end \\expandafter\\mr@letters\\fi}\n"
        "\\def\\mr@end{91}\\count255=65 \\mr@letters \\def\\mr@end{123}\\count255=97 \\mr@letters\n"
        // A file open for reading does not outlive the dump.
        "\\def\\mr@reads{\\ifeof\\count255 \\else\\errmessage{mathrast: a file is open}\\fi\n"
        "  \\advance\\count255 by 1 \\ifnum\\count255<16 \\expandafter\\mr@reads\\fi}\n"
        "\\count255=0 \\mr@reads\n"
        "\\ifx\\@begindocumenthook\\@undefined\\errmessage{mathrast: the document has begun}\\fi\n"
        // The format's \documentclass: every character an "other" one, the
        // line end active, each line read whole as a delimited argument
        // until the line "\begin{document}".
        "\\global\\let\\mr@documentclass\\documentclass\n"
        "\\xdef\\mr@target{\\string\\begin\\string{\\string d\\string o\\string c\\string u\\string m"
        "\\string e\\string n\\string t\\string}}\n"
        "\\gdef\\mr@others{\\catcode\\count255=12 \\advance\\count255 by 1\n"
        "  \\ifnum\\count255<256 \\expandafter\\mr@others\\fi}\n"
        "\\gdef\\mr@verbatim{\\count255=0 \\mr@others\\catcode13=13 \\endlinechar=13 }\n"
        "\\gdef\\documentclass{\\begingroup\\mr@verbatim\\mr@line}\n"
        "{\\catcode13=13 %\n"
        "\\gdef\\mr@line#1^^M{\\def\\mr@this{#1}%\n"
        "  \\ifx\\mr@this\\mr@target\\expandafter\\mr@found\\else\\expandafter\\mr@line\\fi}%\n"
        "}\n"
        // At that line: the run's lines are those dumped, the interaction
        // mode is the one the preamble left, \documentclass is LaTeX's
        // again, and \begin{document} runs as in a run without the format
        // (the last tokens of the macro: it is gone before they expand).
        "\\xdef\\mr@found{\\endgroup\n"
        "  \\noexpand\\ifnum\\noexpand\\inputlineno=" +
        std::to_string(begin_line) +
        " \\noexpand\\else\n"
        "    \\noexpand\\errmessage{mathrast: the preamble is not the one dumped}\\noexpand\\fi\n"
        "  \\interactionmode=\\the\\interactionmode\\relax\n"
        "  \\global\\let\\noexpand\\documentclass\\noexpand\\mr@documentclass\n";
    // \mr@found is built with \xdef, so \noexpand keeps these \let lines as tokens that undefine
    // the helpers only when \mr@found runs, not while it is defined.
    for (const char* name : {"mr@documentclass", "mr@target", "mr@verbatim", "mr@others", "mr@line",
                             "mr@found"})
        code += std::string("  \\global\\let\\noexpand\\") + name + "\\noexpand\\@undefined\n";
    // \begin{document} is the last token of \mr@found, so it runs after every helper is gone. The
    // \endgroup closes the group the dump code opened, and the \xdef and \gdef definitions outlive
    // it.
    code +=
        "  \\noexpand\\begin{document}}\n"
        "\\endgroup\n"
        "\\errorstopmode\n"
        "\\dump\n";
    return code;
}

// Search lines are matched in nested order. A start pushes an open search, and a return closes the
// newest open one with the same names. The path is stored once in trace.paths, and each element of
// that path is stored once in path_elements, in first-seen order. Any line that cannot be parsed
// clears readable but does not stop the scan.
kpathsea_trace read_kpathsea_trace(std::string_view text) {
    kpathsea_trace trace;
    std::set<std::string> seen_elements;
    struct open_search {
        std::vector<std::string> names;
        bool find_all;
        std::size_t path;
    };
    std::vector<open_search> open;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos)
            end = text.size();
        const std::string_view line = text.substr(start, end - start);
        start = end + 1;
        if (!starts_with(line, "kdebug:"))
            continue;
        // 7 is the length of "kdebug:".
        const std::string_view body = line.substr(7);
        if (starts_with(body, "kpse_find_file: searching for ")) {
            // A name with a blank cannot be told apart in the lists below.
            const std::size_t of = body.rfind(" of type ");
            // 30 is the length of "kpse_find_file: searching for ", so this takes the name between
            // that prefix and the last " of type ".
            if (of == std::string_view::npos ||
                body.substr(30, of - 30).find(' ') != std::string_view::npos)
                trace.readable = false;
        } else if (starts_with(body, "start generic search(") || starts_with(body, "start search(")) {
            const bool generic = starts_with(body, "start generic");
            const auto names = generic ? between(body, "files=[", "], must_exist=")
                                       : between(body, "xname=", ", must_exist=");
            // Only "0" counts as false; any other text between "find_all=" and the next comma
            // means every result is listed.
            const auto find_all = between(body, "find_all=", ",");
            const std::size_t path_at = body.find(", path=");
            const std::size_t path_end = body.rfind(')');
            if (!names || !find_all || path_at == std::string_view::npos ||
                path_end == std::string_view::npos || path_end < path_at + 7) {
                trace.readable = false;
                continue;
            }
            // 7 is the length of ", path=", and the path runs to the last ')', so a path holding
            // ')' or ", " stays whole.
            const std::string path(body.substr(path_at + 7, path_end - path_at - 7));
            auto known = std::find(trace.paths.begin(), trace.paths.end(), path);
            if (known == trace.paths.end()) {
                for (std::string& element : split(path, ':'))
                    if (seen_elements.insert(element).second)
                        trace.path_elements.push_back(std::move(element));
                known = trace.paths.insert(trace.paths.end(), path);
            }
            open.push_back({generic ? split(*names, ' ') : std::vector<std::string>{std::string(*names)},
                            *find_all != "0", static_cast<std::size_t>(known - trace.paths.begin())});
        } else if (starts_with(body, "returning from ")) {
            // kpathsea does not say how the search for its own texmf.cnf
            // ended (the recorder lists what it read): a search is matched
            // by its names.
            const std::size_t arrow = body.find(" =>");
            const auto names = starts_with(body, "returning from generic search([")
                                   ? between(body, "search([", "]) =>")
                                   : between(body, "search(", ") =>");
            if (arrow == std::string_view::npos || !names) {
                trace.readable = false;
                continue;
            }
            const std::vector<std::string> returned = starts_with(body, "returning from generic")
                                                          ? split(*names, ' ')
                                                          : std::vector<std::string>{std::string(*names)};
            // Searches still open above the match never got a return line and are dropped, so they
            // add nothing to searches.
            while (!open.empty() && open.back().names != returned)
                open.pop_back();
            if (open.empty()) {
                trace.readable = false;
                continue;
            }
            // The text after " =>" may be empty, which records the search with nothing found.
            std::string_view results = body.substr(arrow + 3);
            if (!results.empty() && results[0] == ' ')
                results.remove_prefix(1);
            kpathsea_search search{std::move(open.back().names), {}, open.back().path};
            if (!results.empty()) {
                // One result is a path as it is, blanks and all.
                if (open.back().find_all)
                    for (std::string& r : split(results, ' ')) {
                        if (!r.empty())
                            search.found.push_back(std::move(r));
                    }
                else
                    search.found.emplace_back(results);
            }
            open.pop_back();
            trace.searches.push_back(std::move(search));
        }
    }
    return trace;
}

// Only names of searches that found nothing are kept, and names that are absolute or start with
// "./" or "../" are skipped. The std::set makes the result sorted and free of duplicates.
std::vector<std::string> unfound_names(const kpathsea_trace& trace) {
    std::set<std::string> names;
    for (const kpathsea_search& search : trace.searches) {
        if (!search.found.empty())
            continue;
        for (const std::string& name : search.names)
            if (!name.empty() && name[0] != '/' && !starts_with(name, "./") && !starts_with(name, "../"))
                names.insert(name);
    }
    return {names.begin(), names.end()};
}

// Examples: "a/.b" and "x/" are refused because the base name starts with '.' or is empty.
// "sub/../x" is refused for its "/../". ".tex" and "sub/file.tex" are not refused.
bool paranoid_refuses(std::string_view name) {
    if (name.empty() || name[0] == '/')
        return true;
    const std::size_t slash = name.rfind('/');
    const std::string_view base = slash == std::string_view::npos ? name : name.substr(slash + 1);
    if (base.empty() || (base[0] == '.' && base != ".tex"))
        return true;
    return starts_with(name, "../") || name.find("/../") != std::string_view::npos;
}

// A relative INPUT other than the run's own files clears usable, as does an OUTPUT other than
// formula.log or formula.fmt. The same holds for a relative search result. Each search then
// records absolute results as files. It adds names that are missing, names the output directory
// did not supply first, and names not found on a path that holds the caller's directory.
dump_dependencies read_dump_dependencies(const kpathsea_trace& trace, std::string_view fls,
                                         const std::string& output_dir,
                                         const std::optional<std::string>& cwd) {
    dump_dependencies deps;
    deps.usable = trace.readable;
    std::set<std::string> files, missing, unfound_out, unfound_cwd, dirs, recursive;
    // A leading "./" is ignored, so "./formula.tex" and "formula.tex" are both the run's own file.
    const auto own_file = [](std::string_view name) {
        if (starts_with(name, "./"))
            name.remove_prefix(2);
        return name == "formula.tex" || name == dump_code_name;
    };
    for (const std::string& line : split(fls, '\n')) {
        if (starts_with(line, "INPUT ")) {
            const std::string name = line.substr(6);
            if (!name.empty() && name[0] == '/')
                files.insert(name);
            else if (!own_file(name))
                deps.usable = false;  // read from the dump's own directory
        } else if (starts_with(line, "OUTPUT ")) {
            std::string_view name = std::string_view(line).substr(7);
            if (starts_with(name, "./"))
                name.remove_prefix(2);
            // Anything else is a \write stream, which the dump does not keep.
            if (name != "formula.log" && name != "formula.fmt")
                deps.usable = false;
        }
    }
    // Trailing slashes are dropped on both sides of each comparison, so "/out/" on the command
    // line matches "/out" or "/out//" on a path.
    const std::string out = without_trailing_slashes(output_dir);
    const std::optional<std::string> here =
        cwd ? std::optional<std::string>(without_trailing_slashes(*cwd)) : std::nullopt;
    // Which paths have the output directory, and the caller's, on them.
    std::vector<std::pair<bool, bool>> on_path;
    for (const std::string& path : trace.paths) {
        bool has_out = false, has_here = false;
        for (const std::string& element : split(path, ':')) {
            const std::string dir = without_trailing_slashes(element);
            has_out = has_out || dir == out;
            has_here = has_here || (here && dir == *here);
        }
        on_path.emplace_back(has_out, has_here);
    }
    // trusted is only ever set here, never cleared. It becomes true if any searched name would be
    // refused by paranoid_refuses, or if a result is exactly the caller's directory plus "/" plus
    // a searched name.
    for (const kpathsea_search& search : trace.searches) {
        const bool searches_out = search.path < on_path.size() && on_path[search.path].first;
        const bool searches_here = search.path < on_path.size() && on_path[search.path].second;
        for (const std::string& name : search.names)
            deps.trusted = deps.trusted || paranoid_refuses(name);
        for (const std::string& found : search.found) {
            if (found.empty() || found[0] != '/') {
                if (!own_file(found))
                    deps.usable = false;
                continue;
            }
            files.insert(found);
            for (const std::string& name : search.names)
                deps.trusted = deps.trusted || (here && found == *here + "/" + name);
        }
        // An empty first means the search found nothing, which falls through, so its names can be
        // recorded as missing or unfound.
        const std::string first = search.found.empty() ? std::string() : search.found.front();
        // Found in latex's own directory, before the output directory.
        if (!first.empty() && first[0] != '/')
            continue;
        for (const std::string& name : search.names) {
            if (name.empty() || starts_with(name, "./") || starts_with(name, "../"))
                continue;  // relative to the dump's own directory: only its files
            if (name[0] == '/') {
                if (search.found.empty())
                    missing.insert(name);
                continue;
            }
            // The output directory comes before all but "."; the caller's
            // directory last.
            if (searches_out && first != out + "/" + name)
                unfound_out.insert(name);
            if (searches_here && search.found.empty())
                unfound_cwd.insert(name);
        }
    }
    // Elements starting with "!!" and "." are skipped. An element ending in "//" is recorded as
    // recursive, even when it is the output or caller's directory. Plain elements go to
    // directories only when they are neither of those two.
    for (const std::string& element : trace.path_elements) {
        if (element.empty() || starts_with(element, "!!") || element == ".")
            continue;
        const bool deep = element.size() > 2 && element.compare(element.size() - 2, 2, "//") == 0;
        const std::string dir = without_trailing_slashes(element);
        if (deep)
            recursive.insert(dir);
        else if (dir != out && (!here || dir != *here))
            dirs.insert(dir);
    }
    // Found files are files, not directories to watch.
    deps.files.assign(files.begin(), files.end());
    deps.directories.assign(dirs.begin(), dirs.end());
    deps.recursive.assign(recursive.begin(), recursive.end());
    deps.missing.assign(missing.begin(), missing.end());
    deps.unfound_in_output.assign(unfound_out.begin(), unfound_out.end());
    deps.unfound_in_cwd.assign(unfound_cwd.begin(), unfound_cwd.end());
    return deps;
}

namespace {

// "-" stands for a file that does not exist. Otherwise five numbers are written, separated by
// blanks, in the order read_identity expects them.
std::string identity_text(const file_identity& id) {
    if (!id.exists)
        return "-";
    return std::to_string(id.device) + " " + std::to_string(id.inode) + " " +
           std::to_string(id.size) + " " + std::to_string(id.mtime_ns) + " " +
           std::to_string(id.ctime_ns);
}

// An identity as identity_text writes it, then a blank; moves past it.
std::optional<file_identity> read_identity(std::string_view& text) {
    // The "-" form leaves every field at file_identity's defaults.
    file_identity id;
    if (starts_with(text, "- ")) {
        text.remove_prefix(2);
        return id;
    }
    id.exists = true;
    uint64_t* unsigned_fields[] = {&id.device, &id.inode, &id.size};
    int64_t* signed_fields[] = {&id.mtime_ns, &id.ctime_ns};
    // Reads at most 19 digits, which always fits in 64 bits. A 20th digit fails because the
    // character after the 19th must then be a blank.
    const auto number = [&text](bool negative_ok) -> std::optional<std::pair<bool, uint64_t>> {
        bool negative = false;
        if (negative_ok && !text.empty() && text[0] == '-') {
            negative = true;
            text.remove_prefix(1);
        }
        uint64_t value = 0;
        std::size_t digits = 0;
        while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9' && digits < 19)
            value = value * 10 + static_cast<uint64_t>(text[digits++] - '0');
        // Each number must be followed by a blank. A "stat" line therefore always has one before
        // its path, and a "format" line gets one added.
        if (digits == 0 || digits >= text.size() || text[digits] != ' ')
            return std::nullopt;
        text.remove_prefix(digits + 1);
        return std::make_pair(negative, value);
    };
    for (uint64_t* field : unsigned_fields) {
        const auto n = number(false);
        if (!n)
            return std::nullopt;
        *field = n->second;
    }
    for (int64_t* field : signed_fields) {
        const auto n = number(true);
        if (!n)
            return std::nullopt;
        const auto magnitude = static_cast<int64_t>(n->second);
        *field = n->first ? -magnitude : magnitude;
    }
    return id;
}

constexpr std::string_view manifest_first_line = "mathrast preamble format 1\n";

}  // namespace

// The key is written with its length first, so it may hold any bytes, newlines included. Every
// other field is one line. A record path or unfound name holding a newline makes the whole
// manifest none, since it could not be read back line by line.
std::optional<std::string> manifest_text(const format_manifest& m) {
    std::string text(manifest_first_line);
    text += "key " + std::to_string(m.key.size()) + "\n" + m.key + "\n";
    text += std::string("refused ") + (m.refused ? "1" : "0") + "\n";
    text += std::string("trusted ") + (m.trusted ? "1" : "0") + "\n";
    text += "format " + identity_text(m.format) + "\n";
    const auto one_line = [](const std::string& s) { return s.find('\n') == std::string::npos; };
    for (const identity_record& r : m.records) {
        if (!one_line(r.path))
            return std::nullopt;
        text += "stat " + identity_text(r.identity) + " " + r.path + "\n";
    }
    for (const std::string& name : m.unfound_in_output) {
        if (!one_line(name))
            return std::nullopt;
        text += "unfound-output " + name + "\n";
    }
    for (const std::string& name : m.unfound_in_cwd) {
        if (!one_line(name))
            return std::nullopt;
        text += "unfound-cwd " + name + "\n";
    }
    return text + "end\n";
}

std::optional<format_manifest> read_manifest(std::string_view text) {
    if (!starts_with(text, manifest_first_line) || !starts_with(text.substr(manifest_first_line.size()), "key "))
        return std::nullopt;
    text.remove_prefix(manifest_first_line.size() + 4);
    const std::size_t size_end = text.find('\n');
    // The size may be at most 12 digits, so key_size cannot overflow. An empty size or a non-digit
    // gives none.
    if (size_end == std::string_view::npos || size_end == 0 || size_end > 12)
        return std::nullopt;
    std::size_t key_size = 0;
    for (char c : text.substr(0, size_end)) {
        if (c < '0' || c > '9')
            return std::nullopt;
        key_size = key_size * 10 + static_cast<std::size_t>(c - '0');
    }
    text.remove_prefix(size_end + 1);
    // The key must be followed by a newline exactly key_size bytes later. For example, "key
    // 3\nabc\n" reads the key "abc".
    if (text.size() < key_size + 1 || text[key_size] != '\n')
        return std::nullopt;
    format_manifest m;
    m.key = std::string(text.substr(0, key_size));
    text.remove_prefix(key_size + 1);
    bool ended = false;
    // The refused, trusted and format lines may appear in any order or not at all. A missing one
    // keeps format_manifest's default, and a repeated one keeps its last value. Any unknown line
    // rejects the whole text.
    while (!text.empty() && !ended) {
        const std::size_t end = text.find('\n');
        if (end == std::string_view::npos)
            return std::nullopt;  // cut short
        std::string_view line = text.substr(0, end);
        text.remove_prefix(end + 1);
        if (line == "end") {
            ended = true;
        } else if (line == "refused 0" || line == "refused 1") {
            m.refused = line.back() == '1';
        } else if (line == "trusted 0" || line == "trusted 1") {
            m.trusted = line.back() == '1';
        } else if (starts_with(line, "format ")) {
            // The added blank lets read_identity end on the last number. After that nothing may
            // remain, so extra words make the line invalid.
            std::string rest(line.substr(7));
            rest += ' ';
            std::string_view view = rest;
            const std::optional<file_identity> id = read_identity(view);
            if (!id || !view.empty())
                return std::nullopt;
            m.format = *id;
        } else if (starts_with(line, "stat ")) {
            line.remove_prefix(5);
            // The rest of the line after the identity is the path, blanks and all; an empty path
            // rejects the text.
            const std::optional<file_identity> id = read_identity(line);
            if (!id || line.empty())
                return std::nullopt;
            m.records.push_back({std::string(line), *id});
        } else if (starts_with(line, "unfound-output ")) {
            m.unfound_in_output.emplace_back(line.substr(15));
        } else if (starts_with(line, "unfound-cwd ")) {
            m.unfound_in_cwd.emplace_back(line.substr(12));
        } else {
            return std::nullopt;
        }
    }
    // Text after "end", or no "end" at all, rejects the manifest.
    if (!ended || !text.empty())
        return std::nullopt;
    return m;
}
