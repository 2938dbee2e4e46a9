/*
 * Runs one job's own road through child programs: latex, then dvips, then the raster pass, plus
 * helpers that fit each child into the job's remaining time. run_in_job_time lowers each child's
 * time limit to what is left of the job's deadline. run_logged also appends the child's captured
 * output to the job log, and tool_failure turns a failed child into a failure of the right kind.
 * run_latex tries a cached or privately made preamble format before a plain run. The stages keep
 * the intermediate file through keep_as when they fail and remove it once the next file is
 * complete.
 */
#include "stages.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "document.h"
#include "format_cache.h"
#include "formula_reads.h"
#include "page_growth.h"
#include "crop.h"
#include "preamble_format.h"
#include "png_reader.h"
#include "environment.h"
#include "process.h"
#include "tex_log.h"
#include "tool_invocations.h"
#include "work_directory.h"

// The kind follows the child's outcome: timed out, interrupted, or else reported. An interrupted
// child gets no message at all, and a child cut off by the job's deadline is blamed on the job's
// limit rather than its own.
failure tool_failure(const char* title, const char* program, const child_result& r,
                     const child_spec& spec, const job_log& log) {
    const failure_kind kind = r.outcome == child_outcome::timed_out     ? failure_kind::timed_out
                              : r.outcome == child_outcome::interrupted ? failure_kind::interrupted
                                                                        : failure_kind::reported;
    if (kind == failure_kind::interrupted)
        return failure{{}, kind};
    const std::string why =
        r.job_deadline_reached ? std::string(program) + " was stopped: the job's time limit of " +
                                     std::to_string(log.time_limit_seconds) + " seconds was reached\n"
                               : child_failure_reason(program, r, spec.time_limit_seconds);
    return failure{std::string("\nError running ") + title + "\n" + why, kind};
}

child_result run_in_job_time(const child_spec& spec, const job_log& log) {
    child_spec limited = spec;
    bool cut = false;
    if (log.time_limit_seconds > 0) {
        using namespace std::chrono;
        // Time left is rounded up to whole seconds: 1500 ms left gives 2 seconds. A deadline
        // already passed gives 0, so no child is started below.
        const auto left = duration_cast<milliseconds>(log.deadline - steady_clock::now()).count();
        const int seconds = static_cast<int>((std::max<long long>(left, 0) + 999) / 1000);
        // The limit is cut only when the job's remaining time is below the child's own limit, so
        // job_deadline_reached names the job's limit only when it shortened the run.
        cut = seconds < limited.time_limit_seconds;
        limited.time_limit_seconds = std::min(limited.time_limit_seconds, seconds);
    }
    child_result r;
    if (limited.time_limit_seconds > 0) {
        r = run_child(limited);
    } else {
        r.outcome = child_outcome::timed_out;  // the job's time was up before it started
    }
    r.job_deadline_reached = cut && r.outcome == child_outcome::timed_out;
    return r;
}

// The captured output reaches the log whatever the outcome, so callers building a failure
// afterwards find the child's messages already logged.
child_result run_logged(const child_spec& spec, job_log& log) {
    child_result r = run_in_job_time(spec, log);
    log_message(log, r.captured);
    return r;
}

namespace {

// The first error latex reported in the document, not in loading our
// format (whose own errors say "mathrast:").
bool document_error(const work_area& area) {
    file_ptr tex_log = open_stream_in(area.private_dir_fd, work_file(".log"), "rb");
    const std::string error = tex_log ? first_tex_error(tex_log.get()) : std::string();
    // An empty error (no log, or no error found) counts as none. Errors starting with "!
    // mathrast:" (11 characters) come from loading the format, not from the document.
    return !error.empty() && error.compare(0, 11, "! mathrast:") != 0;
}

// The private directory as latex found it: the document alone (and a
// format made for the run, which the formula cannot read).
void leave_only_the_document(const work_area& area) {
    for (const std::string& name : directory_names(area.private_dir_fd)) {
        if (name == work_file(".tex") || name == private_format_file)
            continue;
        // unlinkat without AT_REMOVEDIR fails on a directory, so such a name is emptied first and
        // then removed as a directory.
        if (unlinkat(area.private_dir_fd, name.c_str(), 0) != 0) {
            fd_owner sub = open_in(area.private_dir_fd, name, O_RDONLY | O_DIRECTORY);
            if (sub) {
                remove_contents(sub.fd);
                unlinkat(area.private_dir_fd, name.c_str(), AT_REMOVEDIR);
            }
        }
    }
}

// Today's run, with kpathsea's search trace taken out of its messages:
// what a run without the format says, and what it looked for. Empty trace:
// none to be had.
latex_outcome run_probing(const child_spec& latex, const work_area& area, const job_log& log,
                          std::string& trace) {
    latex_outcome outcome;
    outcome.spec = latex;
    const child_spec traced = with_search_trace(latex);
    outcome.result = run_in_job_time(traced, log);
    outcome.outside = check_formula_reads(area);
    std::string& all = outcome.result.captured;
    // At the capture limit the trace may have crowded out the messages, so the run is made again
    // without tracing and `trace` stays empty.
    if (all.size() >= traced.capture_limit) {
        // Cut short: today's messages cannot be told; today's run tells them.
        outcome.result = run_in_job_time(latex, log);
        outcome.outside = check_formula_reads(area);
        return outcome;
    }
    std::string messages;
    std::size_t start = 0;
    while (start < all.size()) {
        std::size_t end = all.find('\n', start);
        end = end == std::string::npos ? all.size() : end + 1;
        (all.compare(start, 7, "kdebug:") == 0 ? trace : messages).append(all, start, end - start);
        start = end;
    }
    const std::size_t total = messages.size();
    // kept_messages is given the full size of the separated messages.
    all = kept_messages(std::move(messages), total);
    return outcome;
}

}  // namespace

