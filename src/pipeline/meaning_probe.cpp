#include "meaning_probe.h"

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

#include "document.h"
#include "environment.h"
#include "format_cache.h"
#include "job_log.h"
#include "preamble_format.h"
#include "probe_document.h"
#include "meaning_cache.h"
#include "output_names.h"
#include "stages.h"
#include "tool_invocations.h"
#include "vetted.h"
#include "work_directory.h"

namespace {

// What of `wanted` the table does not know yet: contexts not seen and
// words missing in some context; the preamble's state when not asked.
probe_request missing(const probe_request& wanted, const meaning_table& table,
                      const meaning_screen& screen) {
    probe_request ask;
    ask.run_state = !table.state.known;
    std::set<std::string> words;
    for (const context_path& c : wanted.contexts) {
        const context_meanings* cm = find_context(table, c);
        if (cm && cm->failed)
            continue;  // asking again would fail again
        if (!screen.may_enter(c))
            continue;  // not yet, or never
        bool needed = !cm || !cm->seen;
        for (const std::string& w : wanted.words)
            if (!cm || !cm->meanings.count(w)) {
                words.insert(w);
                needed = true;
            }
        if (needed)
            ask.contexts.push_back(c);
    }
    ask.words.assign(words.begin(), words.end());
    return ask;
}

// Adds to the request the foreseen words that some context it asks does not
// know yet.
void ask_foreseen(probe_request& ask, const std::vector<std::string>& foreseen, const meaning_table& table) {
    if (foreseen.empty() || ask.contexts.empty())
        return;
    std::set<std::string> words(ask.words.begin(), ask.words.end());
    for (const std::string& w : foreseen)
        for (const context_path& c : ask.contexts) {
            const context_meanings* cm = find_context(table, c);
            if (!cm || !cm->meanings.count(w)) {
                words.insert(w);
                break;
            }
        }
    ask.words.assign(words.begin(), words.end());
}

// Whether the formats a kept table was probed with still hold: the cache
// remakes a format when a file the preamble read has changed, but only when
// a run next asks for it, so a table kept with the old one would judge by
// meanings the runs no longer have.
bool probed_with_formats_that_hold(const meaning_entry& entry, const std::string& preamble,
                                   const std::string& absolute_work_dir) {
    const work_area area{absolute_work_dir, "", "", -1, -1};
    const format_request request{&area, format_head(probe_document(preamble, probe_request{})),
                                 environment_value("TEXINPUTS"), caller_directory(absolute_work_dir)};
    // None: probed without a kept format, for this process only.
    return std::all_of(entry.inputs.begin(), entry.inputs.end(),
                       [&](const std::string& format) { return cached_format_holds(format, request); });
}

bool nothing_to_ask(const probe_request& r) {
    return r.contexts.empty() && !r.run_state;
}

bool one_round(const std::string& preamble, const probe_request& ask, const probe_runner& run,
               meaning_table& table, probe_stats& stats) {
    const probe_files files = run(probe_document(preamble, ask));
    ++stats.rounds;
    stats.words += ask.words.size();
    stats.inputs.insert(stats.inputs.end(), files.inputs.begin(), files.inputs.end());
    stats.keepable = stats.keepable && files.keepable;
    return files.ran && merge_probe_output(ask, files.output, files.log, table);
}

// A table and the screen that judges it, kept together: the screen's
// verdicts are worked out from the table as it was when it was made.
struct judged_table {
    meaning_entry entry;
    std::unique_ptr<meaning_screen> screen;
};

std::mutex judged_lock;

std::map<std::string, judged_table>& judged_tables() {
    static std::map<std::string, judged_table> tables;
    return tables;
}

}  // namespace

bool probe_meanings(const std::string& preamble, const std::vector<screen_job>& jobs,
                    const probe_runner& run, meaning_table& table, probe_stats& stats,
                    int max_rounds, const meaning_screen* screened,
                    const std::vector<std::string>& foreseen) {
    stats = probe_stats{};
    if (!table.baseline.known) {
        // LaTeX's own state, for what the preamble changes.
        meaning_table own;
        probe_request state_only;
        if (!one_round("", state_only, run, own, stats))
            return false;
        table.baseline = own.state;
        screened = nullptr;  // made over the table as it was
    }
    probe_request roots;
    std::vector<screen_job> judged;
    for (const screen_job& job : jobs)
        if (job_environments().count(job.environment))
            judged.push_back(job);
    meaning_screen::first_questions(judged, roots);
    std::optional<meaning_screen> fresh;
    if (!screened)
        screened = &fresh.emplace(table);
    probe_request ask = missing(roots, table, *screened);
    // A table kept from an earlier batch knows the formulas' words but may
    // not know every word their bodies reach now (another build may follow
    // more of them): those are asked too.
    if (nothing_to_ask(ask))
        ask = missing(screened->next_questions(roots, judged), table, *screened);
    for (int round = 0; round < max_rounds; ++round) {
        if (nothing_to_ask(ask))
            return true;
        ask_foreseen(ask, foreseen, table);
        if (!one_round(preamble, ask, run, table, stats))
            return false;
        const meaning_screen screen(table);
        probe_request next = screen.next_questions(roots, judged);
        // Contexts that the last round made enterable get every root word.
        for (const context_path& c : roots.contexts)
            if (!find_context(table, c) && screen.may_enter(c)) {
                next.contexts.push_back(c);
                next.words.insert(next.words.end(), roots.words.begin(), roots.words.end());
            }
        ask = missing(next, table, screen);
    }
    return false;
}

