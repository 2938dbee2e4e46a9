#include "page_growth.h"

#include <fcntl.h>

#include "crop.h"
#include "file_ptr.h"
#include "tool_invocations.h"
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
                                    const page_margins& margins, job_log& log) {
    result<render_geometry> grown = grown_geometry(plan.page, margins);
    if (!grown)
        return grown.error;
    const std::string image_file = work_file("-1.png"), mark_file = work_file("-2.png");
    // A formula can \openout files into the private directory: whatever is
    // read back as a rendering must come from gs.
    remove_in(area.private_dir_fd, image_file);
    remove_in(area.private_dir_fd, mark_file);
    if (step_failure f =
            run_gs(gs_invocation(area, *grown, plan.box, plan.page.page_height, margins), log))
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
                                 const page_margins& margins, int32_t n, job_log& log) {
    const page_margins scaled_margins{margins.left * n, margins.bottom * n, margins.top * n,
                                      margins.right * n};
    result<render_geometry> dense = scaled_geometry(*grown_geometry(plan.page, margins), n);
    if (!dense)
        return dense.error;
    const std::string file = work_file(".hidpi.png");
    remove_in(area.private_dir_fd, file);
    if (step_failure f = run_gs(gs_hidpi_invocation(area, *dense, plan.box, plan.page.page_height * n,
                                                    scaled_margins, n),
                                log))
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
                                     const job_settings& settings, job_log& log) {
    result<page_plan> plan = plan_page(area, ps, settings);
    if (!plan)
        return plan.error;
    page_margins margins;
    for (int step = 0;; ++step) {
        result<page_renderings> pages = render_once(area, *plan, margins, log);
        if (!pages)
            return pages;
        const inked_edges edges = edges_with_ink(pages->image_ink, pages->mark);
        if (!edges.any() || step == max_growth_steps) {
            if (settings.hidpi_scale > 1) {
                result<grey_bitmap> hidpi =
                    render_hidpi(area, *plan, margins, settings.hidpi_scale, log);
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
