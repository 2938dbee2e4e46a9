#include "shared_run.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>

#include "crop.h"
#include "document.h"
#include "interrupt.h"
#include "job.h"
#include "file_ptr.h"
#include "pbm_reader.h"
#include "shared_stages.h"
#include "tex_log.h"
#include "work_directory.h"

namespace {

enum class typeset_kind { done, split, give_up, set_aside };

// Whether the pages were typeset and rendered, and if not, what may help:
// splitting the run, or setting aside the jobs that failed or ran out the
// run's time, for runs of their own, and sharing a run again for the others.
struct typeset_result {
    typeset_kind kind;
    std::vector<std::size_t> set_aside;  // indices, in order
    bool slow = false;                   // set aside for the time they took
    std::size_t rendered = 0;            // set aside: the jobs before the first of them, rendered
    bool all_rendered = false;           // set aside: every other job's page too, rendered
};

// The jobs on whose pages latex met errors, from its log; none when they
// cannot be told. `only_dropped`: whether every error was one that TeX
// recovers from by dropping what it read.
std::vector<std::size_t> failing_jobs(const work_area& area, std::size_t jobs, bool& only_dropped) {
    std::vector<std::size_t> failing;
    only_dropped = false;
    file_ptr log = open_stream_in(area.private_dir_fd, work_file(".log"), "rb");
    if (!log)
        return failing;
    for (std::size_t page : pages_with_errors(log.get(), &only_dropped)) {
        if (page < 1 || page > jobs)
            return {};  // an error outside every job's page: where it came from is unknown
        failing.push_back(page - 1);
    }
    return failing;
}

// The pages of the jobs before `first`, rendered from the DVI file of a run
// whose later pages had errors: latex shipped them before it met those, as
// a run of these jobs alone ships them. `first` when they were, with their
// renderings' sizes; 0 when anything is in doubt.
std::size_t render_first_pages(const work_area& area, const job_settings& settings, std::size_t first,
                               const job_log& log, std::vector<render_geometry>& sizes) {
    job_log said = log;  // the same clock, none of latex's words
    said.echo = nullptr;
    said.messages.clear();
    result<std::vector<bounding_box>> boxes = page_boxes_stage(area, first, said, true);
    if (!boxes)
        return 0;
    result<std::vector<render_geometry>> rendered = run_pages_raster_stage(area, *boxes, settings, said, true);
    if (!rendered || !said.messages.empty())
        return 0;
    sizes = std::move(*rendered);
    return first;
}

// With done, `sizes` has each page's renderings' size; with set_aside and
// jobs rendered, theirs.
typeset_result typeset(const std::vector<job_input>& jobs, const work_area& area,
                       std::vector<render_geometry>& sizes) {
    std::vector<document_page> pages;
    for (const job_input& job : jobs)
        pages.push_back({job.settings->environment, *job.formula});
    const job_settings& first = *jobs.front().settings;
    // What the programs say would be in each job's lone messages: a run that
    // says anything is in doubt.
    job_log log;
    const shared_latex latex =
        run_shared_latex_stage(area, shared_document(first.preamble, pages), jobs.size(), log);
    if (latex.failed) {
        if (interrupt_signal())
            return {typeset_kind::give_up, {}, false};
        // A slow formula costs its own time once: alone, not in every half.
        if (latex.failed->kind == failure_kind::timed_out)
            return latex.stuck_on >= 1 && latex.stuck_on <= jobs.size()
                       ? typeset_result{typeset_kind::set_aside, {latex.stuck_on - 1}, true}
                       : typeset_result{typeset_kind::give_up, {}, false};
        // A failing formula costs its own lone run: the log says which.
        // The jobs before the first of them need no run again.
        bool only_dropped = false;
        std::vector<std::size_t> failing = failing_jobs(area, jobs.size(), only_dropped);
        if (failing.empty())
            return {typeset_kind::split, {}, false};
        typeset_result aside{typeset_kind::set_aside, std::move(failing), false};
        if (!latex.erred || interrupt_signal())
            return aside;
        // TeX goes on from an undefined control sequence, or a \middle or
        // \right without \left, by dropping it, within the failing job's own
        // group: the pages after it are as they would be without it, and
        // need no run again either. Not when the first page errs: that
        // error may be the document's start, which every job's run meets.
        const std::size_t first_failing = *std::min_element(aside.set_aside.begin(), aside.set_aside.end());
        if (only_dropped && first_failing > 0 &&
            render_first_pages(area, first, jobs.size(), log, sizes) == jobs.size()) {
            aside.all_rendered = true;
            return aside;
        }
        if (first_failing > 0)
            aside.rendered = render_first_pages(area, first, first_failing, log, sizes);
        return aside;
    }
    result<std::vector<bounding_box>> boxes = page_boxes_stage(area, jobs.size(), log);
    if (!boxes)
        return {typeset_kind::split, {}, false};
    result<std::vector<render_geometry>> rendered = run_pages_raster_stage(area, *boxes, first, log);
    if (!rendered || !log.messages.empty())
        return {typeset_kind::give_up, {}, false};
    sizes = std::move(*rendered);
    return {typeset_kind::done, {}, false};
}

// The outcomes of runs of parts of the jobs, in the jobs' order.
shared_outcomes joined(shared_outcomes front, shared_outcomes back) {
    front.erred.resize(front.outcomes.size(), false);
    back.erred.resize(back.outcomes.size(), false);
    front.erred.insert(front.erred.end(), back.erred.begin(), back.erred.end());
    front.outcomes.insert(front.outcomes.end(), std::make_move_iterator(back.outcomes.begin()),
                          std::make_move_iterator(back.outcomes.end()));
    front.interrupted = front.interrupted || back.interrupted;
    return front;
}

// A page's renderings from the one pass (its image and mark, raw), as the
// crop takes them; none when either is unreadable, or when they are the
// same: the page was sent out twice, as one where something was drawn
// before its first glyph, or without a glyph, is.
std::optional<page_renderings> pbm_renderings(const work_area& area, std::optional<std::string> image_bytes,
                                              std::optional<std::string> mark_bytes,
                                              const render_geometry& size) {
    if (!image_bytes || !mark_bytes || *image_bytes == *mark_bytes)
        return std::nullopt;
    std::optional<row_source> image = raw_pbm_rows(std::move(*image_bytes), size.page_width, size.page_height);
    std::optional<row_source> mark = raw_pbm_rows(std::move(*mark_bytes), size.page_width, size.page_height);
    std::optional<ink_summary> image_ink = image ? summarize(*image) : std::nullopt;
    std::optional<ink_summary> mark_ink = mark ? summarize(*mark) : std::nullopt;
    if (!image_ink || !mark_ink || !mark_ink->extent)
        return std::nullopt;
    page_renderings pages;
    pages.image = std::move(*image);
    pages.image_ink = std::move(*image_ink);
    pages.mark = std::move(*mark_ink);
    pages.image_name = area.work_base + ".ps.png";
    return pages;
}

// Whether a pass's file holds its renderings exactly, `per_page` of each
// page's device (times `scale`), and nothing after them (their headers
// read, their rows skipped); read back to its start.
bool holds_exactly(std::FILE* in, const std::vector<page_device>& devices, int per_page, int32_t scale) {
    struct stat st;
    bool whole = fstat(fileno(in), &st) == 0;
    for (std::size_t i = 0; i < devices.size() && whole; ++i) {
        const int64_t width = int64_t{devices[i].width} * scale, height = int64_t{devices[i].height} * scale;
        whole = width <= INT32_MAX && height <= INT32_MAX;
        for (int k = 0; k < per_page && whole; ++k)
            whole = skip_raw_pbm_page(in, static_cast<int32_t>(width), static_cast<int32_t>(height));
    }
    whole = whole && std::ftell(in) == st.st_size;
    std::rewind(in);
    return whole;
}

// Each page of a typeset run finished as its job's lone run would be;
// none where the page is in doubt. The renderings come one page after
// another in one file (each page's mark, then its image), the n-times ones
// in another: read in order, a page at a time; from a page that is not
// what it should be on, the rest of the file is in doubt.
std::vector<std::optional<job_outcome>> finish_pages(const std::vector<job_input>& jobs,
                                                     work_area area,
                                                     const std::vector<render_geometry>& sizes,
                                                     const std::vector<bool>& passed_over = {}) {
    std::vector<std::optional<job_outcome>> outcomes(jobs.size());
    file_ptr pages_in = open_stream_in(area.private_dir_fd, work_file(".pbm"), "rb");
    const int32_t n = jobs.empty() ? 1 : jobs.front().settings->hidpi_scale;
    // As the pass drew them.
    const std::vector<page_device> devices = shared_page_devices(sizes, n);
    if (!pages_in || !holds_exactly(pages_in.get(), devices, 2, 1))
        return outcomes;
    file_ptr dense_in;
    if (n > 1)
        dense_in = open_stream_in(area.private_dir_fd, work_file("-h.pbm"), "rb");
    bool dense_known = dense_in && holds_exactly(dense_in.get(), devices, 1, n);
    std::string rows, dense_rows;  // each page's device rows, read through
    for (std::size_t i = 0; i < jobs.size(); ++i) {
        const job_settings& settings = *jobs[i].settings;
        job_log log;
        std::optional<std::string> mark = next_page_rendering(pages_in.get(), sizes[i], devices[i], 1, rows);
        std::optional<std::string> image =
            mark ? next_page_rendering(pages_in.get(), sizes[i], devices[i], 1, rows) : std::nullopt;
        if (!image)
            break;
        std::optional<grey_bitmap> hidpi;
        if (settings.hidpi_scale > 1 && dense_in && dense_known) {
            const result<render_geometry> dense = scaled_geometry(sizes[i], settings.hidpi_scale);
            std::optional<std::string> bytes =
                dense ? next_page_rendering(dense_in.get(), sizes[i], devices[i], settings.hidpi_scale, dense_rows)
                      : std::nullopt;
            dense_known = bytes.has_value();
            if (bytes)
                hidpi = decode_raw_pbm(*bytes, dense->page_width, dense->page_height);
        }
        if (i < passed_over.size() && passed_over[i])
            continue;  // its job goes alone: its page is read past
        std::optional<page_renderings> pages = pbm_renderings(area, std::move(image), std::move(mark), sizes[i]);
        // Ink at an edge needs a page of its own, grown where the ink is.
        if (!pages || edges_with_ink(pages->image_ink, pages->mark).any())
            continue;
        if (settings.hidpi_scale > 1) {
            if (!hidpi)
                continue;
            pages->hidpi = std::move(*hidpi);
        }
        result<job_target> target = locate_job(settings);
        if (!target)
            continue;  // in doubt: the job's lone run says what is wrong
        area.work_base = target->path.work_base;
        job_outcome outcome = finish_job(settings, *target, area, *pages, log);
        // A failure here (a crop without its mark, a write) is the lone run's to say.
        if (outcome.status == 0) {
            outcome.shared_road = true;
            outcomes[i] = std::move(outcome);
        }
    }
    return outcomes;
}

// The outcomes of the jobs but those set aside (given none: they go alone),
// from one more shared run of the others.
shared_outcomes without(const std::vector<job_input>& jobs, const std::vector<std::size_t>& aside,
                        bool erred, int rounds_left, bool slow_allowed) {
    std::vector<job_input> rest;
    std::vector<bool> is_aside(jobs.size(), false);
    for (std::size_t i : aside)
        is_aside[i] = true;
    for (std::size_t i = 0; i < jobs.size(); ++i)
        if (!is_aside[i])
            rest.push_back(jobs[i]);
    shared_outcomes others = run_shared(rest, rounds_left, slow_allowed);
    shared_outcomes all{{}, others.interrupted, std::vector<bool>(jobs.size(), false)};
    std::size_t next = 0;
    for (std::size_t i = 0; i < jobs.size(); ++i) {
        if (is_aside[i]) {
            all.outcomes.push_back(std::nullopt);
            all.erred[i] = erred;
        } else {
            all.erred[i] = next < others.erred.size() && others.erred[next];
            all.outcomes.push_back(std::move(others.outcomes[next++]));
        }
    }
    return all;
}

}  // namespace