probe_runner latex_probe_runner(const std::string& absolute_work_dir, int output_dir_fd) {
    return [absolute_work_dir, output_dir_fd](const std::string& document) {
        probe_files files;
        private_directory scratch;
        if (make_private_directory(absolute_work_dir, output_dir_fd, scratch))
            return files;
        const work_area area{absolute_work_dir, scratch.path, work_file_stem, output_dir_fd,
                             scratch.fd.fd};
        if (write_text_file(area.private_dir_fd, work_file(".tex"), document))
            return files;
        job_log log;
        start_job_clock(log);
        const child_spec spec = latex_invocation(area, environment_value("TEXINPUTS"));
        // Errors are read from the log, context by context: the exit status
        // says nothing more. A read outside the output directory is no probe.
        const latex_outcome ran = run_latex(area, format_head(document), spec, false, log);
        if (ran.outside || ran.result.outcome != child_outcome::exited)
            return files;
        files.ran = true;
        files.output = read_file_in(area.private_dir_fd, work_file(".mrp"));
        files.log = read_file_in(area.private_dir_fd, work_file(".log"));
        // The preamble's format, when one from the cache served: the
        // format cache remakes it when anything the preamble read changes,
        // so its identity stands for theirs. Without one the table is kept
        // for this process only.
        for (const std::string& arg : ran.spec.argv)
            if (arg.compare(0, 5, "-fmt=") == 0 && arg.compare(5, area.private_dir.size(), area.private_dir) != 0)
                files.inputs.push_back(arg.substr(5));
        files.keepable = !files.inputs.empty();
        return files;
    };
}

std::vector<verdict> jobs_that_may_share(const job_settings& settings, const std::vector<screen_job>& jobs) {
    std::vector<verdict> verdicts(jobs.size(), verdict{false, "no meanings", false});
    result<job_target> place = locate_job(settings);
    if (!place)
        return verdicts;
    const std::optional<std::string> key = meaning_key(settings.preamble);
    if (!key)
        return verdicts;
    std::optional<meaning_entry> cached = cached_meanings(*key, place->absolute_work_dir);
    if (cached && !probed_with_formats_that_hold(*cached, settings.preamble, place->absolute_work_dir))
        cached.reset();
    // Without a table that holds, the words one kept for this preamble
    // before knew are what its formulas will most likely reach again.
    std::vector<std::string> foreseen;
    if (!cached)
        if (const std::optional<meaning_table> outdated = outdated_meanings(*key))
            for (const auto& [context, meanings] : outdated->contexts)
                for (const auto& [word, meaning] : meanings.meanings)
                    foreseen.push_back(word);
    std::sort(foreseen.begin(), foreseen.end());
    foreseen.erase(std::unique(foreseen.begin(), foreseen.end()), foreseen.end());
    // Judging a table's words is the screen's costly part (a fixed point
    // over every meaning of each context): it is done once per table and
    // kept while the cache gives the same table, for every later round of
    // a batch and every job of a co-process.
    std::lock_guard<std::mutex> hold(judged_lock);
    judged_table& judged = judged_tables()[*key + '\n' + place->absolute_work_dir];
    if (!judged.screen || !cached || !(judged.entry.table == cached->table)) {
        judged.entry = cached.value_or(meaning_entry{});
        judged.screen = std::make_unique<meaning_screen>(judged.entry.table);
    }
    meaning_entry& entry = judged.entry;
    probe_stats stats;
    const bool known = probe_meanings(settings.preamble, jobs,
                                      latex_probe_runner(place->absolute_work_dir, place->output_dir.fd),
                                      entry.table, stats, default_probe_rounds, judged.screen.get(),
                                      foreseen);
    if (stats.rounds > 0 || !known)
        judged.screen = std::make_unique<meaning_screen>(entry.table);  // the table changed
    if (!known) {
        judged.screen.reset();  // half-probed: start again from the cache next time
        return verdicts;  // in doubt: every job goes alone
    }
    if (stats.rounds > 0 && stats.keepable) {
        std::vector<std::string>& inputs = entry.inputs;
        inputs.insert(inputs.end(), stats.inputs.begin(), stats.inputs.end());
        std::sort(inputs.begin(), inputs.end());
        inputs.erase(std::unique(inputs.begin(), inputs.end()), inputs.end());
        keep_meanings(*key, place->absolute_work_dir, entry);
    } else if (stats.rounds > 0) {
        keep_meanings_in_memory(*key, place->absolute_work_dir, entry);
    }
    for (std::size_t i = 0; i < jobs.size(); ++i)
        verdicts[i] = judged.screen->judge(jobs[i]);
    return verdicts;
}
