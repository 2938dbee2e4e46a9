#include "shared_stages.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>

#include "file_ptr.h"
#include "font_files.h"
#include "font_map.h"
#include "formula_reads.h"
#include "page_boxes.h"
#include "latex_document.h"
#include "pbm_reader.h"
#include "preamble_format.h"
#include "environment.h"
#include "process.h"
#include "stages.h"
#include "tool_invocations.h"
#include "work_directory.h"

namespace {

std::string page_file(std::size_t page) {
    char name[32];
    std::snprintf(name, sizeof name, "page%03zu", page);
    return name;
}

// The resident map made from the installation's map, which the lookup
// finds by an absolute path: made once per process. One found relative to
// the lookup's directory is read there each time. With `names`, the TeX
// names of the fonts it holds.
using font_names = std::shared_ptr<const std::unordered_set<std::string>>;

std::string resident_map_text(const work_area& area, font_names* names = nullptr) {
    static std::mutex lock;
    static std::string made;
    static font_names made_names;
    std::lock_guard<std::mutex> hold(lock);
    if (!made.empty()) {
        if (names)
            *names = made_names;
        return made;
    }
    const child_result found =
        run_child(font_map_lookup_invocation(area, environment_value("TEXINPUTS")));
    if (!found.succeeded())
        return "";
    std::string path = found.captured;
    while (!path.empty() && (path.back() == '\n' || path.back() == '\r'))
        path.pop_back();
    if (path.empty() || path.find('\n') != std::string::npos)
        return "";
    if (path[0] != '/') {
        const std::string map = read_file_in(area.private_dir_fd, path);
        if (names)
            *names = std::make_shared<const std::unordered_set<std::string>>(mapped_font_names(map));
        return map.empty() ? "" : resident_font_map(map);
    }
    const std::string map = read_installation_file(path).value_or("");
    if (!map.empty()) {
        made = resident_font_map(map);
        made_names = std::make_shared<const std::unordered_set<std::string>>(mapped_font_names(map));
        if (names)
            *names = made_names;
    }
    return made;
}

// dvips spends most of a page file's time copying fonts into it, and only
// the box of these files is used, which dvips takes from the fonts' metrics:
// a copy of its font map with every font resident in the printer gives the
// same boxes without the fonts. Its name in the private directory; empty
// when it cannot be made, and dvips then reads its own map.
std::string resident_font_map_file(const work_area& area) {
    const std::string map = resident_map_text(area);
    if (map.empty() || write_text_file(area.private_dir_fd, "resident.map", map))
        return "";
    return "resident.map";
}

// The box pass reads its page files only for their boxes and page numbers,
// yet dvips looks up every header (along a path of directories without an
// index, for every page) and copies it into each file: most of the pass.
// Empty headers of the same names, found first, give the same boxes. The
// directory's name in the private directory; empty when it cannot be made.
std::string empty_headers_directory(const work_area& area) {
    static const char name[] = "headers";
    if (mkdirat(area.private_dir_fd, name, 0700) != 0)
        return "";
    fd_owner dir = open_in(area.private_dir_fd, name, O_RDONLY | O_DIRECTORY);
    if (!dir)
        return "";
    for (const char* header :
         {"tex.pro", "texps.pro", "special.pro", "color.pro", "l3backend-dvips.pro"}) {
        if (!open_in(dir.fd, header, O_WRONLY | O_CREAT | O_EXCL))
            return "";
    }
    return name;
}

}  // namespace

int shared_latex_seconds(std::size_t pages) {
    // Far more than pages of ordinary formulas take (about a millisecond
    // each), far less than one runaway formula costs.
    const std::size_t seconds = 2 + pages / 50;
    return static_cast<int>(std::min<std::size_t>(seconds, static_cast<std::size_t>(child_time_limit_seconds)));
}

std::size_t page_being_set(const std::string& terminal) {
    // The last "[<n>": other brackets (an overfull box's "[]") have no digit.
    std::size_t open = terminal.size();
    do {
        open = open == 0 ? std::string::npos : terminal.rfind('[', open - 1);
    } while (open != std::string::npos &&
             (open + 1 >= terminal.size() || !std::isdigit(static_cast<unsigned char>(terminal[open + 1]))));
    if (open == std::string::npos)
        return 1;  // no page shipped yet: the first was being set
    std::size_t end = open + 1;
    std::size_t page = 0;
    while (end < terminal.size() && std::isdigit(static_cast<unsigned char>(terminal[end])) && page < 1000000)
        page = page * 10 + static_cast<std::size_t>(terminal[end++] - '0');
    // Shipped whole: the next page's formula was being set.
    return terminal.find(']', end) == std::string::npos ? page : page + 1;
}

