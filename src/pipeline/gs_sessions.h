// Ghostscript sessions for the jobs a batch runs alone: one Ghostscript,
// started as a cold one is (SAFER, the same limits, its own process group),
// reads one job's line after another on its standard input and renders
// that job's PostScript. Each job's line runs inside a save of its own, and
// only PostScript that is all dvips's own is given to a session; anything
// unexpected (a word of its own, an answer out of place, no answer in the
// job's time) stops the session, and the job's renderings are made cold.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "job_log.h"
#include "records.h"
#include "work_area.h"

class gs_sessions {
public:
    gs_sessions();
    ~gs_sessions();
    gs_sessions(const gs_sessions&) = delete;
    gs_sessions& operator=(const gs_sessions&) = delete;

    // Renders with a session at resolution r in the job's output directory:
    // the line `code` makes (given the answer it must end with), run on the
    // job's PostScript, whose renderings are moved into the private
    // directory under `names`, in order. False when it could not (the caller
    // then runs Ghostscript cold); a failure only when a signal stopped it.
    result<bool> render(const work_area& area, int32_t r,
                        const std::function<std::string(const std::string& answer)>& code,
                        const std::vector<std::string>& names, const job_log& log);

private:
    struct session;

    std::unique_ptr<session> take_session(const work_area& area, int32_t r);
    void give_back(std::unique_ptr<session> s);

    std::mutex lock_;
    std::vector<std::unique_ptr<session>> sessions_;  // idle
};

// Whether the PostScript that dvips will make of the DVI file in the private
// directory is all dvips's own (only specials whose PostScript dvips writes
// itself, no file of the document's beside it that dvips could take for a
// header or a font): what a warm Ghostscript may run without carrying
// anything of one job into another's.
bool dvips_makes_all(const work_area& area);
