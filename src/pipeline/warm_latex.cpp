#include "warm_latex.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "document.h"
#include "environment.h"
#include "format_cache.h"
#include "formula_reads.h"
#include "interrupt.h"
#include "preamble_format.h"
#include "recorder.h"
#include "stages.h"
#include "tool_invocations.h"

namespace {

// Spares kept for the output directory and format of the last job: one for
// the next job, one more for a second worker or a job that follows at once.
constexpr std::size_t spares_wanted = 2;
// Output directories and formats spares are kept for, the most recent ones
// (one spare each but for the last): a caller that moves between a few
// preambles finds latex ready for each.
constexpr std::size_t kinds_kept = 3;
// How long spares are kept fresh after the last job that used them.
constexpr auto keep_fresh_for = std::chrono::minutes(10);

using clock = std::chrono::steady_clock;

std::time_t now() {
    return std::time(nullptr);
}

// latex as latex_invocation runs it, reading its document from the start
// (a first line looked at for a format name would be read away from the
// pipe) and with the given format.
child_spec warm_latex_invocation(const work_area& area, const std::string& format) {
    child_spec spec = latex_invocation(area, environment_value("TEXINPUTS"));
    auto document = spec.argv.end() - 1;
    document = spec.argv.insert(document, "-no-parse-first-line") + 1;
    if (!format.empty()) {
        const std::vector<std::string> arguments = format_arguments(format);
        spec.argv.insert(document, arguments.begin(), arguments.end());
    }
    return spec;
}

// The DVI preamble's time as TeX writes it for a run at time t.
std::string tex_output_time(std::time_t t) {
    std::tm local{};
    localtime_r(&t, &local);
    char text[40];
    std::strftime(text, sizeof text, " TeX output %Y.%m.%d:%H%M", &local);
    return text;
}

// Whether latex takes its time from the environment, the same for any run.
bool fixed_source_date() {
    const std::optional<std::string> force = environment_value("FORCE_SOURCE_DATE");
    return force && *force == "1" && environment_value("SOURCE_DATE_EPOCH");
}

// Opens the named pipe for writing (without blocking) once latex has opened
// it for reading: not while latex is still loading, and never for ever when
// it died.
fd_owner open_document_pipe(int dir_fd, running_child& latex, clock::time_point until) {
    for (;;) {
        fd_owner fd(openat(dir_fd, work_file(".tex").c_str(),
                           O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
        if (fd)
            return fd;
        if (errno != ENXIO || latex.ended() || interrupt_signal() || clock::now() > until)
            return fd_owner();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// Writes the document into the pipe as latex reads it, until it is all
// written, latex stops reading (an error ended the run: what it read is its
// document) or the time is up.
void feed(int fd, const std::string& text, clock::time_point until) {
    std::size_t done = 0;
    while (done < text.size() && !interrupt_signal()) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR)
            return;  // EPIPE: latex has stopped reading
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - clock::now()).count();
        if (left <= 0)
            return;
        pollfd p{fd, POLLOUT, 0};
        poll(&p, 1, static_cast<int>(std::min<long long>(left, 1000)));
    }
}

// Whether every file latex has read so far (the head's: the format is the
// spare's key, the private directory's files are the run's own) is
// unchanged since the head was first written: a file read at
// \begin{document} that changed since then would be read anew by a cold run.
// Two seconds' slack for file systems with coarse times.
bool read_unchanged_since(const work_area& area, const warm_latex& spare) {
    // latex gives its recorder file the job's name as it opens the document,
    // before it reads a line of it: without that file, it has read nothing
    // of the head yet.
    struct stat recorder;
    if (fstatat(area.private_dir_fd, work_file(".fls").c_str(), &recorder, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT;
    const std::string fls = read_file_in(area.private_dir_fd, work_file(".fls"));
    if (fls.empty() && recorder.st_size > 0)
        return false;  // not read
    const int64_t since = int64_t{spare.fed_at.tv_sec} * 1000000000 + spare.fed_at.tv_nsec - 2000000000;
    for (const std::string& name : recorded_inputs(fls)) {
        if (name.empty() || name[0] != '/' || name == spare.format || name.rfind(area.private_dir + "/", 0) == 0)
            continue;
        struct stat st;
        if (stat(name.c_str(), &st) != 0)
            return false;
        const int64_t changed = std::max(int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec,
                                         int64_t{st.st_ctim.tv_sec} * 1000000000 + st.st_ctim.tv_nsec);
        if (changed >= since)
            return false;
    }
    return true;
}

// The warm run itself: true when latex ran cleanly and set this minute's time.
bool warm_latex_ran(const work_area& area, const job_settings& settings, const std::string& formula,
                    job_log& log, warm_latex& spare) {
    const int seconds = warm_step_seconds(log);
    if (seconds <= 0)
        return false;
    const std::time_t begun = now();
    const auto until = clock::now() + std::chrono::seconds(seconds);
    const std::string document = document_text(settings.preamble, settings.environment, formula);
    // A spare that has begun the document goes on with it, when what it
    // read then is as it is now; else the whole document is written.
    std::size_t from = 0;
    fd_owner pipe;
    if (spare.pipe) {
        if (document.compare(0, spare.head.size(), spare.head) != 0 || !read_unchanged_since(area, spare))
            return false;
        pipe = std::move(spare.pipe);
        from = spare.fed;
    } else {
        pipe = open_document_pipe(area.private_dir_fd, *spare.latex, until);
    }
    if (!pipe)
        return false;
    // latex holds the pipe open: the name becomes the document itself, for a
    // formula that reads its own document again.
    static const char copy[] = "formula.tex.copy";
    if (write_text_file(area.private_dir_fd, copy, document) ||
        renameat(area.private_dir_fd, copy, area.private_dir_fd, work_file(".tex").c_str()) != 0)
        return false;
    feed(pipe.fd, document.substr(from), until);
    pipe.reset();
    const child_result r = spare.latex->finish(seconds);
    const std::time_t ended = now();
    // What it read through a link out of the output directory, or any word
    // it said: the cold run says what is to be said.
    if (!r.succeeded() || !r.captured.empty() || check_formula_reads(area))
        return false;
    if (fixed_source_date())
        return true;
    // The time TeX set when it started must be one a run started with the
    // job could have set.
    const std::string dvi = read_file_in(area.private_dir_fd, work_file(".dvi"));
    const std::size_t k = dvi.size() > 15 ? static_cast<unsigned char>(dvi[14]) : 0;
    const std::string stamp = dvi.size() >= 15 + k ? dvi.substr(15, k) : "";
    return stamp == tex_output_time(begun) || stamp == tex_output_time(ended);
}

}  // namespace

// Seconds the next program of the job may run: its own limit, cut to what
// is left of the job's time (as run_logged cuts it).
int warm_step_seconds(const job_log& log) {
    int seconds = child_time_limit_seconds;
    if (log.time_limit_seconds > 0) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(log.deadline - std::chrono::steady_clock::now()).count();
        seconds = std::min(seconds, static_cast<int>((std::max<long long>(left, 0) + 999) / 1000));
    }
    return seconds;
}

std::optional<std::string> warm_latex_format(const job_settings& settings,
                                             const std::string& absolute_work_dir,
                                             const job_log& log) {
    // As run_latex picks it: the cache's format when it serves; latex's own
    // when the cache refuses the preamble, or there is none; otherwise a
    // cold run first sees whether the preamble needs the caller's trust.
    const std::string head = format_head(document_start(settings.preamble));
    const work_area where{absolute_work_dir, "", "", -1, -1};
    const format_request request{&where, head, environment_value("TEXINPUTS"),
                                 caller_directory(absolute_work_dir)};
    const format_answer cached = cached_format(request, log);
    if (cached.how == format_lookup::found && cached.format)
        return cached.format->path;
    if (cached.how == format_lookup::refused || head == format_head(document_start("")))
        return std::string();
    return std::nullopt;
}

void latex_spares::start_spare(kept& k) {
    auto spare = std::make_unique<warm_latex>();
    spare->output_dir = fd_owner(fcntl(k.dir.fd, F_DUPFD_CLOEXEC, 0));
    spare->directory = std::make_unique<private_directory>();
    if (!spare->output_dir ||
        make_private_directory(k.key.dir, spare->output_dir.fd, *spare->directory) ||
        mkfifoat(spare->directory->fd.fd, work_file(".tex").c_str(), 0600) != 0)
        return;
    const work_area area{k.key.dir, spare->directory->path, "", spare->output_dir.fd,
                         spare->directory->fd.fd};
    spare->started = now();
    spare->head = k.key.head;
    spare->format = k.key.format;
    spare->latex = std::make_unique<running_child>(warm_latex_invocation(area, k.key.format), false);
    if (spare->latex->started())
        k.spares.push_back(std::move(spare));
}

std::unique_ptr<warm_latex> latex_spares::take(const std::string& dir, int dir_fd, const std::string& format,
                                               const std::string& head) {
    struct stat st;
    if (fstat(dir_fd, &st) != 0)
        return nullptr;
    latex_key key{st.st_dev, st.st_ino, dir, format, head};
    if (!format.empty()) {
        struct stat f;
        if (stat(format.c_str(), &f) != 0)
            return nullptr;
        key.format_device = f.st_dev;
        key.format_inode = f.st_ino;
        key.format_size = f.st_size;
        key.format_mtime = static_cast<long long>(f.st_mtim.tv_sec) * 1000000000LL + f.st_mtim.tv_nsec;
    }
    std::lock_guard<std::mutex> hold(lock_);
    // The most recent first; the least recent goes when there are too many.
    auto found = std::find_if(kept_.begin(), kept_.end(), [&](const kept& k) { return k.key == key; });
    if (found == kept_.end()) {
        kept fresh;
        fresh.key = key;
        fresh.dir = fd_owner(fcntl(dir_fd, F_DUPFD_CLOEXEC, 0));
        if (!fresh.dir)
            return nullptr;
        kept_.insert(kept_.begin(), std::move(fresh));
        if (kept_.size() > kinds_kept)
            kept_.pop_back();
    } else {
        std::rotate(kept_.begin(), found, found + 1);
    }
    kept& k = kept_.front();
    k.last_used = clock::now();
    std::unique_ptr<warm_latex> taken;
    const std::time_t minute = now() / 60;
    while (!k.spares.empty() && !taken) {
        std::unique_ptr<warm_latex> spare = std::move(k.spares.front());
        k.spares.erase(k.spares.begin());
        // One of an earlier minute has set another time; one that ended
        // has nothing to run.
        if (spare->started / 60 == minute && !spare->latex->ended())
            taken = std::move(spare);
    }
    return taken;
}

void latex_spares::refill() {
    std::lock_guard<std::mutex> hold(lock_);
    top_up();
}

void latex_spares::top_up() {
    for (std::size_t i = 0; i < kept_.size(); ++i) {
        kept& k = kept_[i];
        const std::size_t wanted = i == 0 ? spares_wanted : 1;
        while (k.spares.size() < wanted) {
            const std::size_t before = k.spares.size();
            start_spare(k);
            if (k.spares.size() == before)
                break;
        }
    }
}

bool latex_spares::feed_heads() {
    bool pending = false;
    for (kept& k : kept_) {
        for (std::unique_ptr<warm_latex>& spare : k.spares) {
            if (spare->fed == spare->head.size() || spare->latex->ended())
                continue;
            if (!spare->pipe) {
                // Opens only once latex has opened it to read.
                spare->pipe = fd_owner(openat(spare->directory->fd.fd, work_file(".tex").c_str(),
                                              O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
                // (Looked at often only while latex may still be loading.)
                if (!spare->pipe) {
                    pending = pending || (errno == ENXIO && now() - spare->started < 30);
                    continue;
                }
                clock_gettime(CLOCK_REALTIME, &spare->fed_at);
            }
            const ssize_t n = write(spare->pipe.fd, spare->head.data() + spare->fed, spare->head.size() - spare->fed);
            if (n > 0)
                spare->fed += static_cast<std::size_t>(n);
            pending = pending || (spare->fed < spare->head.size() && (n > 0 || errno == EAGAIN));
        }
    }
    return pending;
}

int latex_spares::upkeep() {
    std::lock_guard<std::mutex> hold(lock_);
    const auto now_steady = clock::now();
    kept_.erase(std::remove_if(kept_.begin(), kept_.end(),
                               [&](const kept& k) { return now_steady - k.last_used > keep_fresh_for; }),
                kept_.end());
    if (kept_.empty())
        return -1;
    const std::time_t t = now();
    const auto stale = [&](const std::unique_ptr<warm_latex>& s) {
        return s->started / 60 != t / 60 || s->latex->ended();
    };
    bool dropped = false;
    for (kept& k : kept_) {
        const std::size_t before = k.spares.size();
        k.spares.erase(std::remove_if(k.spares.begin(), k.spares.end(), stale), k.spares.end());
        dropped = dropped || k.spares.size() < before;
    }
    if (dropped)
        top_up();
    // Soon again while a spare's head waits for its latex to load; else at
    // the next minute, and a moment after it.
    if (feed_heads())
        return 5;
    return static_cast<int>((60 - t % 60) * 1000 + 50);
}

step_failure run_warm_latex_stage(const work_area& area, const job_settings& settings,
                                  formula_source formula, job_log& log, warm_latex& spare) {
    const auto started = std::chrono::steady_clock::now();
    if (formula.text && warm_latex_ran(area, settings, *formula.text, log, spare)) {
        log_progress(log, "tex -> dvi");
        return std::nullopt;
    }
    spare.latex->stop();
    // What the warm run left (its .aux, which a cold run would read) goes.
    remove_contents(area.private_dir_fd);
    give_back_time(log, started);
    return run_latex_stage(area, settings, formula, log);
}