shared_latex run_shared_latex_stage(const work_area& area, const std::string& document,
                                    std::size_t pages, job_log& log) {
    shared_latex result;
    if (step_failure f = write_text_file(area.private_dir_fd, work_file(".tex"), document)) {
        result.failed = f;
        return result;
    }
    child_spec spec = latex_invocation(area, environment_value("TEXINPUTS"));
    spec.stdout_to = output_sink::kept_apart;  // the pages as they are shipped
    spec.time_limit_seconds = shared_latex_seconds(pages);
    // Its log is never kept: a failure in the document with the preamble's
    // format is the run's failure.
    const latex_outcome ran = run_latex(area, format_head(document), spec, false, log);
    const child_result& r = ran.result;
    spec = ran.spec;
    if (step_failure outside = ran.outside) {
        result.failed = outside;  // in doubt: each job's lone run says which
    } else if (!r.succeeded()) {
        result.failed = tool_failure("LaTeX", "latex", r, spec, log);
        if (r.outcome == child_outcome::timed_out)
            result.stuck_on = page_being_set(r.kept_apart);
        result.erred = r.outcome == child_outcome::exited;
    }
    return result;
}

namespace {

// dvips on the DVI file's first pages only, to `last` counted from 1 (not
// by TeX's page numbers): its last argument is the DVI file.
void up_to_page(child_spec& dvips, std::size_t last) {
    dvips.argv.insert(dvips.argv.end() - 1, {"-l", "=" + std::to_string(last)});
}

// The boxes of pages 1 to `pages`, from the files "page001" ... in the
// directory held by `dir_fd`.
result<std::vector<bounding_box>> read_page_boxes(int dir_fd, std::size_t pages) {
    std::vector<bounding_box> boxes;
    for (std::size_t i = 1; i <= pages; ++i) {
        file_ptr in = open_stream_in(dir_fd, page_file(i), "rb");
        std::optional<bounding_box> box = in ? read_bounding_box(in.get()) : std::nullopt;
        std::optional<long> number = box ? tex_page_number(in.get()) : std::nullopt;
        if (!number || *number != static_cast<long>(i))
            return failure{"\nPage " + std::to_string(i) + " of the shared run is not its job's\n"};
        boxes.push_back(*box);
    }
    // One page more than the jobs: a formula made a page of its own.
    if (file_ptr extra = open_stream_in(dir_fd, page_file(pages + 1), "rb"))
        return failure{"\nThe shared run has more pages than jobs\n"};
    return boxes;
}

}  // namespace

result<std::vector<bounding_box>> run_pages_dvips_stage(const work_area& area, std::size_t pages,
                                                        job_log& log, bool first_pages_only) {
    const auto pass = [&](const std::string& output, job_log& pass_log) -> std::optional<failure> {
        child_spec spec = dvips_pages_invocation(
            area, environment_value("TEXINPUTS"), resident_font_map_file(area),
            empty_headers_directory(area), environment_value("TEXPSHEADERS"), output);
        if (first_pages_only)
            up_to_page(spec, pages);
        const child_result r = run_logged(spec, pass_log);
        if (!r.succeeded())
            return tool_failure("dvips", "dvips", r, spec, pass_log);
        return std::nullopt;
    };
    // A small file a page: made in memory (a private directory of ours in
    // /dev/shm) where there is such a place, as making and removing them in
    // the output directory's file system costs more than dvips's work. Where
    // anything fails there (a full /dev/shm too), the pass is made again in
    // the private directory, which says what is wrong.
    {
        const fd_owner shm = open_directory("/dev/shm");
        private_directory memory;
        job_log trial = log;  // the same clock; its messages kept for a pass that serves
        trial.echo = nullptr;
        trial.messages.clear();
        if (shm.fd >= 0 && !make_private_directory("/dev/shm", shm.fd, memory) &&
            !pass(memory.path + "/page", trial)) {
            result<std::vector<bounding_box>> boxes = read_page_boxes(memory.fd.fd, pages);
            if (boxes) {
                log_message(log, trial.messages);
                return boxes;
            }
        }
    }
    if (std::optional<failure> f = pass("page", log))
        return *f;
    return read_page_boxes(area.private_dir_fd, pages);
}

