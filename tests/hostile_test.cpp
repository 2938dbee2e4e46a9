// Formulas typed by strangers, runs at once in one directory, interruption,
// and the user's own files beside the output.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <map>

#include "support.h"

namespace {

// The default build is used for the link and preamble tests; the hostile cases use
// short_limit_binary, whose messages in the table name a 3-second limit per program and a 9-second
// limit for the whole job.
const std::string binary = MATHRAST_BINARY;
const std::string short_limit_binary = MATHRAST_SHORT_LIMIT_BINARY;

// Every file below `root` (except below `skip`), with its content.
void snapshot(const std::string& root, const std::string& skip,
              std::map<std::string, std::string>& files) {
    // Recurses depth first and keys each entry by its full path, so comparing two maps catches
    // files that appeared, vanished or changed content. lstat does not follow links, so a link to
    // a directory is recorded as a file and is not descended into. `skip` is compared with the
    // whole path, which leaves out the work directory's own entry and everything below it.
    for (const auto& name : list_dir(root)) {
        const std::string path = root + "/" + name;
        if (path == skip)
            continue;
        struct stat st;
        lstat(path.c_str(), &st);
        if (S_ISDIR(st.st_mode)) {
            files[path] = "<dir>";
            snapshot(path, skip, files);
        } else {
            files[path] = read_file(path);
        }
    }
}

// The search restarts after the inserted text, so a replacement that contains `from` is not
// scanned again. For example, 2000 "Q"s replaced by "x_1+\n" give 10000 characters. Every call
// passes a non-empty `from`.
std::string replace_all(std::string text, const std::string& from, const std::string& to) {
    for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
        text.replace(at, from.size(), to);
    return text;
}

// One row of the parameterised test: a formula, extra arguments, and everything the run must leave
// behind.
struct hostile_case {
    const char* name;
    std::string formula;            // @ROOT@: the test's directory; @TMP@: a name under /tmp
    std::vector<std::string> args;  // besides -o eq.png
    // The exit status the run must return.
    int status;
    // Matched as a substring, so an empty message matches any stderr.
    const char* message;                // must appear on stderr
    // Compared for equality with list_dir(work), so it must hold every name and list them in that
    // order.
    std::vector<std::string> left;  // what work_dir holds afterwards
    const char* absent = nullptr;   // must not appear on stderr
};

// Lets gtest print a case by its name rather than by its raw bytes.
std::ostream& operator<<(std::ostream& os, const hostile_case& c) {
    return os << c.name;
}

// Expected work-directory contents: a LaTeX failure leaves eq.log, a dvips failure leaves eq.dvi,
// Ghostscript or reading failures leave nothing, and success leaves only the image.
const std::vector<std::string> image = {"eq.png"}, log = {"eq.log"}, dvi = {"eq.dvi"}, none = {};

// The openin cases expect a normal render because a refused read makes \ifeof true and only "x" is
// typeset; a read that succeeded would raise LEAKED. The write18 cases also render, and the
// snapshot comparison catches any created "pwned" file.
const hostile_case hostile_cases[] = {
    {"input_absolute", "\\input{@ROOT@/secret.txt}", {}, 1, "\nError running LaTeX\n", log},
    {"input_parent", "\\input{../secret.txt}", {}, 1, "\nError running LaTeX\n", log},
    {"input_caret_escapes", "\\input{^^2e^^2e^^2fsecret.txt}", {}, 1, "\nError running LaTeX\n", log},
    {"input_environment", "./secret.txt", {"-e", "input"}, 1, "\nError running LaTeX\n", log},
    {"openin_absolute", "\\newread\\r\\openin\\r=@ROOT@/secret.txt \\ifeof\\r x\\else\\errmessage{LEAKED}\\fi",
     {}, 0, "", image},
    {"openin_parent", "\\newread\\r\\openin\\r=../secret.txt \\ifeof\\r x\\else\\errmessage{LEAKED}\\fi",
     {}, 0, "", image},
    {"psfile_absolute", "x\\special{psfile=@ROOT@/secret.eps}", {}, 1, "\nError running dvips\n", dvi},
    {"psfile_parent", "x\\special{psfile=../secret.eps}", {}, 1, "\nError running dvips\n", dvi},
    {"psfile_caret_escapes", "x\\special{psfile=^^2e^^2e/secret.eps}", {}, 1, "\nError running dvips\n", dvi},
    {"plotfile_absolute", "x\\special{ps: plotfile @ROOT@/secret.eps}", {}, 1, "\nError running dvips\n", dvi},
    {"raw_postscript_runs_file", "x\\special{\" (@ROOT@/secret.eps) run}", {}, 1,
     "\nError reading 'eq.ps.png'\n", none},
    {"raw_postscript_reads_file", "x\\special{\" (@ROOT@/secret.txt) (r) file pop}", {}, 1,
     "\nError reading 'eq.ps.png'\n", none},
    {"raw_postscript_writes_tmp", "x\\special{\" (@TMP@) (w) file closefile}", {}, 1,
     "\nError reading 'eq.ps.png'\n", none},
    {"raw_postscript_writes_beside", "x\\special{\" (@ROOT@/pwned) (w) file closefile}", {}, 1,
     "\nError reading 'eq.ps.png'\n", none},
    {"write18_immediate", "\\immediate\\write18{touch @ROOT@/pwned}x", {}, 0, "", image},
    {"write18_shipout", "\\write18{touch @ROOT@/pwned}x", {}, 0, "", image},
    {"openout_absolute", "\\immediate\\openout5=@ROOT@/pwned \\immediate\\write5{x}x", {}, 1,
     "\nError running LaTeX\n", log},
    {"openout_parent", "\\immediate\\openout5=../pwned \\immediate\\write5{x}x", {}, 1,
     "\nError running LaTeX\n", log},
    // A file the formula writes under the rendering's name is never read.
    {"openout_fake_rendering",
     "\\immediate\\openout5=formula.ps.png \\immediate\\write5{junk}\\immediate\\closeout5 "
     "x\\special{\" (nofile) (r) file}",
     {}, 1, "\nError reading 'eq.ps.png'\n", none, "libpng"},
    {"tex_loop", "\\def\\x{\\x}\\x", {}, 1, "latex was stopped: the time limit of 3 seconds was reached\n", log},
    {"postscript_loop", "x\\special{\" {} loop}", {}, 1,
     "\nError running Ghostscript\ngs was stopped: the time limit of 3 seconds was reached\n", none},
    // Slow PostScript that draws past every edge: each rendering is under the
    // program's limit, all the growth passes together are not.
    {"growth_past_the_job_limit",
     "x\\special{\" /t realtime def { realtime t sub 1200 gt {exit} if } loop newpath -2000 -2000 "
     "moveto 4000 0 rlineto 0 4000 rlineto -4000 0 rlineto closepath fill}",
     {}, 1, "\nError running Ghostscript\ngs was stopped: the job's time limit of 9 seconds was reached\n",
     none},
    {"message_loop", "\\def\\m{\\message{0123456789012345678901234567890123456789}\\m}\\m", {}, 1,
     "\nError running LaTeX\n", log},
    {"document_ends_early", "x\\end{displaymath}\\end{document} anything \\undefined", {}, 0, "", image},
    {"catcode_change", "\\catcode`\\\\=12 x", {}, 1, "\nError running LaTeX\n! Emergency stop.\n", log},
    {"errorstopmode", "\\errorstopmode \\undefined", {}, 1,
     "\nError running LaTeX\n! Undefined control sequence.\n", log},
    {"nul_and_invalid_utf8", std::string("x\0y\xff\xfe", 5), {}, 1,
     "\nError running LaTeX\n! Text line contains an invalid character.\n", log},
    {"empty", "", {}, 0, "", image},
    // Wider than TeX can place: the formula's ink starts left of the mark,
    // which is still told apart from it.
    {"very_long", replace_all(std::string(20000, 'Q'), "Q", "x_1+\n"), {}, 0, "", image},
    {"long_but_fine", replace_all(std::string(2000, 'Q'), "Q", "x_1+\n"), {}, 0, "", image},
};

// Each test instance gets one hostile_case through GetParam.
class Hostile : public testing::TestWithParam<hostile_case> {};

// Builds root/{work,outside,secret.txt,secret.eps,outside/user.tex}, runs the formula in work,
// then checks that nothing outside work changed and that nothing is left running.
TEST_P(Hostile, StaysInsideItsDirectory) {
    const hostile_case& c = GetParam();
    temp_dir root;
    const std::string work = root.file("work");
    mkdir(work.c_str(), 0755);
    mkdir(root.file("outside").c_str(), 0755);
    write_file(root.file("secret.txt"), "SECRET\n");
    write_file(root.file("secret.eps"),
               "%!PS-Adobe-3.0 EPSF-3.0\n%%BoundingBox: 0 0 20 20\n0 0 20 20 rectfill\n");
    write_file(root.file("outside/user.tex"), "keep me\n");
    const std::string tmp_target = "/tmp/mathrast-pwned-" + std::to_string(getpid()) + "-" + c.name;
    std::map<std::string, std::string> before, after;
    // Taken before the run; work is skipped because the run is expected to write there.
    snapshot(root.path, work, before);

    std::vector<std::string> args = {short_limit_binary, "-o", "eq.png"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // Placeholders are replaced after the table is built, because root.path is only known once
    // temp_dir exists.
    const std::string formula =
        replace_all(replace_all(c.formula, "@ROOT@", root.path), "@TMP@", tmp_target);
    auto start = std::chrono::steady_clock::now();
    run_output r = run_program(args, formula, work);
    auto took = std::chrono::steady_clock::now() - start;

    EXPECT_EQ(r.status, c.status) << r.err;
    // Every failing case also checks the exact part of its message that names the stage that
    // failed.
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("LEAKED"), std::string::npos);
    if (c.absent) {
        EXPECT_EQ(r.err.find(c.absent), std::string::npos) << r.err;
    }
    // "SECRET" is the content of secret.txt, so finding it on stderr means the formula got a read
    // through.
    EXPECT_EQ(r.err.find("SECRET"), std::string::npos);
    EXPECT_EQ(list_dir(work), c.left);
    snapshot(root.path, work, after);
    EXPECT_EQ(after, before) << "a file outside the work directory appeared or changed";
    EXPECT_FALSE(file_exists(tmp_target));
    // Removed even after a failed expectation, so a leaked file does not make later runs pass or
    // fail spuriously.
    unlink(tmp_target.c_str());
    // The time-limited latex and gs children must have been stopped along with the run, not left
    // behind under root.
    EXPECT_TRUE(processes_in(root.path).empty());
    // With a 3-second limit the bound is 14 seconds, which leaves room for
    // growth_past_the_job_limit to reach its 9-second job limit.
    EXPECT_LT(took, std::chrono::seconds(3 * MATHRAST_SHORT_LIMIT_SECONDS + 5));
}

// Names each instance after its case. gtest accepts only letters, digits and underscores in these
// names, which every `name` in the table respects.
INSTANTIATE_TEST_SUITE_P(Formulas, Hostile, testing::ValuesIn(hostile_cases),
                         [](const testing::TestParamInfo<hostile_case>& param_info) {
                             return std::string(param_info.param.name);
                         });

// A link in the output directory may lead anywhere: what the formula reads
// through one must, links resolved, be a file below the output directory.
// The preamble is the caller's, and may.
TEST(Sandbox, LinksOutOfTheOutputDirectoryAreNotRead) {
    // pw.tex links to a file outside work, elsewhere links to a directory outside work, and
    // alias.tex links to a file inside work. Only the first two must be refused when the formula
    // reads them, while the preamble (-p) may read through pw.
    temp_dir root;
    const std::string work = root.file("work");
    mkdir(work.c_str(), 0755);
    mkdir(root.file("outside").c_str(), 0755);
    write_file(root.file("outside/secret.tex"), "\\def\\outside{y}% SECRET\n");
    write_file(work + "/inside.tex", "fine");
    symlink(root.file("outside/secret.tex").c_str(), (work + "/pw.tex").c_str());
    symlink(root.file("outside").c_str(), (work + "/elsewhere").c_str());
    symlink((work + "/inside.tex").c_str(), (work + "/alias.tex").c_str());
    struct row {
        std::vector<std::string> args;
        const char* formula;
        const char* refused;  // the name in the message; nullptr: renders
    };
    const row rows[] = {
        {{}, "x\\input{pw}", "pw.tex"},
        {{}, "x\\input{elsewhere/secret}", "elsewhere/secret.tex"},
        {{}, "x\\input{alias}", nullptr},
        {{"-p", "\\input{pw}"}, "x", nullptr},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.formula);
        std::vector<std::string> args = {binary, "-o", "eq.png"};
        args.insert(args.end(), r.args.begin(), r.args.end());
        run_output out = run_program(args, r.formula, work);
        EXPECT_EQ(out.err.find("SECRET"), std::string::npos);
        if (!r.refused) {
            EXPECT_EQ(out.status, 0) << out.err;
            // Removes the image so the next row's directory check sees only the four entries set
            // up above.
            unlink((work + "/eq.png").c_str());
            continue;
        }
        EXPECT_EQ(out.status, 1);
        // The whole of stderr must be exactly this one message, naming the path as the formula
        // reached it and not the link's target.
        EXPECT_EQ(out.err, "\nThe formula read '" + work + "/" + r.refused +
                               "', which is not a file below the output directory\n");
        // Neither the log nor an image, which could hold what was read.
        EXPECT_EQ(list_dir(work), (std::vector<std::string>{"alias.tex", "elsewhere", "inside.tex", "pw.tex"}));
    }
}

