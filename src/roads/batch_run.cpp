#include "batch_run.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <thread>

#include "batch_plan.h"
#include "document.h"
#include "interrupt.h"
#include "job.h"
#include "job_line.h"
#include "line_input.h"
#include "result_line.h"
#include "shared_run.h"

// A job's formula is judged whole for the document, as its lone run judges it.
static_assert(max_job_line_bytes < formula_read_limit);

namespace {

// How many jobs wait for a shared run before it starts, and how long the
// input may pause before the jobs read so far start anyway.
constexpr std::size_t group_limit = 500;
constexpr int pause_milliseconds = 100;

struct batch_state {
    std::deque<entry> entries;  // in input order, from the first without a written result
    std::size_t done = 0, failed = 0, shared = 0;
    bool write_failed = false;
    bool stopped = false;  // a signal stopped the batch
    std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
    bool verbose = false;
    bool terminal = false;
    std::size_t units_done = 0, units_reported = 0;  // groups and lone jobs finished
};

// On a terminal, one line kept up to date; elsewhere a line per finished
// group (or job alone) and one at the end.
void report_progress(batch_state& state, bool final) {
    const bool news = state.units_done != state.units_reported || (final && state.units_done == 0);
    if (!state.verbose || (!state.terminal && !news))
        return;
    state.units_reported = state.units_done;
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - state.started).count();
    const double rate = seconds > 0 ? static_cast<double>(state.done) / seconds : 0.0;
    std::fprintf(stderr, "%s%zu jobs done, %zu failed, %.1f jobs/s, %zu on the shared road%s",
                 state.terminal ? "\r" : "", state.done, state.failed, rate, state.shared,
                 state.terminal && !final ? "" : "\n");
    std::fflush(stderr);
}

// Writes, in order, every result known from the front.
void write_ready_results(batch_state& state) {
    bool wrote = false;
    while (!state.entries.empty() && state.entries.front().outcome) {
        const entry& e = state.entries.front();
        const std::string line = result_line(e.job, *e.outcome);
        if (std::fwrite(line.data(), 1, line.size(), stdout) != line.size())
            state.write_failed = true;
        ++state.done;
        if (e.outcome->status != 0)
            ++state.failed;
        if (e.outcome->shared_road)
            ++state.shared;
        state.entries.pop_front();
        wrote = true;
    }
    if (wrote && std::fflush(stdout) != 0)
        state.write_failed = true;
}

// A job that the batch runs as a lone run would.
job_outcome run_alone(const batch_job& job) {
    job_log log;
    return run_one(job.settings, {&job.formula, 0}, log);
}

// Runs one unit; each outcome is set under the lock as soon as it is known.
// True when a signal stopped it.
bool run_unit(const work_unit& unit, std::mutex& lock, std::condition_variable& changed) {
    shared_outcomes shared;
    shared.outcomes.resize(unit.entries.size());
    if (unit.shared) {
        std::vector<job_input> jobs;
        for (entry* e : unit.entries)
            jobs.push_back({&e->job.settings, &e->job.formula});
        shared = run_shared(jobs);
    }
    bool stopped = shared.interrupted;
    for (std::size_t k = 0; k < shared.outcomes.size(); ++k) {
        // In doubt, or never meant to share: as a lone run would.
        if (!shared.outcomes[k] && !stopped) {
            shared.outcomes[k] = run_alone(unit.entries[k]->job);
            stopped = shared.outcomes[k]->kind == failure_kind::interrupted &&
                      shared.outcomes[k]->status != 0;
        }
        std::lock_guard<std::mutex> hold(lock);
        if (shared.outcomes[k])
            unit.entries[k]->outcome = std::move(*shared.outcomes[k]);
        changed.notify_one();
    }
    return stopped;
}

// The workers take the units in turn (typesetting one group while another
// renders); this thread writes the results as they become known.
void run_round(batch_state& state) {
    static_assert(max_running_children >= 2, "each worker runs one child at a time");
    const unsigned workers = std::max(1u, std::min(2u, std::thread::hardware_concurrency()));
    const std::vector<work_unit> units = plan_round(state.entries, workers);
    write_ready_results(state);
    std::mutex lock;
    std::condition_variable changed;
    std::size_t next = 0, running = workers;
    std::vector<std::thread> threads;
    for (unsigned w = 0; w < workers; ++w)
        threads.emplace_back([&] {
            std::unique_lock<std::mutex> hold(lock);
            while (next < units.size() && !state.stopped) {
                const work_unit& unit = units[next++];
                hold.unlock();
                const bool stopped = run_unit(unit, lock, changed);
                hold.lock();
                state.stopped = state.stopped || stopped;
                ++state.units_done;
            }
            --running;
            changed.notify_one();
        });
    {
        std::unique_lock<std::mutex> hold(lock);
        for (;;) {
            write_ready_results(state);
            report_progress(state, false);
            if (running == 0)
                break;
            changed.wait(hold);
        }
    }
    for (auto& thread : threads)
        thread.join();
}

// Runs rounds until every job read so far has its outcome.
void run_waiting(batch_state& state) {
    const auto waiting = [&] {
        return std::any_of(state.entries.begin(), state.entries.end(),
                           [](const entry& e) { return !e.outcome; });
    };
    while (!state.stopped && waiting())
        run_round(state);
}

// Reads the job lines that came; returns how many jobs now wait.
std::size_t take_jobs(batch_state& state, std::vector<numbered_line>& lines,
                      const job_settings& defaults, const char* program, std::size_t waiting) {
    for (auto& [number, text] : lines) {
        std::optional<read_line_result> read = read_job_line(text, number, defaults, program);
        if (!read)
            continue;  // a blank line gets no result
        entry e{std::move(read->job), std::nullopt};
        if (read->error)
            e.outcome = failed_outcome(*read->error);
        else
            ++waiting;
        state.entries.push_back(std::move(e));
    }
    return waiting;
}

}  // namespace

int run_batch(const job_settings& defaults, const char* program) {
    batch_state state;
    state.verbose = defaults.verbose;
    state.terminal = isatty(2) != 0;
    job_settings job_defaults = defaults;
    job_defaults.verbose = false;
    job_defaults.batch = false;

    line_input in;
    in.max_line_bytes = max_job_line_bytes;
    std::size_t waiting = 0;  // jobs read and not yet run
    while (!state.stopped) {
        std::vector<numbered_line> lines;
        input_status got = input_status::quiet;
        if (!in.ended)
            got = read_lines(in, waiting ? pause_milliseconds : -1, lines);
        state.stopped = got == input_status::interrupted;
        waiting = take_jobs(state, lines, job_defaults, program, waiting);
        write_ready_results(state);
        if (!state.stopped && waiting > 0 &&
            (waiting >= group_limit || got == input_status::quiet || in.ended)) {
            run_waiting(state);
            waiting = 0;
        }
        if (in.ended && state.entries.empty())
            break;
    }
    report_progress(state, true);
    if (state.stopped) {
        std::fputs(interrupted_message().c_str(), stderr);
        return 1;
    }
    if (state.write_failed) {
        std::fputs("\nError writing the results\n", stderr);
        return 1;
    }
    return state.failed > 0 ? 1 : 0;
}
