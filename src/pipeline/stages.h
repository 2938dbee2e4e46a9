// The typesetting stages of one job: latex, dvips and Ghostscript, each run
// on the work files in the job's private directory. Each writes its
// progress piece and its programs' messages to the job's log, and returns
// its failure as a value.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "child_spec.h"
#include "job_log.h"
#include "latex_document.h"
#include "postscript.h"
#include "crop.h"
#include "records.h"
#include "row_source.h"
#include "work_area.h"

// "Error running <title>", why (when the program could not say it), and the
// failure's kind: timed out, interrupted, or reported.
failure tool_failure(const char* title, const char* program, const child_result& r,
                     const child_spec& spec, const job_log& log);

// Runs the program, stopped by the job's time if that comes first, and logs
// what it said.
child_result run_logged(const child_spec& spec, job_log& log);

// The same, without logging: the caller decides whether what it said counts.
child_result run_in_job_time(const child_spec& spec, const job_log& log);

// How latex went on the work document: the run that counts and its command,
// and a read of the formula's outside the output directory.
struct latex_outcome {
    child_result result;
    child_spec spec;
    step_failure outside;
};

// Runs `latex` (latex_invocation, as the road wants it) on the work document,
// whose text starts with `head` (format_head), and logs what the run that
// counts said. It
// starts from the preamble's format when one serves (cached, or made for
// the run when the cache cannot serve a preamble that may read the caller's
// files); the result is the run without it would have had. When latex fails
// with a format, it runs again without it (the document alone left in the
// private directory) unless the preamble needed the caller's trust, or the
// failure is in the document and `exact_log` is false (the log is not kept):
// a failed run's log and message are then those of today's run. The
// formula's reads are checked after each run. With `expect_failure`, a
// format that needed no trust is not tried: the run without it is the
// result either way, and a failure would be run twice.
latex_outcome run_latex(const work_area& area, const std::string& head, const child_spec& latex,
                        bool exact_log, job_log& log, bool expect_failure = false);

// Writes the document around the formula and runs latex. Leaves the DVI
// file; on failure keeps the log as <work_base>.log and its message shows
// the first TeX error.
step_failure run_latex_stage(const work_area& area, const job_settings& settings,
                             formula_source formula, job_log& log, bool expect_failure = false);

// Runs dvips; on failure keeps the DVI file as <work_base>.dvi.
step_failure run_dvips_stage(const work_area& area, job_log& log);

// What Ghostscript made of the page: the image without the baseline mark,
// the mark alone (the same size), the room added around the page where ink
// met its edge, and with -x the image at n times the resolution.
struct page_renderings {
    row_source image;        // read again from its file when it is cropped
    ink_summary image_ink;   // where its ink lies
    ink_summary mark;        // the mark alone, summed up: its file is gone
    page_margins margins;
    std::string image_name;  // the image's name as a failure shows it
    std::optional<grey_bitmap> hidpi;
};

class warm_tools;

// Reads the bounding box, has Ghostscript render the page (again on a larger
// page where ink meets an edge, with the pixel grid kept), and at
// hidpi_scale times the resolution when that is over 1, and reads the
// renderings back. With warm tools, their Ghostscript sessions render
// (dvips_makes_all must hold).
result<page_renderings> run_raster_stage(const work_area& area, const job_settings& settings,
                                         job_log& log, warm_tools* warm = nullptr);

// Reads one rendering back (logging libpng's warnings) and removes its file;
// a failure names it as <work_base><shown_suffix>.
result<grey_bitmap> read_back(const work_area& area, const std::string& file,
                              const char* shown_suffix, job_log& log);

// Reads two renderings of a page (image and mark) once each, for what the
// crop needs, and removes the mark's file; the image's stays to be read again
// by the crop. A failure names the rendering as <work_base>.ps.png.
result<page_renderings> read_page_renderings(const work_area& area, const std::string& image_file,
                                             const std::string& mark_file, job_log& log);
