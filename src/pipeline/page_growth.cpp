#include "page_growth.h"

#include <fcntl.h>

#include <functional>
#include <vector>

#include "crop.h"
#include "file_ptr.h"
#include "tool_invocations.h"
#include "warm_tools.h"
#include "work_directory.h"

namespace {

// Runs one Ghostscript invocation; a failure only for the time limit or an
// interruption (any other failure shows when the rendering is read).
step_failure run_gs(const child_spec& spec, job_log& log) {
    const child_result r = run_logged(spec, log);
    if (r.outcome == child_outcome::timed_out || r.outcome == child_outcome::interrupted)
        return tool_failure("Ghostscript", "gs", r, spec, log);
    return std::nullopt;
}

// The same renderings from a warm session when there is one that can make
// them (at resolution r, its line made by `code`, into `names`), else cold.
step_failure render_with(const work_area& area, warm_tools* warm, int32_t r,
                         const std::function<std::string(const std::string&)>& code,
                         const std::vector<std::string>& names, const child_spec& cold,
                         job_log& log) {
    if (warm) {
        const auto started = std::chrono::steady_clock::now();
        result<bool> rendered = warm->render(area, r, code, names, log);
        if (!rendered)
            return rendered.error;
        if (*rendered)
            return std::nullopt;
        // A session's failure leaves nothing the cold run could mistake
        // for its own renderings.
        for (const std::string& name : names)
            remove_in(area.private_dir_fd, name);
        give_back_time(log, started);
    }
    return run_gs(cold, log);
}

// A page to render: its box, its geometry without margins, and what is
// rendered on it.
struct page_plan {
    bounding_box box;
    render_geometry page;
};

result<page_plan> plan_page(const work_area& area, const std::string& ps,
                            const job_settings& settings) {
    std::optional<bounding_box> box;
    if (file_ptr in = open_stream_in(area.private_dir_fd, ps, "rb"))
        box = read_bounding_box(in.get());
    if (!box)
        return failure{"\nNo bounding box in the PostScript output of dvips\n"};
    result<render_geometry> page =
        compute_render_geometry(*box, settings.resolution, settings.oversampling_factor);
    if (!page)
        return page.error;
    if (settings.hidpi_scale > 1) {
        if (result<render_geometry> scaled = scaled_geometry(*page, settings.hidpi_scale); !scaled)
            return scaled.error;
    }
    return page_plan{*box, *page};
}

// The image and the mark on the page with these margins.
result<page_renderings> render_once(const work_area& area, const page_plan& plan,
                                    const page_margins& margins, job_log& log, warm_tools* warm) {
    result<render_geometry> grown = grown_geometry(plan.page, margins);
    if (!grown)
        return grown.error;
    const std::string image_file = work_file("-1.png"), mark_file = work_file("-2.png");
    // A formula can \openout files into the private directory: whatever is
    // read back as a rendering must come from gs.
    remove_in(area.private_dir_fd, image_file);
    remove_in(area.private_dir_fd, mark_file);
    const auto code = [&](const std::string& answer) {
        return gs_session_passes(*grown, plan.box, plan.page.page_height, margins, answer);
    };
    if (step_failure f = render_with(area, warm, grown->render_resolution, code,
                                     {image_file, mark_file},
                                     gs_invocation(area, *grown, plan.box, plan.page.page_height, margins),
                                     log))
        return *f;
    // A third rendering: the document had more than one page, and the
    // renderings are not the image and the mark of one page.
    if (open_in(area.private_dir_fd, work_file("-3.png"), O_RDONLY))
        return failure{"\nThe formula makes more than one page\n"};
    result<page_renderings> pages = read_page_renderings(area, image_file, mark_file, log);
    if (pages)
        pages->margins = margins;
    return pages;
}

// The n-times image on the final page.
result<grey_bitmap> render_hidpi(const work_area& area, const page_plan& plan,
                                 const page_margins& margins, int32_t n, job_log& log,
                                 warm_tools* warm) {
    const page_margins scaled_margins{margins.left * n, margins.bottom * n, margins.top * n,
                                      margins.right * n};
    result<render_geometry> dense = scaled_geometry(*grown_geometry(plan.page, margins), n);
    if (!dense)
        return dense.error;
    const std::string file = work_file(".hidpi.png");
    remove_in(area.private_dir_fd, file);
    const auto code = [&](const std::string& answer) {
        return gs_session_hidpi(*dense, plan.box, plan.page.page_height * n, scaled_margins, n, answer);
    };
    if (step_failure f = render_with(
            area, warm, dense->render_resolution, code, {file},
            gs_hidpi_invocation(area, *dense, plan.box, plan.page.page_height * n, scaled_margins, n), log))
        return *f;
    return read_back(area, file, ".hidpi.png", log);
}

}  // namespace

int32_t margin_pixels(int32_t render_resolution, int32_t s, int step) {
    const int64_t points = int64_t{10} << step;
    const int64_t pixels = (points * render_resolution + 71) / 72;
    return static_cast<int32_t>((pixels + s - 1) / s * s);
}

result<page_renderings> render_pages(const work_area& area, const std::string& ps,
                                     const job_settings& settings, job_log& log,
                                     warm_tools* warm) {
    result<page_plan> plan = plan_page(area, ps, settings);
    if (!plan)
        return plan.error;
    page_margins margins;
    for (int step = 0;; ++step) {
        result<page_renderings> pages = render_once(area, *plan, margins, log, warm);
        if (!pages)
            return pages;
        const inked_edges edges = edges_with_ink(pages->image_ink, pages->mark);
        if (!edges.any() || step == max_growth_steps) {
            if (settings.hidpi_scale > 1) {
                result<grey_bitmap> hidpi =
                    render_hidpi(area, *plan, margins, settings.hidpi_scale, log, warm);
                if (!hidpi)
                    return hidpi.error;
                pages->hidpi = std::move(*hidpi);
            }
            return pages;
        }
        const int32_t more =
            margin_pixels(plan->page.render_resolution, settings.oversampling_factor, step);
        margins.left += edges.left ? more : 0;
        margins.bottom += edges.bottom ? more : 0;
        margins.top += edges.top ? more : 0;
        margins.right += edges.right ? more : 0;
    }
}
