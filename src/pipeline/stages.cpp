#include "stages.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "formula_reads.h"
#include "page_growth.h"
#include "crop.h"
#include "png_reader.h"
#include "environment.h"
#include "process.h"
#include "tex_log.h"
#include "tool_invocations.h"
#include "work_directory.h"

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

child_result run_logged(const child_spec& spec, job_log& log) {
    child_spec limited = spec;
    bool cut = false;
    if (log.time_limit_seconds > 0) {
        using namespace std::chrono;
        const auto left = duration_cast<milliseconds>(log.deadline - steady_clock::now()).count();
        const int seconds = static_cast<int>((std::max<long long>(left, 0) + 999) / 1000);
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
    log_message(log, r.captured);
    return r;
}

step_failure run_latex_stage(const work_area& area, const job_settings& settings,
                             formula_source formula, job_log& log) {
    log_progress(log, "tex -> dvi");
    if (step_failure f = write_document(area.private_dir_fd, work_file(".tex"), settings.preamble,
                                        settings.environment, formula))
        return f;
    const child_spec spec = latex_invocation(area, environment_value("TEXINPUTS"));
    const child_result r = run_logged(spec, log);
    // What it read through a link out of the output directory may be in
    // the log and the DVI file: neither is kept.
    if (step_failure outside = check_formula_reads(area))
        return outside;
    if (r.succeeded())
        return std::nullopt;
    failure f = tool_failure("LaTeX", "latex", r, spec, log);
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
    const off_t from = st.st_size > static_cast<off_t>(sizeof tail) ? st.st_size - static_cast<off_t>(sizeof tail) : 0;
    const ssize_t n = pread(ps.fd, tail, sizeof tail, from);
    return n > 0 && ends_with_eof_comment(std::string(tail, static_cast<std::size_t>(n)));
}

step_failure run_dvips_stage(const work_area& area, job_log& log) {
    log_progress(log, " -> ps");
    const child_spec spec = dvips_invocation(area, environment_value("TEXINPUTS"));
    const child_result r = run_logged(spec, log);
    if (r.succeeded() && postscript_complete(area)) {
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
    const failure unreadable_name{"\nError reading '" + area.work_base + ".ps.png'\n" +
                                  space_note(area)};
    result<streamed_png> png = stream_rendered_png(area.private_dir_fd, file);
    if (!png)
        return failure{png.error.message + unreadable_name.message};
    std::optional<ink_summary> ink = summarize(png->rows);
    if (!ink)
        return failure{png->said->warnings + png->said->errors + unreadable_name.message};
    log_message(log, png->said->warnings);
    return std::make_pair(std::move(png->rows), std::move(*ink));
}

}  // namespace

result<page_renderings> read_page_renderings(const work_area& area, const std::string& image_file,
                                             const std::string& mark_file, job_log& log) {
    result<std::pair<row_source, ink_summary>> image = summed_up(area, image_file, log);
    if (!image)
        remove_in(area.private_dir_fd, image_file);
    result<std::pair<row_source, ink_summary>> mark = summed_up(area, mark_file, log);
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
                                         job_log& log) {
    log_progress(log, " -> png");
    const std::string ps = work_file(".ps");
    result<page_renderings> pages = render_pages(area, ps, settings, log);
    remove_in(area.private_dir_fd, ps);
    return pages;
}
