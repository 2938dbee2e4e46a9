// The probe: a latex run with the batch's preamble that writes what the
// screen needs to know, as TeX itself sees it. Pure text: running latex is
// the pipeline's.
#pragma once

#include <string>
#include <vector>

// Where words are asked: the document level (no environment: the shared
// document's own text between the jobs' pages), or a job's environment and
// the environments its formula opened inside it, outermost first
// ("displaymath", "displaymath/pmatrix/array").
struct context_path {
    std::string job_environment;  // empty: the document level
    std::vector<std::string> inner;
    std::string key() const;
    bool operator<(const context_path& o) const { return key() < o.key(); }
    bool operator==(const context_path& o) const { return key() == o.key(); }
};

// One latex run's questions.
struct probe_request {
    std::vector<context_path> contexts;
    std::vector<std::string> words;  // word keys (meaning.h), asked in every context
    bool run_state = true;           // the state the preamble leaves (preamble_state.h)
};

// Where the probe writes: "<jobname>.mrp" in latex's working directory.
constexpr const char* probe_output_suffix = ".mrp";

// The probe document: the start of mathrast's own document (class,
// options, page style, text height, preamble), then the lists TeX holds at
// the document's start (\showlists, in the log), then the preamble's state
// and, for each context, its environments opened as a job opens them and
// in there the category and math codes and the \meaning of each word,
// written with \immediate\write. Markers in the log tie an error to its
// context.
std::string probe_document(const std::string& preamble, const probe_request& request);

// The log's markers around \showlists, and those of each context.
constexpr const char* lists_marker = "mrprobe:lists";
constexpr const char* lists_end_marker = "mrprobe:lists:end";
