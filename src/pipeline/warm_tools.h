// The tools a batch keeps warm for the jobs it runs alone (a co-process's
// jobs among them): latex started ahead of its job (warm_latex.h) and
// Ghostscript sessions (gs_sessions.h). Each runs under the restrictions
// and limits of a cold one, and anything unexpected runs that step cold, so
// that every result is its lone run's.
#pragma once

#include "gs_sessions.h"
#include "warm_latex.h"

class warm_tools {
public:
    // A latex ready for a job (latex_spares::take).
    std::unique_ptr<warm_latex> take_latex(const std::string& dir, int dir_fd, const std::string& format,
                                           const std::string& head) {
        return latex_.take(dir, dir_fd, format, head);
    }

    // Renderings from a Ghostscript session (gs_sessions::render).
    result<bool> render(const work_area& area, int32_t r,
                        const std::function<std::string(const std::string& answer)>& code,
                        const std::vector<std::string>& names, const job_log& log) {
        return sessions_.render(area, r, code, names, log);
    }

    // Once a job run alone is done (latex_spares::refill).
    void refill() { latex_.refill(); }

    // While the batch waits: the spares kept fresh (latex_spares::upkeep).
    int upkeep() { return latex_.upkeep(); }

private:
    latex_spares latex_;
    gs_sessions sessions_;
};
