#include "batch_plan.h"

#include <algorithm>
#include <map>
#include <set>
#include <tuple>

#include "batch_screen.h"
#include "meaning_probe.h"
#include "output_names.h"
#include "work_area.h"

namespace {

// The fewest jobs worth a shared run of their own when a group is split.
constexpr std::size_t min_piece = 20;

// Jobs that may share a run: same preamble, same output directory (its
// files are found as in a lone run there), same rendering resolution, and
// the same n-times images (one more rendering of every page).
using group_key = std::tuple<std::string, std::string, int32_t, int32_t, int32_t>;

// The names a job may write or replace: its image, its n-times image, and
// the log or DVI file kept under its base name after a failure.
std::vector<std::string> claimed_names(const job_target& target) {
    std::vector<std::string> names = {path_in(target.absolute_work_dir, target.path.work_base + ".")};
    if (target.output_file)
        names.push_back(path_in(target.absolute_work_dir, *target.output_file));
    if (target.hidpi_file)
        names.push_back(path_in(target.absolute_work_dir, *target.hidpi_file));
    return names;
}

// What a job alone costs, counted in jobs of a shared run (measured on the
// benches' corpora): a lone run starts dvips and Ghostscript for itself,
// with a latex kept warm; one that will fail starts latex cold, without the
// preamble's format.
constexpr std::size_t lone_weight = 15;
constexpr std::size_t cold_lone_weight = 40;

std::size_t weight(const work_unit& u) {
    return u.shared ? u.entries.size() : u.cold ? cold_lone_weight : lone_weight;
}

}  // namespace

std::vector<work_unit> plan_round(std::deque<entry>& entries, unsigned workers) {
    std::map<group_key, std::vector<entry*>> groups;
    std::vector<work_unit> alone;
    std::set<std::string> claimed;
    for (entry& e : entries) {
        if (e.outcome)
            continue;
        const job_settings& s = e.job.settings;
        result<job_target> target = locate_job(s);
        if (!target) {
            e.outcome = failed_outcome(target.error);
            continue;
        }
        bool conflict = false;
        for (const std::string& name : claimed_names(*target))
            conflict = !claimed.insert(name).second || conflict;
        if (conflict)
            continue;
        if (options_may_share(s))
            groups[{s.preamble, target->absolute_work_dir, s.resolution, s.oversampling_factor,
                    s.hidpi_scale}]
                .push_back(&e);
        else
            alone.push_back({{&e}, false});
    }
    std::vector<work_unit> units;
    std::vector<std::vector<entry*>> shared_groups;
    for (auto& [key, members] : groups) {
        // The meaning screen, with the group's own preamble, says which
        // formulas may share the run; the others go alone. One job alone
        // shares nothing: no probe for it.
        std::vector<verdict> may_share(members.size());
        if (members.size() > 1) {
            std::vector<screen_job> jobs;
            for (const entry* e : members)
                jobs.push_back({e->job.formula, e->job.settings.environment});
            may_share = jobs_that_may_share(members.front()->job.settings, jobs);
        }
        std::vector<entry*> sharing;
        for (std::size_t i = 0; i < members.size(); ++i) {
            if (may_share[i].safe)
                sharing.push_back(members[i]);
            else
                alone.push_back({{members[i]}, false, may_share[i].likely_fails});
        }
        shared_groups.push_back(std::move(sharing));
    }
    const std::vector<work_unit> cut = cut_into_pieces(shared_groups, alone, workers);
    units.insert(units.end(), cut.begin(), cut.end());
    return units;
}

std::vector<work_unit> cut_into_pieces(const std::vector<std::vector<entry*>>& groups,
                                       const std::vector<work_unit>& alone, unsigned workers) {
    const std::size_t w = std::max(1u, workers);
    std::size_t total = 0;
    for (const auto& g : groups)
        total += g.size() > 1 ? g.size() : lone_weight * g.size();
    for (const work_unit& u : alone)
        total += weight(u);
    const std::size_t share = std::max<std::size_t>(min_piece, (total + w - 1) / w);
    std::vector<work_unit> cut;
    for (const auto& members : groups) {
        for (std::size_t start = 0; start < members.size();) {
            std::size_t size = std::min(share, members.size() - start);
            if (members.size() - start - size < min_piece)
                size = members.size() - start;  // no piece too small to share its fixed cost
            const auto from = members.begin() + static_cast<std::ptrdiff_t>(start);
            cut.push_back({{from, from + static_cast<std::ptrdiff_t>(size)}, size > 1});
            start += size;
        }
    }
    cut.insert(cut.end(), alone.begin(), alone.end());
    std::stable_sort(cut.begin(), cut.end(),
                     [](const work_unit& a, const work_unit& b) { return weight(a) > weight(b); });
    return cut;
}

