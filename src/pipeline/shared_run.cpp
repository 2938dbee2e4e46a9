#include "shared_run.h"

#include "crop.h"
#include "document.h"
#include "interrupt.h"
#include "job.h"
#include "shared_stages.h"
#include "work_directory.h"

namespace {

enum class typeset_result { done, split, give_up };

// Typesets and renders the pages; whether the run is in doubt, and if so
// whether splitting it may help.
typeset_result typeset(const std::vector<job_input>& jobs, const work_area& area) {
    std::vector<document_page> pages;
    for (const job_input& job : jobs)
        pages.push_back({job.settings->environment, *job.formula});
    const job_settings& first = *jobs.front().settings;
    // What the programs say would be in each job's lone messages: a run that
    // says anything is in doubt.
    job_log log;
    if (step_failure f = run_shared_latex_stage(area, shared_document(first.preamble, pages), log)) {
        // A runaway formula would cost every half its time limit again.
        const bool hopeless = f->kind == failure_kind::timed_out || interrupt_signal();
        return hopeless ? typeset_result::give_up : typeset_result::split;
    }
    result<std::vector<bounding_box>> boxes = run_pages_dvips_stage(area, jobs.size(), log);
    if (!boxes)
        return typeset_result::split;
    if (run_pages_raster_stage(area, *boxes, first.resolution, first.oversampling_factor, log) ||
        !log.messages.empty())
        return typeset_result::give_up;
    return typeset_result::done;
}

// Each page of a typeset run finished as its job's lone run would be;
// none where the page is in doubt.
std::vector<std::optional<job_outcome>> finish_pages(const std::vector<job_input>& jobs,
                                                     work_area area) {
    std::vector<std::optional<job_outcome>> outcomes(jobs.size());
    const auto file = [&](std::size_t n) {
        return work_file(("-" + std::to_string(n) + ".png").c_str());
    };
    for (std::size_t i = 0; i < jobs.size(); ++i) {
        const job_settings& settings = *jobs[i].settings;
        job_log log;
        result<page_renderings> pages =
            read_page_renderings(area, file(i + 1), file(jobs.size() + i + 1), log);
        // Ink at an edge needs a page of its own, grown where the ink is.
        if (!pages || edges_with_ink(pages->image, pages->mark).any())
            continue;
        result<job_target> target = locate_job(settings);
        if (!target)
            continue;  // in doubt: the job's lone run says what is wrong
        area.work_base = target->path.work_base;
        job_outcome outcome = finish_job(settings, *target, area, *pages, log);
        // A failure here (a crop without its mark, a write) is the lone run's to say.
        if (outcome.status == 0)
            outcomes[i] = std::move(outcome);
    }
    return outcomes;
}

}  // namespace

shared_outcomes run_shared(const std::vector<job_input>& jobs) {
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
    switch (typeset(jobs, area)) {
    case typeset_result::give_up:
        break;
    case typeset_result::split:
        if (jobs.size() > 1) {
            const auto middle = jobs.begin() + static_cast<std::ptrdiff_t>(jobs.size() / 2);
            shared_outcomes front = run_shared({jobs.begin(), middle});
            shared_outcomes back = run_shared({middle, jobs.end()});
            front.outcomes.insert(front.outcomes.end(), std::make_move_iterator(back.outcomes.begin()),
                                  std::make_move_iterator(back.outcomes.end()));
            front.interrupted = front.interrupted || back.interrupted;
            return front;
        }
        break;
    case typeset_result::done:
        shared.outcomes = finish_pages(jobs, area);
        break;
    }
    shared.interrupted = interrupt_signal() != 0;
    return shared;
}
