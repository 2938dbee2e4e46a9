// latex started ahead of the jobs a batch runs alone: loaded with the
// format a cold run would load, in a private directory of its own, and
// blocked opening its document, a named pipe, until a job writes it there.
// It runs under the restrictions and limits of a cold latex; anything
// unexpected (a message, an error, a time of another minute) and the job's
// latex runs cold, so that its result is its lone run's.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "job_log.h"
#include "latex_document.h"
#include "process.h"
#include "running_child.h"
#include "records.h"
#include "work_area.h"
#include "work_directory.h"

// latex started ahead of its job, in a private directory of its own (inside
// the job's output directory) that becomes the job's.
struct warm_latex {
    fd_owner output_dir;  // held for the directory's removal, which outlives the job's hold
    std::unique_ptr<private_directory> directory;
    std::unique_ptr<running_child> latex;
    std::time_t started = 0;
    // The start of every job's document of its kind (to \begin{document}),
    // written to latex ahead of the job once latex opens the pipe, so that
    // it has begun the document when the job comes: how much of it, when
    // the first of it was, and the pipe, held open for the rest.
    std::string head;
    std::string format;  // the format it loaded (empty: latex's own)
    std::size_t fed = 0;
    timespec fed_at{};
    fd_owner pipe;
};

// Seconds the next program of the job may run: its own limit, cut to what
// is left of the job's time (as run_logged cuts it).
int warm_step_seconds(const job_log& log);

// The format a cold run of a job with these settings in this output
// directory loads (the preamble format cache's, made now if it is due):
// empty for latex's own; none when only the cold run can tell.
std::optional<std::string> warm_latex_format(const job_settings& settings,
                                             const std::string& absolute_work_dir,
                                             const job_log& log);

// The spares, kept for the output directories and formats of the last jobs.
class latex_spares {
public:
    // A latex ready for a job in this output directory (absolute path, held
    // by dir_fd) with this format, started this minute, for documents that
    // start with `head`; none when there is none. The spares are kept for
    // this directory, format and head from now on.
    std::unique_ptr<warm_latex> take(const std::string& dir, int dir_fd, const std::string& format,
                                     const std::string& head);

    // Once a job is done: starts the spares missing, so that their loading
    // never competes with a job for the processors.
    void refill();

    // While the batch waits: replaces spares of an earlier minute (while the
    // last job was recent), and writes their heads to those that have opened
    // their pipes. Milliseconds until it is wanted again; -1: never.
    int upkeep();

private:
    // The output directory, and the format file as it was when the spares
    // were started (one made again under the same name is another).
    struct latex_key {
        dev_t device = 0;
        ino_t inode = 0;
        std::string dir, format, head;
        dev_t format_device = 0;
        ino_t format_inode = 0;
        off_t format_size = 0;
        long long format_mtime = 0;  // nanoseconds
        bool operator==(const latex_key& o) const {
            return device == o.device && inode == o.inode && dir == o.dir && format == o.format && head == o.head &&
                   format_device == o.format_device && format_inode == o.format_inode &&
                   format_size == o.format_size && format_mtime == o.format_mtime;
        }
    };

    struct kept {
        latex_key key;
        fd_owner dir;  // its output directory, held open
        std::vector<std::unique_ptr<warm_latex>> spares;
        std::chrono::steady_clock::time_point last_used{};
    };

    void start_spare(kept& k);  // with the lock held
    void top_up();              // likewise
    bool feed_heads();          // likewise: whether a head is still to be written

    std::mutex lock_;
    std::vector<kept> kept_;  // the most recently used first
};

// The latex stage of a job with a warm latex: the document written to it,
// and when it ran cleanly (no message, the formula's reads allowed, the
// time that it set this minute) its DVI kept; otherwise the private
// directory emptied and latex run cold (run_latex_stage).
step_failure run_warm_latex_stage(const work_area& area, const job_settings& settings,
                                  formula_source formula, job_log& log, warm_latex& spare);