shared_outcomes run_shared(const std::vector<job_input>& jobs, int rounds_left, bool slow_allowed) {
    shared_outcomes shared{std::vector<std::optional<job_outcome>>(jobs.size()), false, {}};
    if (jobs.empty() || interrupt_signal()) {
        shared.interrupted = interrupt_signal() != 0;
        return shared;
    }
    result<job_target> place = locate_job(*jobs.front().settings);
    private_directory scratch;
    if (!place || make_private_directory(place->absolute_work_dir, place->output_dir.fd, scratch))
        return shared;
    const work_area area{place->absolute_work_dir, scratch.path, place->path.work_base,
                         place->output_dir.fd, scratch.fd.fd};
    std::vector<render_geometry> sizes;
    const typeset_result typeset_as = typeset(jobs, area, sizes);
    const auto at = [&](std::size_t i) { return jobs.begin() + static_cast<std::ptrdiff_t>(i); };
    switch (typeset_as.kind) {
    case typeset_kind::set_aside:
        if (typeset_as.all_rendered) {
            // The failing jobs go alone; every other one is finished from
            // this run.
            std::vector<bool> failing(jobs.size(), false);
            for (std::size_t i : typeset_as.set_aside)
                failing[i] = true;
            shared.outcomes = finish_pages(jobs, area, sizes, failing);
            shared.erred = std::move(failing);
            break;
        }
        // The jobs set aside go alone; the others share a run again. A slow
        // job is set aside once, failing ones a few times: what an error
        // may have changed for later pages is seen in the next run. The
        // jobs before the first failing one are finished from this run.
        if (typeset_as.rendered > 0 && rounds_left > 0) {
            const std::size_t kept = typeset_as.rendered;
            std::vector<std::size_t> later;
            for (std::size_t i : typeset_as.set_aside)
                later.push_back(i - kept);
            shared_outcomes before{finish_pages({jobs.begin(), at(kept)}, area, sizes), false,
                                   std::vector<bool>(kept, false)};
            return joined(std::move(before),
                          without({at(kept), jobs.end()}, later, true, rounds_left - 1, slow_allowed));
        }
        if (typeset_as.slow ? slow_allowed : rounds_left > 0)
            return without(jobs, typeset_as.set_aside, !typeset_as.slow,
                           typeset_as.slow ? rounds_left : rounds_left - 1,
                           slow_allowed && !typeset_as.slow);
        break;
    case typeset_kind::give_up:
        break;
    case typeset_kind::split:
        if (jobs.size() > 1)
            return joined(run_shared({jobs.begin(), at(jobs.size() / 2)}, rounds_left, slow_allowed),
                          run_shared({at(jobs.size() / 2), jobs.end()}, rounds_left, slow_allowed));
        break;
    case typeset_kind::done:
        shared.outcomes = finish_pages(jobs, area, sizes);
        break;
    }
    shared.interrupted = interrupt_signal() != 0;
    return shared;
}
