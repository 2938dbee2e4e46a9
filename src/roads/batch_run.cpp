#include "batch_run.h"

#include <sys/eventfd.h>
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
#include "fd_owner.h"
#include "interrupt.h"
#include "job.h"
#include "job_line.h"
#include "line_input.h"
#include "result_line.h"
#include "shared_run.h"
#include "warm_tools.h"

// A job's formula is judged whole for the document, as its lone run judges it.
static_assert(max_job_line_bytes < formula_read_limit);

namespace {

// How many jobs may wait for a round; more input is read once they have run.
constexpr std::size_t group_limit = 500;

// How long a line the writer has begun may keep the next round waiting: a
// writer that sends a job file in small pieces (as Python's pipes do, 4 KiB
// at a time) is still writing, and its next piece comes within
// microseconds; one that stops mid-line for longer is answered anyway.
constexpr int mid_line_wait_ms = 50;

struct batch_state {
    std::deque<entry> entries;  // in input order, from the first without a written result
    std::size_t done = 0, failed = 0, shared = 0;
    bool write_failed = false;
    bool stopped = false;  // a signal stopped the batch
    bool input_ended = false;  // no job will come that is not read yet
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

// A job that the batch runs as a lone run would, with the tools it keeps
// warm; without them, and straight without the preamble's format, for one
// the screen foresees failing or whose page had errors in a shared run (a
// warm latex, or one with the format, gives way to a cold run at the first
// error).
job_outcome run_alone(const batch_job& job, warm_tools* warm, bool expect_failure) {
    job_log log;
    return run_one(job.settings, {&job.formula, 0}, log, warm, expect_failure);
}

// The workers, for the whole batch (what they start may outlive a round:
// children die with the thread that started them). They take a round's
// units in turn, typesetting one group while another renders, and set each
// outcome under the lock as soon as it is known, waking the reader.
class workers {
public:
    workers(batch_state& state, int wake_fd, warm_tools& warm)
        : state_(state), wake_fd_(wake_fd), warm_(warm) {
        static_assert(max_running_children >= 2, "each worker runs one child at a time");
        const unsigned count = std::max(1u, std::min(2u, std::thread::hardware_concurrency()));
        for (unsigned w = 0; w < count; ++w)
            threads_.emplace_back([this] { work(); });
    }
    ~workers() {
        {
            std::lock_guard<std::mutex> hold(lock_);
            leaving_ = true;
        }
        more_.notify_all();
        for (auto& thread : threads_)
            thread.join();
    }
    workers(const workers&) = delete;
    workers& operator=(const workers&) = delete;

    unsigned count() const { return static_cast<unsigned>(threads_.size()); }
    std::mutex& lock() { return lock_; }

    // Under the lock: whether a round is running.
    bool busy() const { return next_ < units_.size() || running_ > 0; }

    // Under the lock, with no round running: runs these units.
    void start(std::vector<work_unit> units) {
        units_ = std::move(units);
        next_ = 0;
        more_.notify_all();
    }

private:
    void wake() {
        const uint64_t one = 1;
        ssize_t ignored = write(wake_fd_, &one, sizeof one);
        (void)ignored;
    }

    void work() {
        std::unique_lock<std::mutex> hold(lock_);
        for (;;) {
            more_.wait(hold, [&] { return leaving_ || (next_ < units_.size() && !state_.stopped); });
            if (leaving_)
                return;
            const work_unit& unit = units_[next_++];
            ++running_;
            hold.unlock();
            const bool stopped = run_unit(unit);
            hold.lock();
            --running_;
            state_.stopped = state_.stopped || stopped;
            ++state_.units_done;
            if (state_.stopped)
                next_ = units_.size();
            wake();
        }
    }

    // Runs one unit; true when a signal stopped it.
    bool run_unit(const work_unit& unit) {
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
            bool took_warm = false;
            const bool erred = unit.cold || (k < shared.erred.size() && shared.erred[k]);
            if (!shared.outcomes[k] && !stopped) {
                shared.outcomes[k] = run_alone(unit.entries[k]->job, erred ? nullptr : &warm_, erred);
                stopped = shared.outcomes[k]->kind == failure_kind::interrupted &&
                          shared.outcomes[k]->status != 0;
                took_warm = !erred;
            }
            {
                std::lock_guard<std::mutex> hold(lock_);
                if (shared.outcomes[k])
                    unit.entries[k]->outcome = std::move(*shared.outcomes[k]);
                wake();
            }
            // Its result on its way: latex is made ready for the next job,
            // unless none can come (a spare started at the end is waste).
            bool more_may_come;
            {
                std::lock_guard<std::mutex> hold(lock_);
                more_may_come = !state_.input_ended || next_ < units_.size() || k + 1 < shared.outcomes.size();
            }
            if (took_warm && !stopped && more_may_come)
                warm_.refill();
        }
        return stopped;
    }

    batch_state& state_;
    const int wake_fd_;
    warm_tools& warm_;
    std::mutex lock_;
    std::condition_variable more_;
    std::vector<work_unit> units_;
    std::size_t next_ = 0;
    unsigned running_ = 0;
    bool leaving_ = false;
    std::vector<std::thread> threads_;
};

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

    fd_owner wake(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wake) {
        std::fputs("\nCannot start the batch's workers\n", stderr);
        return 1;
    }
    line_input in;
    in.max_line_bytes = max_job_line_bytes;
    std::size_t waiting = 0;  // jobs read and not yet in a round
    // Before the workers, so that it outlives them and stops what they
    // started.
    warm_tools warm;
    {
        workers crew(state, wake.fd, warm);
        std::unique_lock<std::mutex> hold(crew.lock());
        // The input had nothing more ready when last read.
        bool drained = false;
        while (!state.stopped) {
            write_ready_results(state);
            report_progress(state, false);
            const bool busy = crew.busy();
            // Between rounds, every job without an outcome waits for one
            // (one that touched a name an earlier job touched, too).
            const bool pending =
                !busy && std::any_of(state.entries.begin(), state.entries.end(),
                                     [](const entry& e) { return !e.outcome; });
            // A round starts as soon as the input has nothing more ready (or
            // enough jobs wait): a job written alone is answered at once, and
            // what comes while a round runs waits for the next one.
            if (pending && (drained || in.ended || waiting >= group_limit)) {
                crew.start(plan_round(state.entries, crew.count()));
                waiting = 0;
                drained = false;
                continue;
            }
            if (!busy && !pending && in.ended)
                break;
            in.held = waiting >= group_limit;
            // Ready input is read without waiting; else wait for input or a
            // worker's news.
            const bool look = pending && !in.ended && !in.held;
            const bool mid_line = !in.partial.empty() || in.overlong;
            std::vector<numbered_line> lines;
            hold.unlock();
            // While it waits, the warm tools are kept fresh.
            const input_status got =
                read_lines(in, look ? (mid_line ? mid_line_wait_ms : 0) : warm.upkeep(), lines, wake.fd);
            hold.lock();
            state.input_ended = in.ended;
            state.stopped = state.stopped || got == input_status::interrupted;
            drained = look && got == input_status::quiet;
            waiting = take_jobs(state, lines, job_defaults, program, waiting);
        }
    }
    write_ready_results(state);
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
