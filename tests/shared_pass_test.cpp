// The shared road's one Ghostscript pass, with the real latex, dvips and gs:
// each page's mark alone, then its image; a page where anything is drawn
// before the mark, or with no glyph at all, sends its image out twice.
#include <gtest/gtest.h>

#include "document.h"
#include "file_ptr.h"
#include "pbm_reader.h"
#include "shared_stages.h"
#include "support.h"
#include "work_directory.h"

namespace {

std::size_t ink_pixels(const grey_bitmap& b) {
    std::size_t n = 0;
    for (const auto& row : b.rows)
        for (uint8_t v : row)
            n += v == 0;
    return n;
}

// An output directory with a private directory in it, as a run has them.
struct run_area {
    temp_dir dir;
    fd_owner out = open_directory(dir.path);
    private_directory scratch;
    bool made = !make_private_directory(dir.path, out.fd, scratch);
    work_area area{dir.path, scratch.path, "eq", out.fd, scratch.fd.fd};
};

TEST(SharedPass, MarkAloneThenImageOrTheImageTwice) {
    run_area run;
    ASSERT_TRUE(run.made);
    const work_area& area = run.area;
    // A rule before the page's first glyph; a page with a rule and no glyph.
    const std::string preamble =
        "\\newenvironment{ruled}{\\noindent\\rule{4pt}{4pt}\\quad}{}"
        "\\newenvironment{hidden}{\\setbox0\\hbox\\bgroup}{\\egroup\\noindent\\rule{4pt}{4pt}}";
    const std::vector<document_page> pages = {
        {"displaymath", "x^2+\\frac{a}{b}"}, {"ruled", "x"}, {"hidden", "y"}, {"math", "z"}};
    job_log log;
    ASSERT_FALSE(run_shared_latex_stage(area, shared_document(preamble, pages), pages.size(), log).failed)
        << log.messages;
    result<std::vector<bounding_box>> boxes = run_pages_dvips_stage(area, pages.size(), log);
    ASSERT_TRUE(boxes) << boxes.error.message;
    job_settings settings;
    settings.resolution = 100;
    settings.oversampling_factor = 4;
    result<std::vector<render_geometry>> sizes = run_pages_raster_stage(area, *boxes, settings, log);
    ASSERT_TRUE(sizes) << sizes.error.message;
    EXPECT_EQ(log.messages, "");
    ASSERT_EQ(sizes->size(), pages.size());
    const std::vector<bool> in_doubt = {false, true, true, false};
    // Every rendering in one file, page after page.
    file_ptr in = open_stream_in(area.private_dir_fd, "formula.pbm", "rb");
    ASSERT_TRUE(in);
    // Small pages share a device: some are drawn on a larger one and cut back.
    const std::vector<page_device> devices = shared_page_devices(*sizes, 1);
    ASSERT_EQ(devices.size(), pages.size());
    EXPECT_NE(devices[1].width * devices[1].height, (*sizes)[1].page_width * (*sizes)[1].page_height);
    std::string rows;
    for (std::size_t k = 1; k <= pages.size(); ++k) {
        SCOPED_TRACE(k);
        const render_geometry& g = (*sizes)[k - 1];
        std::optional<std::string> mark_bytes = next_page_rendering(in.get(), g, devices[k - 1], 1, rows);
        std::optional<std::string> image_bytes = next_page_rendering(in.get(), g, devices[k - 1], 1, rows);
        ASSERT_TRUE(mark_bytes && image_bytes);
        std::optional<grey_bitmap> mark = decode_raw_pbm(*mark_bytes, g.page_width, g.page_height);
        std::optional<grey_bitmap> image = decode_raw_pbm(*image_bytes, g.page_width, g.page_height);
        ASSERT_TRUE(mark && image);
        EXPECT_EQ(mark->rows == image->rows, in_doubt[k - 1]);
        if (!in_doubt[k - 1]) {
            EXPECT_GT(ink_pixels(*image), 0u);
            // The mark alone (a dot: far less ink than the formula), and
            // where the image has none: there it is drawn in white.
            EXPECT_GT(ink_pixels(*mark), 0u);
            EXPECT_LT(ink_pixels(*mark), ink_pixels(*image));
            for (std::size_t y = 0; y < mark->rows.size(); ++y) {
                for (std::size_t x = 0; x < mark->rows[y].size(); ++x) {
                    if (mark->rows[y][x] == 0) {
                        ASSERT_EQ(image->rows[y][x], 255) << x << "," << y;
                    }
                }
            }
        }
    }
    // Two renderings a page, no more.
    EXPECT_EQ(std::fgetc(in.get()), EOF);
}

// The page boxes worked out from the DVI file and the fonts' metrics are
// dvips's own, on pages of the kinds that move a box: slanted, bold,
// script and symbol fonts, big operators, rules (one of no height, which
// dvips passes over without moving), colour, moves left of the origin,
// things raised and lowered, a phantom. The first pages of
// a longer file as well; a file with a page more than the jobs is not
// worked out (dvips's pass says so).
TEST(PageBoxes, WorkedOutAsDvipsGivesThem) {
    run_area run;
    ASSERT_TRUE(run.made);
    const work_area& area = run.area;
    const std::string preamble = "\\usepackage{amsmath,amssymb,bm,color}";
    const std::vector<std::string> formulas = {
        "\\int_0^\\infty e^{-x^2}\\,dx", "\\mathit{fff}\\bm{\\alpha} \\mathbf{B}\\textit{slanted}",
        "\\sum_{n=1}^{\\infty} \\frac{1}{n^2}", "\\mathbb{R}\\mathcal{A}\\mathfrak{g} \\lesssim \\nleq",
        "\\rule{8pt}{0pt}\\rule{2pt}{-3pt} a \\rule{0pt}{15pt}", "\\color{red}{x}\\textcolor{blue}{y^2}",
        "\\hspace{-40pt}x \\kern-20pt y", "\\raisebox{20pt}{y}\\lower8pt\\hbox{z}",
        "\\left(\\begin{matrix}a&b\\\\c&d\\end{matrix}\\right)", "\\phantom{x}",
        "\\sqrt[3]{\\tfrac{a}{b}}\\overbrace{x+y}^{n}", "{}^{14}_{6}\\mathrm{C}"};
    std::vector<document_page> pages;
    for (const std::string& f : formulas)
        for (const char* environment : {"displaymath", "math"})
            pages.push_back({environment, f});
    job_log log;
    ASSERT_FALSE(run_shared_latex_stage(area, shared_document(preamble, pages), pages.size(), log).failed)
        << log.messages;
    for (const std::size_t first : {pages.size(), std::size_t{5}}) {
        SCOPED_TRACE(first);
        const bool first_pages_only = first < pages.size();
        result<std::vector<bounding_box>> made = run_pages_dvips_stage(area, first, log, first_pages_only);
        ASSERT_TRUE(made) << made.error.message;
        const std::optional<std::vector<bounding_box>> worked_out =
            worked_out_page_boxes(area, first, first_pages_only);
        ASSERT_TRUE(worked_out);
        ASSERT_EQ(worked_out->size(), made->size());
        for (std::size_t i = 0; i < made->size(); ++i) {
            const bounding_box &a = (*worked_out)[i], &b = (*made)[i];
            EXPECT_EQ(std::vector<int32_t>({a.llx, a.lly, a.urx, a.ury}), std::vector<int32_t>({b.llx, b.lly, b.urx, b.ury}))
                << "page " << i + 1 << ": " << pages[i].formula;
        }
    }
    EXPECT_FALSE(worked_out_page_boxes(area, pages.size() - 1));
}

}  // namespace