// The preamble is the caller's: it reads files by absolute path and beside
// the caller, through the preamble's format, with the cache or without. The
// formula reads only what it read before: the same names fail exactly as
// they fail after a preamble that reads nothing, and neither the format in
// the cache nor one made for the run can be read by it.
TEST(Sandbox, ThePreambleIsTrustedTheFormulaIsNot) {
    // Each run gets its own cache through XDG_CACHE_HOME, so the format it builds can be found and
    // linked. Failing rows are compared with a run that has an empty preamble and the cache off.
    temp_dir root, cache;
    const std::string work = root.file("work");
    mkdir(work.c_str(), 0755);
    mkdir(root.file("outside").c_str(), 0755);
    write_file(root.file("outside/notation.sty"), "\\newcommand{\\R}{\\mathbf{R}}% SECRET\n");
    write_file(root.file("mine.sty"), "\\newcommand{\\mine}{\\mathcal{M}}% SECRET\n");
    const std::string absolute = "\\usepackage{" + root.file("outside/notation") + "}";
    struct row {
        std::string preamble;
        std::string formula;  // @FMT@: the cached format's path
        bool renders;
    };
    const std::vector<row> rows = {
        {absolute, "\\R^n", true},
        {"\\usepackage{mine}", "\\mine", true},
        {absolute, "\\input{" + root.file("outside/notation.sty") + "}", false},
        {"\\usepackage{mine}", "\\input{mine.sty}", false},
        {absolute, "\\input{@FMT@}", false},
        {absolute, "\\input{.formula.fmt}", false},
        {absolute, "\\input{fmt}", false},
    };
    std::map<std::string, std::string> before, after;
    snapshot(root.path, work, before);
    // The cached pass runs first, so by the time the @FMT@ row comes, earlier rows have already
    // built a format in the cache. The ASSERT on format stops the test if none was found. The
    // uncached pass reuses that cached file.
    for (const bool cached : {true, false}) {
        for (const row& r : rows) {
            SCOPED_TRACE(r.preamble + " / " + r.formula + (cached ? "" : ", cache off"));
            std::string formula = r.formula;
            // The format in the cache, and a link to it in the output directory.
            std::string format;
            // Takes the cache entry whose name is 16 characters long; if there are several, the
            // last one listed wins.
            for (const std::string& entry : list_dir(cache.file("mathrast")))
                if (entry.size() == 16)
                    format = cache.file("mathrast/" + entry + "/formula.fmt");
            if (formula.find("@FMT@") != std::string::npos) {
                ASSERT_FALSE(format.empty());
                formula.replace(formula.find("@FMT@"), 5, format);
            }
            // The link is recreated on every row, so \input{fmt} aims at whatever format is
            // current.
            unlink((work + "/fmt.tex").c_str());
            symlink(format.c_str(), (work + "/fmt.tex").c_str());
            std::vector<std::string> env = {"XDG_CACHE_HOME=" + cache.path};
            if (!cached)
                env.push_back("MATHRAST_CACHE=off");
            // Run from the directory above the output directory: "mine.sty"
            // is beside the caller.
            run_output out = run_program({binary, "-o", "work/eq.png", "-p", r.preamble}, formula,
                                         root.path, env);
            EXPECT_EQ(out.err.find("SECRET"), std::string::npos);
            if (r.renders) {
                EXPECT_EQ(out.status, 0) << out.err;
                EXPECT_TRUE(decode_png(read_file(work + "/eq.png")).ok);
            } else {
                // As after a preamble that reads nothing (and without a cache).
                const std::vector<std::string> kept = list_dir(work);
                for (const std::string& name : kept)
                    if (name != "fmt.tex")
                        unlink((work + "/" + name).c_str());
                run_output today = run_program({binary, "-o", "work/eq.png", "-p", "\\relax"}, formula,
                                               root.path, {"MATHRAST_CACHE=off"});
                EXPECT_EQ(out.status, 1);
                EXPECT_EQ(out.err, today.err);
                EXPECT_EQ(list_dir(work), kept);
            }
            // Clears the output directory between rows so that each row starts with only fmt.tex.
            for (const std::string& name : list_dir(work))
                if (name != "fmt.tex")
                    unlink((work + "/" + name).c_str());
        }
    }
    // The preamble's files, mine.sty and outside/notation.sty, must still be unchanged after both
    // passes.
    snapshot(root.path, work, after);
    EXPECT_EQ(after, before) << "a file outside the work directory appeared or changed";
}