latex_outcome run_latex(const work_area& area, const std::string& head, const child_spec& latex,
                        bool exact_log, job_log& log, bool expect_failure) {
    const format_request request{&area, head, environment_value("TEXINPUTS"),
                                 caller_directory(area.absolute_work_dir)};
    latex_outcome outcome;
    std::optional<preamble_format> format;
    bool made_here = false;
    const format_answer cached = cached_format(request, log);
    if (cached.how == format_lookup::found) {
        // When the log must be exact and failure is expected, an untrusted cached format is
        // skipped, so the failing log comes from a plain run.
        if (!(expect_failure && exact_log && cached.format && !cached.format->trusted))
            format = cached.format;
    } else if (cached.how == format_lookup::unavailable && head != format_head(document_start(""))) {
        // Without the cache the preamble still gets the caller's trust,
        // from a format of its own, but only when today's run shows it may
        // need it: that run is the result otherwise.
        std::string trace;
        outcome = run_probing(latex, area, log, trace);
        const child_result& r = outcome.result;
        if (!outcome.outside && r.outcome == child_outcome::exited &&
            may_want_trust(r.captured, trace, request)) {
            format = private_format(request, log);
            made_here = true;
            // The probe run's files are removed so that the format's run starts from the document
            // alone.
            if (format && format->trusted)
                leave_only_the_document(area);
            else
                format.reset();
        }
        if (!format) {
            // Every return from run_latex removes the private format and logs the messages of the
            // run it returns.
            remove_private_format(area);
            log_message(log, outcome.result.captured);
            return outcome;
        }
    }
    while (format) {
        outcome.spec = with_format(latex, format->path);
        outcome.result = run_in_job_time(outcome.spec, log);
        outcome.outside = check_formula_reads(area);
        const child_result& r = outcome.result;
        // A run stopped by its time or a signal, or one that did not start,
        // would end the same without the format.
        if (outcome.outside || r.outcome != child_outcome::exited || r.code == 0)
            break;
        const bool in_document = document_error(area);
        if (in_document && (format->trusted || !exact_log))
            break;
        // An error outside the document means the cached format did not load, so it is dropped
        // from the cache.
        if (!in_document)
            discard_cached_format(*format);  // it did not load
        leave_only_the_document(area);
        // A private format is made at most once: made_here stops a second retry, and also one
        // after the probe path made it.
        const bool retry = !in_document && format->trusted && !made_here;
        format.reset();
        if (retry) {
            format = private_format(request, log);
            made_here = true;
        }
    }
    // With no usable format left, the plain run is the result.
    if (!format) {
        outcome.spec = latex;
        outcome.result = run_in_job_time(latex, log);
        outcome.outside = check_formula_reads(area);
    }
    remove_private_format(area);
    log_message(log, outcome.result.captured);
    return outcome;
}

// Writes the document, then runs latex with an exact log. On failure the message is prefixed with
// the kept .log's note, and the first TeX error is appended when latex ran to its end.
step_failure run_latex_stage(const work_area& area, const job_settings& settings,
                             formula_source formula, job_log& log, bool expect_failure) {
    log_progress(log, "tex -> dvi");
    if (step_failure f = write_document(area.private_dir_fd, work_file(".tex"), settings.preamble,
                                        settings.environment, formula))
        return f;
    const latex_outcome ran =
        run_latex(area, format_head(document_start(settings.preamble)),
                  latex_invocation(area, environment_value("TEXINPUTS")), true, log, expect_failure);
    const child_result& r = ran.result;
    const child_spec& spec = ran.spec;
    // What it read through a link out of the output directory may be in
    // the log and the DVI file: neither is kept.
    if (ran.outside)
        return ran.outside;
    if (r.succeeded())
        return std::nullopt;
    failure f = tool_failure("LaTeX", "latex", r, spec, log);
    // An interrupted run keeps no log and adds no excerpt.
    if (f.kind == failure_kind::interrupted)
        return f;
    std::string excerpt;
    if (r.outcome == child_outcome::exited) {
        if (file_ptr tex_log = open_stream_in(area.private_dir_fd, work_file(".log"), "rb"))
            excerpt = first_tex_error(tex_log.get());
    }
    f.message = keep_as(area, ".log") + f.message + excerpt;
    return f;
}

