// Tools kept warm for the jobs a batch runs alone (a co-process's jobs among
// them): latex started ahead of its job, loaded and waiting on a named pipe
// for the document, and Ghostscript sessions that render one job after
// another. A warm tool runs under the restrictions and limits of a cold one
// (SAFER, the wall-clock, processor and file-size limits, its own process
// group), and anything unexpected (an error, a message, a time limit, an
// answer out of place) stops it and runs that step cold, so that every
// result is its lone run's.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "job_log.h"
#include "latex_document.h"
#include "process.h"
#include "records.h"
#include "work_area.h"
#include "work_directory.h"

// latex started ahead of its job, in a private directory of its own (inside
// the job's output directory) that becomes the job's, blocked opening its
// document, a named pipe.
struct warm_latex {
    fd_owner output_dir;  // held for the directory's removal, which outlives the job's hold
    std::unique_ptr<private_directory> directory;
    std::unique_ptr<running_child> latex;
    std::time_t started = 0;
};

// The format a cold run of a job with these settings in this output
// directory loads (the preamble format cache's, made now if it is due):
// empty for latex's own; none when only the cold run can tell.
std::optional<std::string> warm_latex_format(const job_settings& settings,
                                             const std::string& absolute_work_dir,
                                             const job_log& log);

class warm_tools {
public:
    warm_tools();
    ~warm_tools();
    warm_tools(const warm_tools&) = delete;
    warm_tools& operator=(const warm_tools&) = delete;

    // A latex ready for a job in this output directory (absolute path, held
    // by dir_fd) with this format, started this minute; none when there is
    // none. Either way latex is made ready for the next such job.
    std::unique_ptr<warm_latex> take_latex(const std::string& dir, int dir_fd,
                                           const std::string& format);

    // Renders with a Ghostscript session at resolution r in the job's output
    // directory: the line `code` makes (given the answer it must end with),
    // run on the job's PostScript, whose renderings are moved into the
    // private directory under `names`, in order. False when it could not
    // (the caller then runs Ghostscript cold); a failure only when a signal
    // stopped it.
    result<bool> render(const work_area& area, int32_t r,
                        const std::function<std::string(const std::string& answer)>& code,
                        const std::vector<std::string>& names, const job_log& log);

    // While the batch waits: replaces spares of an earlier minute (while the
    // last job was recent). Milliseconds until it is wanted again; -1: never.
    int upkeep();

private:
    // The output directory, and the format file as it was when the spares
    // were started (one made again under the same name is another).
    struct latex_key {
        dev_t device = 0;
        ino_t inode = 0;
        std::string dir, format;
        dev_t format_device = 0;
        ino_t format_inode = 0;
        off_t format_size = 0;
        long long format_mtime = 0;  // nanoseconds
        bool operator==(const latex_key& o) const {
            return device == o.device && inode == o.inode && dir == o.dir && format == o.format &&
                   format_device == o.format_device && format_inode == o.format_inode &&
                   format_size == o.format_size && format_mtime == o.format_mtime;
        }
    };
    struct session;

    void start_spare();  // with the lock held
    std::unique_ptr<session> take_session(const work_area& area, int32_t r);
    void give_back(std::unique_ptr<session> s);

    std::mutex lock_;
    latex_key key_;          // whose spares are kept
    fd_owner key_dir_;       // its output directory, held open
    std::vector<std::unique_ptr<warm_latex>> spares_;
    std::chrono::steady_clock::time_point last_used_{};
    std::vector<std::unique_ptr<session>> sessions_;  // idle
};

// The latex stage of a job with a warm latex: the document written to it,
// and when it ran cleanly (no message, the formula's reads allowed, the
// time that it set this minute) its DVI kept; otherwise the private
// directory emptied and latex run cold (run_latex_stage).
step_failure run_warm_latex_stage(const work_area& area, const job_settings& settings,
                                  formula_source formula, job_log& log, warm_latex& spare);

// Whether the PostScript that dvips will make of the DVI file in the private
// directory is all dvips's own (only specials whose PostScript dvips writes
// itself, no file of the document's beside it that dvips could take for a
// header or a font): what a warm Ghostscript may run without carrying
// anything of one job into another's.
bool dvips_makes_all(const work_area& area);
