#include "shared_run.h"

#include "crop.h"
#include "document.h"
#include "interrupt.h"
#include "job.h"
#include "pbm_reader.h"
#include "shared_stages.h"
#include "work_directory.h"

namespace {

enum class typeset_kind { done, split, give_up, set_aside };

// Whether the pages were typeset and rendered, and if not, what may help:
// splitting the run, or setting aside the one job that ran out its time.
struct typeset_result {
    typeset_kind kind;
    std::size_t slow_job = 0;  // with set_aside: its index
    std::vector<render_geometry> pages;  // with done: each page's renderings' size
    typeset_result(typeset_kind k, std::size_t slow = 0, std::vector<render_geometry> sizes = {})
        : kind(k), slow_job(slow), pages(std::move(sizes)) {}
};

typeset_result typeset(const std::vector<job_input>& jobs, const work_area& area) {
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
            return {typeset_kind::give_up};
        // A slow formula costs its own time once: alone, not in every half.
        if (latex.failed->kind == failure_kind::timed_out)
            return latex.stuck_on >= 1 && latex.stuck_on <= jobs.size()
                       ? typeset_result{typeset_kind::set_aside, latex.stuck_on - 1}
                       : typeset_result{typeset_kind::give_up};
        return {typeset_kind::split};
    }
    result<std::vector<bounding_box>> boxes = run_pages_dvips_stage(area, jobs.size(), log);
    if (!boxes)
        return {typeset_kind::split};
    result<std::vector<render_geometry>> rendered =
        run_pages_raster_stage(area, *boxes, first.resolution, first.oversampling_factor, log);
    if (!rendered || !log.messages.empty())
        return {typeset_kind::give_up};
    return {typeset_kind::done, 0, std::move(*rendered)};
}

// The outcomes of runs of parts of the jobs, in the jobs' order.
shared_outcomes joined(shared_outcomes front, shared_outcomes back) {
    front.outcomes.insert(front.outcomes.end(), std::make_move_iterator(back.outcomes.begin()),
                          std::make_move_iterator(back.outcomes.end()));
    front.interrupted = front.interrupted || back.interrupted;
    return front;
}

// Each page of a typeset run finished as its job's lone run would be;
// none where the page is in doubt.
std::vector<std::optional<job_outcome>> finish_pages(const std::vector<job_input>& jobs,
                                                     work_area area,
                                                     const std::vector<render_geometry>& sizes) {
    std::vector<std::optional<job_outcome>> outcomes(jobs.size());
    const auto file = [&](std::size_t n) {
        return work_file(("-" + std::to_string(n) + ".pbm").c_str());
    };
    for (std::size_t i = 0; i < jobs.size(); ++i) {
        const job_settings& settings = *jobs[i].settings;
        const render_geometry& size = sizes[i];
        page_renderings pages;
        std::optional<grey_bitmap> mark =
            read_raw_pbm(area.private_dir_fd, file(2 * i + 1), size.page_width, size.page_height);
        std::optional<grey_bitmap> image =
            read_raw_pbm(area.private_dir_fd, file(2 * i + 2), size.page_width, size.page_height);
        // Unreadable, or the image sent out twice: nothing was drawn
        // before the page's first glyph alone.
        if (!mark || !image || mark->rows == image->rows)
            continue;
        pages.image = std::move(*image);
        pages.mark = std::move(*mark);
        // Ink at an edge needs a page of its own, grown where the ink is.
        if (edges_with_ink(pages.image, pages.mark).any())
            continue;
        result<job_target> target = locate_job(settings);
        if (!target)
            continue;  // in doubt: the job's lone run says what is wrong
        area.work_base = target->path.work_base;
        job_log log;
        job_outcome outcome = finish_job(settings, *target, area, pages, log);
        // A failure here (a crop without its mark, a write) is the lone run's to say.
        if (outcome.status == 0) {
            outcome.shared_road = true;
            outcomes[i] = std::move(outcome);
        }
    }
    return outcomes;
}

}  // namespace

shared_outcomes run_shared(const std::vector<job_input>& jobs, bool slow_job_set_aside) {
    shared_outcomes shared{std::vector<std::optional<job_outcome>>(jobs.size()), false};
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
    const typeset_result typeset_as = typeset(jobs, area);
    const auto at = [&](std::size_t i) { return jobs.begin() + static_cast<std::ptrdiff_t>(i); };
    switch (typeset_as.kind) {
    case typeset_kind::set_aside:
        // The slow job goes alone (no outcome here); the others share a run
        // again, once.
        if (!slow_job_set_aside) {
            std::vector<job_input> rest(jobs.begin(), at(typeset_as.slow_job));
            rest.insert(rest.end(), at(typeset_as.slow_job + 1), jobs.end());
            shared_outcomes others = run_shared(rest, true);
            others.outcomes.insert(others.outcomes.begin() + static_cast<std::ptrdiff_t>(typeset_as.slow_job),
                                   std::nullopt);
            return others;
        }
        break;
    case typeset_kind::give_up:
        break;
    case typeset_kind::split:
        if (jobs.size() > 1)
            return joined(run_shared({jobs.begin(), at(jobs.size() / 2)}, slow_job_set_aside),
                          run_shared({at(jobs.size() / 2), jobs.end()}, slow_job_set_aside));
        break;
    case typeset_kind::done:
        shared.outcomes = finish_pages(jobs, area, typeset_as.pages);
        break;
    }
    shared.interrupted = interrupt_signal() != 0;
    return shared;
}