std::string space_note(const work_area& area) {
    return no_space_left(area.private_dir_fd) ? "No space left on the output directory's device\n"
                                              : "";
}

bool ends_with_eof_comment(const std::string& tail) {
    const std::size_t end = tail.find_last_not_of(" \t\r\n");
    // At least five characters must end at `end`. For "%%EOF\n", end is 4 and characters 0 to 4
    // match.
    return end != std::string::npos && end >= 4 && tail.compare(end - 4, 5, "%%EOF") == 0;
}

// dvips does not check its writes: a full disk leaves a file cut short, and
// it still succeeds.
bool postscript_complete(const work_area& area) {
    fd_owner ps = open_in(area.private_dir_fd, work_file(".ps"), O_RDONLY);
    struct stat st;
    if (!ps || fstat(ps.fd, &st) != 0)
        return false;
    char tail[64] = {};
    // Only the last 64 bytes are read: a 100-byte file is read from offset 36, and a shorter one
    // from 0.
    const off_t from = st.st_size > static_cast<off_t>(sizeof tail) ? st.st_size - static_cast<off_t>(sizeof tail) : 0;
    const ssize_t n = pread(ps.fd, tail, sizeof tail, from);
    return n > 0 && ends_with_eof_comment(std::string(tail, static_cast<std::size_t>(n)));
}

step_failure run_dvips_stage(const work_area& area, job_log& log) {
    log_progress(log, " -> ps");
    const child_spec spec = dvips_invocation(area, environment_value("TEXINPUTS"));
    const child_result r = run_logged(spec, log);
    if (r.succeeded() && postscript_complete(area)) {
        // The DVI file is removed only once the PostScript is known to be complete.
        remove_in(area.private_dir_fd, work_file(".dvi"));
        return std::nullopt;
    }
    if (r.succeeded())
        return failure{keep_as(area, ".dvi") + "\nError running dvips\nIts PostScript output is incomplete\n" +
                       space_note(area)};
    failure f = tool_failure("dvips", "dvips", r, spec, log);
    if (f.kind != failure_kind::interrupted)
        f.message = keep_as(area, ".dvi") + f.message;
    return f;
}

result<grey_bitmap> read_back(const work_area& area, const std::string& file,
                              const char* shown_suffix, job_log& log) {
    result<rendered_bitmap> rendered = read_rendered_png(area.private_dir_fd, file);
    // The rendered file is removed whether or not it could be read.
    remove_in(area.private_dir_fd, file);
    if (!rendered)
        return failure{rendered.error.message + "\nError reading '" + area.work_base +
                       shown_suffix + "'\n" + space_note(area)};
    log_message(log, rendered->warnings);
    return std::move(rendered->bitmap);
}

namespace {

// Streams one rendering once, for its summary (logging libpng's warnings),
// leaving its file.
result<std::pair<row_source, ink_summary>> summed_up(const work_area& area, const std::string& file,
                                                     job_log& log) {
    // One message naming the shown file serves both failure paths below.
    const failure unreadable_name{"\nError reading '" + area.work_base + ".ps.png'\n" +
                                  space_note(area)};
    result<streamed_png> png = stream_rendered_png(area.private_dir_fd, file);
    if (!png)
        return failure{png.error.message + unreadable_name.message};
    std::optional<ink_summary> ink = summarize(png->rows);
    // When summarizing fails, libpng's warnings and errors go into the message instead of the log.
    if (!ink)
        return failure{png->said->warnings + png->said->errors + unreadable_name.message};
    log_message(log, png->said->warnings);
    return std::make_pair(std::move(png->rows), std::move(*ink));
}

}  // namespace

result<page_renderings> read_page_renderings(const work_area& area, const std::string& image_file,
                                             const std::string& mark_file, job_log& log) {
    result<std::pair<row_source, ink_summary>> image = summed_up(area, image_file, log);
    // The image file is removed here only when its read failed; on success it stays in place.
    if (!image)
        remove_in(area.private_dir_fd, image_file);
    result<std::pair<row_source, ink_summary>> mark = summed_up(area, mark_file, log);
    // Both files are read before either error is returned, so the mark file is removed in every
    // case.
    remove_in(area.private_dir_fd, mark_file);
    if (!image)
        return image.error;
    if (!mark)
        return mark.error;
    page_renderings pages;
    pages.image = std::move(image->first);
    pages.image_ink = std::move(image->second);
    pages.mark = std::move(mark->second);
    pages.image_name = area.work_base + ".ps.png";
    return pages;
}

result<page_renderings> run_raster_stage(const work_area& area, const job_settings& settings,
                                         job_log& log, warm_tools* warm) {
    log_progress(log, " -> png");
    const std::string ps = work_file(".ps");
    result<page_renderings> pages = render_pages(area, ps, settings, log, warm);
    // The PostScript file is removed whether rendering succeeded or failed.
    remove_in(area.private_dir_fd, ps);
    return pages;
}
