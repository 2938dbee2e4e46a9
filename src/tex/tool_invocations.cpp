#include "tool_invocations.h"

#include <algorithm>
#include <vector>

namespace {

// Font generation would run more programs and write outside the private
// directory.
std::vector<std::string> no_font_generation() {
    return {"MKTEXPK=0", "MKTEXTFM=0", "MKTEXMF=0"};
}

// What latex and dvips share: no font generation, our search path, and no
// output directory of the caller's.
child_spec tex_tool(const work_area& area, const std::optional<std::string>& texinputs) {
    child_spec spec;
    spec.directory = area.private_dir;
    spec.directory_fd = area.private_dir_fd;
    spec.stdout_to = output_sink::null;
    spec.env_set = no_font_generation();
    spec.env_set.push_back("TEXINPUTS=" + tex_inputs(area.absolute_work_dir, texinputs));
    spec.env_unset = {"TEXMFOUTPUT"};
    return spec;
}

}  // namespace

std::string tex_inputs(const std::string& absolute_work_dir,
                       const std::optional<std::string>& caller) {
    std::string path = ".:" + absolute_work_dir + ":";
    if (!caller)
        return path;  // the trailing empty entry brings the default path
    const std::string& value = *caller;
    std::size_t start = 0;
    for (;;) {
        std::size_t end = value.find(':', start);
        std::string entry = value.substr(start, end == std::string::npos ? end : end - start);
        std::string prefix;
        if (entry.compare(0, 2, "!!") == 0) {
            prefix = "!!";
            entry.erase(0, 2);
        }
        if (!entry.empty() && entry[0] != '/' && entry[0] != '~' && entry[0] != '$')
            entry = absolute_work_dir + "/" + entry;
        path += (start == 0 ? "" : ":") + prefix + entry;
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    return path;
}

child_spec latex_invocation(const work_area& area, const std::optional<std::string>& texinputs) {
    child_spec spec = tex_tool(area, texinputs);
    // The recorder lists what latex read, for the check that the formula
    // read nothing through a link out of the output directory.
    spec.argv = {"latex", "-recorder", work_file(".tex")};
    spec.env_set.insert(spec.env_set.end(), {"openin_any=p", "openout_any=p", "shell_escape=f"});
    return spec;
}

// A search trace cut short is not used.
const std::size_t search_trace_limit = std::size_t{64} << 20;

std::vector<std::string> format_arguments(const std::string& format_path) {
    // latex names itself after the format it is given, and its recorder
    // file, until the job's name is known, after that name: "<name><pid>.fls",
    // relative to its working directory. Named by the format's path, it
    // went beside the format in the cache, and where the cache is on another
    // file system than the private directory latex could not move it there
    // (the check of what the formula read then found nothing to check); a
    // warm latex stopped before its document left it there. Named by the
    // file's name alone, it is made in the private directory. (No search
    // path of the installation is a program's of either name.)
    const std::size_t slash = format_path.rfind('/');
    return {"-progname=" + format_path.substr(slash == std::string::npos ? 0 : slash + 1), "-fmt=" + format_path};
}

child_spec with_format(child_spec latex, const std::string& format_path) {
    const std::vector<std::string> arguments = format_arguments(format_path);
    latex.argv.insert(latex.argv.begin() + 1, arguments.begin(), arguments.end());
    return latex;
}

child_spec with_search_trace(child_spec latex) {
    latex.argv.insert(latex.argv.begin() + 1, "-kpathsea-debug=32");
    latex.capture_limit = search_trace_limit;
    return latex;
}

std::string dump_tex_inputs(const std::string& absolute_work_dir,
                            const std::optional<std::string>& caller,
                            const std::optional<std::string>& cwd) {
    std::string path = tex_inputs(absolute_work_dir, caller);
    // Last: a name there never stands in for the TeX installation's.
    if (cwd)
        path += ":" + *cwd;
    return path;
}

child_spec latex_dump_invocation(const std::string& directory, int directory_fd,
                                 const std::string& search_path) {
    child_spec spec;
    spec.directory = directory;
    spec.directory_fd = directory_fd;
    spec.argv = {"latex", "-ini", "-recorder", "-kpathsea-debug=32", "-jobname=formula", "&latex",
                 work_file(".tex")};
    spec.env_set = no_font_generation();
    spec.env_set.insert(spec.env_set.end(), {"TEXINPUTS=" + search_path, "openin_any=a",
                                             "openout_any=p", "shell_escape=f"});
    spec.env_unset = {"TEXMFOUTPUT"};
    spec.stdout_to = output_sink::null;
    spec.stderr_to = output_sink::kept_apart;
    spec.capture_limit = search_trace_limit;
    return spec;
}

child_spec dvips_invocation(const work_area& area, const std::optional<std::string>& texinputs) {
    child_spec spec = tex_tool(area, texinputs);
    spec.argv = {"dvips", "-R2", "-q", "-E", "-o", work_file(".ps"), work_file(".dvi")};
    spec.stderr_to = output_sink::null;
    return spec;
}

child_spec dvips_pages_invocation(const work_area& area,
                                  const std::optional<std::string>& texinputs,
                                  const std::string& font_map, const std::string& headers,
                                  const std::optional<std::string>& caller_headers,
                                  const std::string& output) {
    child_spec spec = dvips_invocation(area, texinputs);
    spec.argv = {"dvips", "-R2", "-q", "-E", "-i", "-S", "1"};
    if (!font_map.empty()) {
        // Secure mode opens no map by a path: the name is looked up, and
        // only in the private directory, so that no other map can stand in.
        spec.argv.insert(spec.argv.end(), {"-u", font_map});
        spec.env_set.push_back("TEXFONTMAPS=.");
    }
    // Relative to the private directory, where dvips runs; then the caller's
    // path, or (an empty entry) the default one, for any other header.
    if (!headers.empty())
        spec.env_set.push_back("TEXPSHEADERS=" + headers + ":" + caller_headers.value_or(""));
    spec.argv.insert(spec.argv.end(), {"-o", output, work_file(".dvi")});
    return spec;
}

child_spec font_map_lookup_invocation(const work_area& area,
                                      const std::optional<std::string>& texinputs) {
    child_spec spec = tex_tool(area, texinputs);
    spec.argv = {"kpsewhich", "-progname=dvips", "-format=map", "psfonts.map"};
    spec.stdout_to = output_sink::captured;
    spec.stderr_to = output_sink::null;
    return spec;
}

child_spec font_metrics_lookup_invocation(const work_area& area, const std::optional<std::string>& texinputs,
                                          const std::vector<std::string>& fonts) {
    child_spec spec = tex_tool(area, texinputs);
    spec.argv = {"kpsewhich", "-progname=dvips"};
    for (const std::string& font : fonts)
        spec.argv.insert(spec.argv.end(), {font + ".ofm", font + ".tfm"});
    spec.stdout_to = output_sink::captured;
    spec.stderr_to = output_sink::null;
    return spec;
}

namespace {

// What every Ghostscript run of ours shares: the private directory, its
// messages captured (both streams), no font generation, and the temporary
// directory that SAFER still allows made ours. Colours are converted as
// PostScript defines it, not through ICC profiles: through the default CMYK
// profile the black of a document that loads a colour package (dvips gives
// it as CMYK) comes out a dark grey, which the one-bit device halftones into
// glyphs full of holes; and making that profile's link costs a tenth of a
// second in every run.
// The page size comes from the geometry, unless each page sets its own.
// One-bit renderings: PNG, which the lone road reads with libpng, or raw.
child_spec gs_run(const work_area& area, const std::string& output,
                  const render_geometry& geometry, bool page_size = true,
                  const char* device = "pngmono") {
    child_spec spec;
    spec.argv = {"gs", "-dSAFER", "-dBATCH", "-dNOPAUSE", "-dUseFastColor", std::string("-sDEVICE=") + device,
                 "-sOutputFile=" + output, "-r" + std::to_string(geometry.render_resolution), "-q"};
    if (page_size)
        spec.argv.push_back("-g" + std::to_string(geometry.page_width) + "x" +
                            std::to_string(geometry.page_height));
    spec.directory = area.private_dir;
    spec.directory_fd = area.private_dir_fd;
    spec.env_set = no_font_generation();
    spec.env_set.insert(spec.env_set.end(),
                        {"TMPDIR=" + area.private_dir, "TEMP=" + area.private_dir});
    return spec;
}

}  // namespace

child_spec gs_invocation(const work_area& area, const render_geometry& geometry,
                         const bounding_box& box, int32_t page_height,
                         const page_margins& margins) {
    child_spec spec = gs_run(area, work_file("-%d.png"), geometry);
    // The passes' definitions go with a restore between them, which must be
    // code of its own.
    spec.argv.insert(spec.argv.end(),
                     {"-c", "/mr@job save def " + image_pass_code(box, page_height, margins), "-f",
                      work_file(".ps"), "-c", "mr@job restore", "-c",
                      mark_pass_code(box, page_height, margins), "-f", work_file(".ps")});
    return spec;
}

child_spec gs_hidpi_invocation(const work_area& area, const render_geometry& geometry,
                               const bounding_box& box, int32_t page_height,
                               const page_margins& margins, int32_t n) {
    child_spec spec = gs_run(area, work_file(".hidpi.png"), geometry);
    spec.argv.insert(spec.argv.end(), {"-c", image_pass_code(box, page_height, margins, n), "-f",
                                       work_file(".ps")});
    return spec;
}

child_spec dvips_document_invocation(const work_area& area,
                                     const std::optional<std::string>& texinputs) {
    child_spec spec = dvips_invocation(area, texinputs);
    // "-t unknown": no paper size, which would move the origin away from
    // where the files of one page each have it.
    spec.argv = {"dvips", "-R2", "-q", "-t", "unknown", "-o", work_file(".ps"),
                 work_file(".dvi")};
    return spec;
}

child_spec gs_pages_invocation(const work_area& area, int32_t r, int32_t n) {
    // Every page into one file, one after another: no file per page to make.
    child_spec spec = gs_run(area, work_file(".pbm"), {r, 0, 0}, false, "pbmraw");
    if (n <= 1) {
        spec.argv.insert(spec.argv.end(),
                         {"-f", "pages.ps", "-c", one_pass_code_per_page(), "-f", work_file(".ps")});
        return spec;
    }
    // A resolution given by -r is fixed for the process: both are set by
    // the page device instead, each followed by the default halftone for
    // that resolution, which -r sets up (coloured text is halftoned). The
    // second pass defines again all that the first defined but its
    // eop-hook, which goes (a restore cannot: the first pass leaves objects
    // of its own on the stacks).
    spec.argv.erase(std::find(spec.argv.begin(), spec.argv.end(), "-r" + std::to_string(r)));
    const std::string high = work_file("-h.pbm");
    const auto resolution = [](int32_t dpi) {
        return "<< /HWResolution [" + std::to_string(dpi) + " " + std::to_string(dpi) + "]";
    };
    spec.argv.insert(spec.argv.end(),
                     {"--permit-file-write=" + high, "-c", resolution(r) + " >> setpagedevice .setdefaultscreen",
                      "-f", "pages.ps", "-c", one_pass_code_per_page(), "-f", work_file(".ps"), "-c",
                      "clear userdict /eop-hook undef " + resolution(r * n) + " /OutputFile (" + high +
                          ") >> setpagedevice .setdefaultscreen",
                      "-f", "pages.ps", "-c", image_pass_code_per_page(n), "-f", work_file(".ps")});
    return spec;
}

child_spec gs_session_invocation(const work_area& area, int32_t r) {
    child_spec spec = gs_run(area, "r-%d.png", {r, 0, 0}, false);
    // No -dBATCH: the loop reads on. A line too long, an error in it: said,
    // and the loop goes on (the caller stops the session).
    spec.argv.erase(std::find(spec.argv.begin(), spec.argv.end(), "-dBATCH"));
    spec.argv.insert(spec.argv.end(),
                     {"--permit-file-read=job.ps", "-c",
                      "/mr@in (%stdin) (r) file def { mr@in 65535 string readline not { exit } if"
                      " cvx stopped { (@@error ) print $error /errorname get =only ( ) print"
                      " $error /command get == flush } if } loop"});
    return spec;
}

namespace {

// One line: the passes' code has line ends of its own.
std::string one_line(std::string code) {
    std::replace(code.begin(), code.end(), '\n', ' ');
    return code;
}

// Each pass in a save of its own, so that no definition, page size or
// screen phase outlives it; the default phase set first all the same.
std::string session_pass(const render_geometry& geometry, const std::string& code) {
    return "-1 0 0 .setscreenphase /mr@job save def " + page_size_code(geometry) + one_line(code) +
           " (job.ps) run mr@job restore ";
}

}  // namespace

std::string gs_session_passes(const render_geometry& geometry, const bounding_box& box,
                              int32_t page_height, const page_margins& margins,
                              const std::string& answer) {
    return session_pass(geometry, image_pass_code(box, page_height, margins)) +
           session_pass(geometry, mark_pass_code(box, page_height, margins)) + answer;
}

std::string gs_session_hidpi(const render_geometry& geometry, const bounding_box& box,
                             int32_t page_height, const page_margins& margins, int32_t n,
                             const std::string& answer) {
    return session_pass(geometry, image_pass_code(box, page_height, margins, n)) + answer;
}

std::string gs_session_answer(const std::string& nonce) {
    return "(@@" + nonce + " ) print currentpagedevice /PageCount get == flush";
}
