// The command lines and environments of latex, dvips and Ghostscript.
// Pure: they only describe the runs, which the stages make.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "child_spec.h"
#include "postscript.h"
#include "work_area.h"

// The TeX search path for a run: our own document first, then the output
// directory (where a user's macro files are), then the caller's TEXINPUTS
// (none: unset), its relative entries read relative to the output directory.
std::string tex_inputs(const std::string& absolute_work_dir,
                       const std::optional<std::string>& caller);

// latex on the document: reads only below the output directory, writes
// only in the private directory, runs no shell command.
child_spec latex_invocation(const work_area& area, const std::optional<std::string>& texinputs);

// The same latex run, starting from a precompiled format (a file by its
// absolute path) instead of LaTeX's own.
child_spec with_format(child_spec latex, const std::string& format_path);

// The arguments that give latex that format.
std::vector<std::string> format_arguments(const std::string& format_path);

// Most of a search trace that latex's runs keep.
extern const std::size_t search_trace_limit;

// The same latex run, with kpathsea's search trace on standard error
// (each line starting "kdebug:"), which may run to megabytes.
child_spec with_search_trace(child_spec latex);

// The search path latex gets when it reads a preamble to make a format of
// it: the run's own, then the caller's working directory (none: not on the
// path), for the names a preamble gives relative to it.
std::string dump_tex_inputs(const std::string& absolute_work_dir,
                            const std::optional<std::string>& caller,
                            const std::optional<std::string>& cwd);

// latex -ini making a format ("formula.fmt") of the preamble of the dump
// document ("formula.tex", dump_document) in `directory` (held by
// `directory_fd`), with the search path `search_path` (as dump_tex_inputs
// gives it). The preamble is the caller's: it may read any file; it writes
// only there and runs no shell command. kpathsea's search trace is kept
// apart (standard error), for what the dump looked for.
child_spec latex_dump_invocation(const std::string& directory, int directory_fd,
                                 const std::string& search_path);

// dvips to Encapsulated PostScript, without shell commands or absolute and
// parent-directory names in specials.
child_spec dvips_invocation(const work_area& area, const std::optional<std::string>& texinputs);

// dvips writing each page of a document of many pages as an Encapsulated
// PostScript file of its own ("page001", "page002", ...), each with the box
// and origin a document of that page alone would get. With a font map
// (`font_map`, the name of a file in the private directory), dvips reads it
// instead of its own; with `headers` (a directory in the private directory)
// it finds the PostScript headers there first, then along the caller's
// header path (`caller_headers`, none: unset) or the default one. The files'
// names start with `output` (a path, absolute or in the private directory).
child_spec dvips_pages_invocation(const work_area& area,
                                  const std::optional<std::string>& texinputs,
                                  const std::string& font_map = "",
                                  const std::string& headers = "",
                                  const std::optional<std::string>& caller_headers = std::nullopt,
                                  const std::string& output = "page");

// kpsewhich printing (into what it captures) the path of the font map that
// dvips reads.
child_spec font_map_lookup_invocation(const work_area& area,
                                      const std::optional<std::string>& texinputs);

// kpsewhich printing (into what it captures) the path of each font's
// metrics file that dvips would read, an Omega file (".ofm") before a TFM
// file; its exit status is the number of files not found.
child_spec font_metrics_lookup_invocation(const work_area& area, const std::optional<std::string>& texinputs,
                                          const std::vector<std::string>& fonts);

// Ghostscript rendering the PostScript file of the box twice in one run, on
// a page of the given geometry (margins included) whose height without
// margins is page_height: the image into "-1.png" and the baseline mark
// alone into "-2.png".
child_spec gs_invocation(const work_area& area, const render_geometry& geometry,
                         const bounding_box& box, int32_t page_height,
                         const page_margins& margins);

// The image alone at n times the resolution, on the 1x pixel grid, into
// ".hidpi.png".
child_spec gs_hidpi_invocation(const work_area& area, const render_geometry& geometry,
                               const bounding_box& box, int32_t page_height,
                               const page_margins& margins, int32_t n);

// dvips writing the whole document as one PostScript file ("formula.ps"),
// fonts once, each page with the origin its own file above has.
child_spec dvips_document_invocation(const work_area& area,
                                     const std::optional<std::string>& texinputs);

// Ghostscript rendering the pages of that file in one pass at resolution r,
// each page placed by the table in "pages.ps" (page_table_code), as raw
// one-bit renderings one after another in the work file ".pbm": each page's
// mark, then its image (one_pass_code_per_page). With n > 1, the same
// process then renders the image pass alone over the same pages at n times
// the resolution (the table's page sizes, in points, stay) into the work
// file "-h.pbm": one start and one reading of the fonts for both.
child_spec gs_pages_invocation(const work_area& area, int32_t r, int32_t n);

// A Ghostscript kept running for many jobs at resolution r, in a private
// directory of its own (`area`): it reads one line of PostScript at a time
// on its standard input and runs it, saying "@@error <name> <command>" on
// its output when it fails; it may read only "job.ps" there, and numbers
// its renderings "r-<n>.png" from 1 across all its jobs. The page size
// comes with each job.
child_spec gs_session_invocation(const work_area& area, int32_t r);

// A session's line for what gs_invocation renders (the image, then the mark
// alone) from "job.ps", and for what gs_hidpi_invocation renders; each ends
// with `answer` (gs_session_answer). Without newlines, on one line.
std::string gs_session_passes(const render_geometry& geometry, const bounding_box& box,
                              int32_t page_height, const page_margins& margins,
                              const std::string& answer);
std::string gs_session_hidpi(const render_geometry& geometry, const bounding_box& box,
                             int32_t page_height, const page_margins& margins, int32_t n,
                             const std::string& answer);

// What a session prints when a job's line has run: "@@<nonce> <renderings
// so far>" and a newline.
std::string gs_session_answer(const std::string& nonce);