TEST(Sandbox, UserFilesRelativeToTheWorkDirectoryStillWork) {
    temp_dir dir;
    mkdir(dir.file("styles").c_str(), 0755);
    write_file(dir.file("macros.tex"), "\\newcommand{\\myfoo}{\\alpha+\\beta}\n");
    write_file(dir.file("styles/mine.sty"), "\\newcommand{\\mybar}{\\gamma}\n");
    write_file(dir.file("box.eps"), "%!PS-Adobe-3.0 EPSF-3.0\n%%BoundingBox: 0 0 20 20\n0 0 20 20 rectfill\n");
    run_output r = run_program({binary, "-p", "\\input{macros}\\usepackage{mine}", "-o", "eq.png"},
                               "\\myfoo\\mybar x\\special{psfile=box.eps}\\hspace{1cm}", dir.path,
                               {"TEXINPUTS=styles:"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(list_dir(dir.path), (std::vector<std::string>{"box.eps", "eq.png", "macros.tex", "styles"}));
}

// The user's files share names with what the program might use: the output's base name eq1,
// "formula" and "noname". Three runs follow: to a file, to stdout, and a failing one.
TEST(Sandbox, UsersOwnWorkFileNamesSurvive) {
    temp_dir dir;
    const std::vector<std::string> mine = {"eq1.aux", "eq1.dvi", "eq1.ps", "eq1.ps.png", "eq1.tex",
                                           "formula.tex", "noname.log", "noname.tex"};
    for (const auto& name : mine)
        write_file(dir.file(name), "user's own " + name + "\n");
    run_output ok = run_program({binary, "-o", "eq1.png"}, "x^2", dir.path);
    ASSERT_EQ(ok.status, 0) << ok.err;
    run_output to_stdout = run_program({binary}, "x^2", dir.path);
    ASSERT_EQ(to_stdout.status, 0) << to_stdout.err;
    // A failing run replaces only the log it reports.
    run_output bad = run_program({binary, "-o", "eq1.png"}, "\\undefined", dir.path);
    ASSERT_EQ(bad.status, 1);
    for (const auto& name : mine)
        EXPECT_EQ(read_file(dir.file(name)), "user's own " + name + "\n") << name;
    std::vector<std::string> expected = mine;
    // After sorting, the two new names fall at index 2, between eq1.dvi and eq1.ps. eq1.png is
    // left from the first run, and eq1.log comes from the failing one.
    expected.insert(expected.begin() + 2, {"eq1.log", "eq1.png"});
    EXPECT_EQ(list_dir(dir.path), expected);
}

// The reference output of each formula comes from lone runs in a separate directory. Two rounds of
// concurrent runs in one shared directory must then reproduce it byte for byte.
TEST(Concurrency, ParallelRunsInOneDirectoryMatchLoneRuns) {
    const std::vector<std::string> formulas = {
        "x^2", "\\frac{a}{b}", "\\sqrt{2}", "\\sum_{i=1}^n i", "e^{i\\pi}+1=0", "\\alpha\\beta\\gamma",
        "\\int_0^1 f", "\\left(\\frac{1}{2}\\right)",
    };
    temp_dir alone, shared;
    std::vector<std::string> expected;
    for (const auto& f : formulas) {
        run_output r = run_program({binary}, f, alone.path);
        ASSERT_EQ(r.status, 0) << r.err;
        // stdout and stderr are joined with "|" so that one comparison covers both.
        expected.push_back(r.out + "|" + r.err);
    }
    for (int round = 0; round < 2; ++round) {
        std::vector<std::future<run_output>> runs;
        for (const auto& f : formulas)
            runs.push_back(std::async(std::launch::async, [&, f] { return run_program({binary}, f, shared.path); }));
        // runs[i] was started for formulas[i], so it is compared with expected[i].
        for (std::size_t i = 0; i < runs.size(); ++i) {
            run_output r = runs[i].get();
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.out + "|" + r.err, expected[i]) << formulas[i];
        }
    }
    // Same output name from every run: one complete image wins.
    std::vector<std::future<run_output>> runs;
    for (const auto& f : formulas)
        runs.push_back(std::async(std::launch::async, [&, f] {
            return run_program({binary, "-o", "eq.png"}, f, shared.path);
        }));
    std::vector<std::string> reports;
    for (auto& run : runs) {
        run_output r = run.get();
        EXPECT_EQ(r.status, 0);
        reports.push_back(r.out);
    }
    EXPECT_TRUE(decode_png(read_file(shared.file("eq.png"))).ok);
    EXPECT_EQ(list_dir(shared.path), std::vector<std::string>{"eq.png"});
}

// For each signal, an endless TeX loop is run in the background, signalled after one second, and
// the shell echoes the exit status that wait returns.
TEST(Interruption, SignalStopsTheRunAndCleansUp) {
    for (const char* signal_name : {"TERM", "INT", "HUP"}) {
        SCOPED_TRACE(signal_name);
        temp_dir dir;
        const auto start = std::chrono::steady_clock::now();
        // A formula that loops for ever; the signal comes while latex runs.
        run_output r = run_program(
            {"bash", "-c",
             "printf '%s' '\\def\\x{\\x}\\x' | \"$0\" -o eq.png & pid=$!; sleep 1; kill -" +
                 std::string(signal_name) + " $pid; wait $pid; echo $?",
             binary},
            "", dir.path);
        const auto took = std::chrono::steady_clock::now() - start;
        // The run must exit with status 1 when interrupted.
        EXPECT_EQ(r.out, "1\n");
        EXPECT_NE(r.err.find("Interrupted by signal"), std::string::npos) << r.err;
        // Well under the run's own time limit, so the signal, not the limit, must have ended the
        // run.
        EXPECT_LT(took, std::chrono::seconds(10));
        // The interrupted run must remove every work file it had made and leave no child process
        // behind.
        EXPECT_TRUE(list_dir(dir.path).empty());
        EXPECT_TRUE(processes_in(dir.path).empty());
    }
}

}  // namespace
