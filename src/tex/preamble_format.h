// A preamble precompiled as a format: the documents that make it, what
// latex read and looked for while making it (from its search trace and its
// recorder file), and the manifest kept beside it. Pure: the cache that
// stores formats, and the runs, are the pipeline's.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The part of a document that a format stands for: its text up to and with
// its first line that is exactly "\begin{document}", where TeX begins the
// document whatever follows. Empty when there is no such line.
std::string format_head(const std::string& document);

// The number (from 1) of the head's last line, its "\begin{document}".
std::size_t begin_document_line(const std::string& head);

// The name under which latex reads the dump code.
extern const char dump_code_name[];

// What latex -ini reads to dump the format: the head's lines, with its
// "\begin{document}" line replaced by the reading of the dump code. So
// every line keeps its number.
std::string dump_document(const std::string& head);

// The dump code, for a head whose "\begin{document}" is line `begin_line`.
// It refuses (with an error) a preamble that cannot be left out of a run:
// one that began the document, left a file open for reading, a group open
// or changed how TeX reads the lines before it. Otherwise the format's
// \documentclass reads the run's lines up to "\begin{document}" as they
// are, without executing them (so TeX still counts them: errors show
// today's line numbers), checks that line's number, and begins the document
// as a run without the format would.
std::string dump_code(std::size_t begin_line);

// One search kpathsea made, from its trace (-kpathsea-debug=32): the names
// it looked for, in order, and what it found (nothing: none of them).
struct kpathsea_search {
    std::vector<std::string> names;
    std::vector<std::string> found;
    std::size_t path = 0;  // the path searched: its index in kpathsea_trace::paths
};

struct kpathsea_trace {
    std::vector<kpathsea_search> searches;
    std::vector<std::string> paths;          // each path searched, once
    std::vector<std::string> path_elements;  // of every path searched, once each, in order
    bool readable = true;  // false: a line it could not take apart, or a name with a blank
};

kpathsea_trace read_kpathsea_trace(std::string_view trace);

// The names of the searches that found nothing, as a search path would
// have them (not absolute, nor relative to latex's own directory), once.
std::vector<std::string> unfound_names(const kpathsea_trace& trace);

// Whether latex with openin_any=p refuses to open a file asked for by this
// name: an absolute name, a parent directory in it, a hidden file.
bool paranoid_refuses(std::string_view name);

// What a dump depended on, in the terms of the directories of the run:
// `output_dir` (the output directory, on the search path after ".") and
// `cwd` (the caller's working directory, last on the path; none: not on it).
struct dump_dependencies {
    bool usable = true;  // false: the dump wrote a file or read one of ".", or the trace is unreadable
    // The preamble read, or looked for, what latex reading a formula may
    // not: a name latex with openin_any=p refuses, or a file only the
    // caller's working directory has.
    bool trusted = false;
    std::vector<std::string> files;         // found or read: each must stay as it is
    std::vector<std::string> directories;   // searched on disk: each must stay as it is
    std::vector<std::string> recursive;     // searched with all their subdirectories
    std::vector<std::string> missing;       // absolute names not found: each must stay absent
    std::vector<std::string> unfound_in_output;  // names the output directory must not get
    std::vector<std::string> unfound_in_cwd;     // and the caller's working directory
};

// From the trace and latex's recorder file (.fls) of a dump run in a
// directory of its own, where latex read only the dump document and the
// dump code.
dump_dependencies read_dump_dependencies(const kpathsea_trace& trace, std::string_view fls,
                                         const std::string& output_dir,
                                         const std::optional<std::string>& cwd);

// A file's or directory's identity, compared on every use of a format: a
// change of contents, a replacement, or a new entry in a directory changes
// it.
struct file_identity {
    bool exists = false;
    uint64_t device = 0, inode = 0, size = 0;
    int64_t mtime_ns = 0, ctime_ns = 0;
    bool operator==(const file_identity& o) const {
        return exists == o.exists && (!exists || (device == o.device && inode == o.inode &&
                                                  size == o.size && mtime_ns == o.mtime_ns &&
                                                  ctime_ns == o.ctime_ns));
    }
    bool operator!=(const file_identity& o) const { return !(*this == o); }
};

struct identity_record {
    std::string path;
    file_identity identity;
};

// What is kept beside a format: the key it was made for (compared whole),
// whether the preamble could not be made a format at all, whether it needed
// the caller's trust, the format file's own identity and everything the
// dump depended on.
struct format_manifest {
    std::string key;
    bool refused = false;
    bool trusted = false;
    file_identity format;
    std::vector<identity_record> records;
    std::vector<std::string> unfound_in_output;
    std::vector<std::string> unfound_in_cwd;
};

// The manifest as text, and back; none for text that is not a whole
// manifest (a file cut short, another program's). A path or name with a
// line feed cannot be kept: none.
std::optional<std::string> manifest_text(const format_manifest& manifest);
std::optional<format_manifest> read_manifest(std::string_view text);