std::optional<std::vector<bounding_box>> worked_out_page_boxes(const work_area& area, std::size_t pages,
                                                            bool first_pages_only) {
    const std::string dvi = read_file_in(area.private_dir_fd, work_file(".dvi"));
    const std::optional<std::vector<std::string>> fonts = dvi_font_names(dvi);
    font_names mapped;
    if (!fonts || resident_map_text(area, &mapped).empty() || !mapped)
        return std::nullopt;
    find_font_files(area, *fonts, *mapped);
    // One page more than asked for, to tell that there is none.
    const std::optional<std::vector<dvi_page_box>> found =
        dvi_page_boxes(dvi, metrics_of_font, first_pages_only ? pages : pages + 1);
    if (!found || found->size() != pages)
        return std::nullopt;
    std::vector<bounding_box> boxes;
    for (std::size_t i = 0; i < pages; ++i) {
        if ((*found)[i].count0 != static_cast<long>(i + 1))
            return std::nullopt;
        boxes.push_back((*found)[i].box);
    }
    return boxes;
}

namespace {

bool same_boxes(const std::vector<bounding_box>& a, const std::vector<bounding_box>& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const bounding_box& x, const bounding_box& y) {
        return x.llx == y.llx && x.lly == y.lly && x.urx == y.urx && x.ury == y.ury;
    });
}

}  // namespace

result<std::vector<bounding_box>> page_boxes_stage(const work_area& area, std::size_t pages, job_log& log,
                                                   bool first_pages_only) {
    // Whether this process's boxes worked out agree with dvips's: asked of
    // the first run whose boxes can be worked out. dvips's configuration
    // (an offset, a paper type) or another version of it may change them.
    enum : int { untried, agreed, differed };
    static std::atomic<int> trust{untried};
    std::optional<std::vector<bounding_box>> computed;
    if (trust.load() != differed)
        computed = worked_out_page_boxes(area, pages, first_pages_only);
    if (computed && trust.load() == agreed)
        return *computed;
    result<std::vector<bounding_box>> made = run_pages_dvips_stage(area, pages, log, first_pages_only);
    // One difference, in any run, is enough never to trust them again.
    if (computed && made) {
        int expected = untried;
        if (!same_boxes(*computed, *made))
            trust.store(differed);
        else
            trust.compare_exchange_strong(expected, agreed);
    }
    return made;
}

result<std::vector<render_geometry>> run_pages_raster_stage(const work_area& area,
                                                            const std::vector<bounding_box>& boxes,
                                                            const job_settings& settings,
                                                            job_log& log, bool first_pages_only) {
    std::vector<table_page> pages;
    std::vector<render_geometry> sizes;
    int32_t r = 72;
    for (const bounding_box& box : boxes) {
        result<render_geometry> geometry =
            compute_render_geometry(box, settings.resolution, settings.oversampling_factor);
        if (!geometry)
            return geometry.error;
        if (settings.hidpi_scale > 1) {
            if (result<render_geometry> scaled = scaled_geometry(*geometry, settings.hidpi_scale); !scaled)
                return scaled.error;
        }
        r = geometry->render_resolution;
        pages.push_back({*geometry, box});
        sizes.push_back(*geometry);
    }
    const std::vector<page_device> devices = shared_page_devices(sizes, settings.hidpi_scale);
    for (std::size_t i = 0; i < pages.size(); ++i) {
        pages[i].device_width = devices[i].width;
        pages[i].device_height = devices[i].height;
    }
    child_spec dvips = dvips_document_invocation(area, environment_value("TEXINPUTS"));
    if (first_pages_only)
        up_to_page(dvips, boxes.size());
    const child_result made = run_logged(dvips, log);
    if (!made.succeeded())
        return tool_failure("dvips", "dvips", made, dvips, log);
    if (step_failure f = write_text_file(area.private_dir_fd, "pages.ps", page_table_code(pages, r)))
        return *f;
    const child_spec gs = gs_pages_invocation(area, r, settings.hidpi_scale);
    const child_result rendered = run_logged(gs, log);
    if (!rendered.succeeded())
        return tool_failure("Ghostscript", "gs", rendered, gs, log);
    return sizes;
}

std::optional<std::string> next_page_rendering(std::FILE* in, const render_geometry& page,
                                               const page_device& device, int32_t scale, std::string& rows) {
    const int64_t width = int64_t{device.width} * scale, height = int64_t{device.height} * scale;
    if (width > INT32_MAX || height > INT32_MAX)
        return std::nullopt;
    return next_raw_pbm_corner(in, static_cast<int32_t>(width), static_cast<int32_t>(height),
                               page.page_width * scale, page.page_height * scale, rows);
}
