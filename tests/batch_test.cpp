// Batch mode end to end: every job's result and files equal its lone run's.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <future>
#include <map>
#include <sstream>
#include <thread>

#include "environment.h"
#include "support.h"

namespace {

using json = nlohmann::json;

const std::string binary = MATHRAST_BINARY;
const std::string short_limit_binary = MATHRAST_SHORT_LIMIT_BINARY;

struct job {
    std::string formula;
    std::string output;
    std::vector<std::string> options;
};

// Every file below `root` with its content.
std::map<std::string, std::string> files_below(const std::string& root) {
    std::map<std::string, std::string> files;
    for (const auto& name : list_dir(root)) {
        const std::string path = root + "/" + name;
        struct stat st;
        lstat(path.c_str(), &st);
        if (S_ISDIR(st.st_mode)) {
            files[name + "/"] = "";
            for (const auto& [below, content] : files_below(path))
                files[name + "/" + below] = content;
        } else {
            files[name] = read_file(path);
        }
    }
    return files;
}

std::string job_lines(const std::vector<job>& jobs) {
    std::string lines;
    for (std::size_t i = 0; i < jobs.size(); ++i)
        lines += json{{"formula", jobs[i].formula}, {"output", jobs[i].output},
                      {"options", jobs[i].options}, {"id", i}}
                     .dump() +
                 "\n";
    return lines;
}

std::vector<json> results_of(const std::string& out) {
    std::vector<json> results;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);)
        results.push_back(json::parse(line));
    return results;
}

// A batch started with its standard input and output on pipes.
struct piped_child {
    pid_t pid = -1;
    int to = -1, from = -1;
};

piped_child start_piped(const std::vector<std::string>& argv, const std::string& dir,
                        const std::vector<std::string>& env, const std::string& err_file = "") {
    piped_child c;
    int to_child[2], from_child[2];
    if (pipe(to_child) != 0 || pipe(from_child) != 0)
        return c;
    std::vector<std::string> env_words = merged_environment(env, {});
    std::vector<char*> envp, args;
    for (auto& e : env_words)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> argv_copy = argv;
    for (auto& a : argv_copy)
        args.push_back(a.data());
    args.push_back(nullptr);
    c.pid = fork();
    if (c.pid == 0) {
        signal(SIGPIPE, SIG_DFL);
        dup2(to_child[0], 0);
        dup2(from_child[1], 1);
        if (!err_file.empty()) {
            const int err = open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            if (err < 0 || dup2(err, 2) < 0)
                _exit(126);
        }
        close(to_child[1]);
        close(from_child[0]);
        if (chdir(dir.c_str()) != 0)
            _exit(126);
        execvpe(args[0], args.data(), envp.data());
        _exit(127);
    }
    close(to_child[0]);
    close(from_child[1]);
    c.to = to_child[1];
    c.from = from_child[0];
    return c;
}

// Closes the input, reads the rest of the output and waits for the batch.
void finish_piped(piped_child& c, run_output& r) {
    close(c.to);
    char buffer[4096];
    for (ssize_t n; (n = read(c.from, buffer, sizeof buffer)) > 0;)
        r.out.append(buffer, static_cast<std::size_t>(n));
    close(c.from);
    int status = 0;
    waitpid(c.pid, &status, 0);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Runs a batch as a co-process: each job line written once the result of
// the one before has come back, the input kept open until the last result.
run_output run_coprocess(const std::vector<std::string>& argv, const std::string& lines,
                         const std::string& dir, const std::vector<std::string>& env = {}) {
    run_output r;
    piped_child c = start_piped(argv, dir, env);
    if (c.pid < 0)
        return r;
    std::istringstream in(lines);
    for (std::string line; std::getline(in, line);) {
        line += "\n";
        if (write(c.to, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
            break;
        char ch;
        while (read(c.from, &ch, 1) == 1) {
            r.out += ch;
            if (ch == '\n')
                break;
        }
    }
    finish_piped(c, r);
    return r;
}

// Runs a batch whose input comes `piece` bytes at a time, a short pause
// after each, as a writer that is slow or writes through a small buffer;
// its standard error goes to `err_file`.
run_output run_written_in_pieces(const std::vector<std::string>& argv, const std::string& text,
                                 std::size_t piece, const std::string& dir, const std::string& err_file) {
    run_output r;
    piped_child c = start_piped(argv, dir, {}, err_file);
    if (c.pid < 0)
        return r;
    for (std::size_t at = 0; at < text.size(); at += piece) {
        const std::string part = text.substr(at, piece);
        if (write(c.to, part.data(), part.size()) != static_cast<ssize_t>(part.size()))
            break;
        usleep(5000);
    }
    finish_piped(c, r);
    return r;
}

// Runs the jobs as one batch in one directory (all written at once, or as a
// co-process) and as lone runs, one after another, in another, each
// prepared by `setup`; every result, image and file left behind must be the
// same.
void expect_batch_equals_lone_runs(const std::vector<job>& jobs, const std::string& program,
                                   const std::vector<std::string>& batch_options = {},
                                   void (*setup)(const std::string&) = nullptr,
                                   const std::vector<std::string>& env = {},
                                   bool coprocess = false,
                                   const std::vector<std::string>& batch_only_env = {}) {
    temp_dir batch_dir, lone_dir;
    if (setup) {
        setup(batch_dir.path);
        setup(lone_dir.path);
    }
    std::vector<std::string> argv = {program, "-B"};
    argv.insert(argv.end(), batch_options.begin(), batch_options.end());
    std::vector<std::string> batch_env = env;
    batch_env.insert(batch_env.end(), batch_only_env.begin(), batch_only_env.end());
    run_output batch = coprocess ? run_coprocess(argv, job_lines(jobs), batch_dir.path, batch_env)
                                 : run_program(argv, job_lines(jobs), batch_dir.path, batch_env);
    std::vector<json> results = results_of(batch.out);
    ASSERT_EQ(results.size(), jobs.size()) << batch.out << batch.err;
    bool all_ok = true;
    for (std::size_t i = 0; i < jobs.size(); ++i) {
        SCOPED_TRACE(jobs[i].formula + " " + testing::PrintToString(jobs[i].options));
        std::vector<std::string> lone_argv = {program};
        lone_argv.insert(lone_argv.end(), batch_options.begin(), batch_options.end());
        lone_argv.insert(lone_argv.end(), jobs[i].options.begin(), jobs[i].options.end());
        lone_argv.insert(lone_argv.end(), {"-o", jobs[i].output});
        run_output lone = run_program(lone_argv, jobs[i].formula, lone_dir.path, env);
        const json& r = results[i];
        EXPECT_EQ(r["line"], i + 1);
        EXPECT_EQ(r["id"], i);
        EXPECT_EQ(r["output"], jobs[i].output);
        EXPECT_EQ(r["status"], lone.status);
        if (lone.status == 0) {
            EXPECT_EQ(r.value("report", ""), lone.out);
            EXPECT_EQ(r.value("warnings", ""), lone.err);  // what it said before the report
        } else {
            EXPECT_EQ(r.value("error", ""), lone.err);
        }
        all_ok = all_ok && lone.status == 0;
    }
    EXPECT_EQ(batch.status, all_ok ? 0 : 1);
    const auto batch_files = files_below(batch_dir.path), lone_files = files_below(lone_dir.path);
    std::vector<std::string> batch_names, lone_names, differing;
    for (const auto& [name, content] : batch_files) {
        batch_names.push_back(name);
        auto other = lone_files.find(name);
        // A log's first line has the time of its run.
        const auto body = [](const std::string& text) { return text.substr(text.find('\n') + 1); };
        const bool log = name.size() > 4 && name.substr(name.size() - 4) == ".log";
        if (other != lone_files.end() &&
            (log ? body(other->second) != body(content) : other->second != content))
            differing.push_back(name);
    }
    for (const auto& entry : lone_files)
        lone_names.push_back(entry.first);
    EXPECT_EQ(batch_names, lone_names);
    EXPECT_EQ(differing, std::vector<std::string>{});
}

const std::vector<job> ordinary = {
    {"x^2+y^2=z^2", "eq1.png", {}},
    {"\\frac{a}{b}\\sqrt{\\alpha_i}", "eq2.png", {}},
    {"\\int_0^\\infty e^{-x^2}\\,dx", "sub/eq3.png", {}},
    {"\\sum_{n=1}^N n", "eq4.png", {"-s", "1"}},
    {"g", "eq5.png", {"-r", "72", "-s", "5"}},
    {"\\left(\\frac{1}{2}\\right)", "eq6.gif", {"-f", "gif", "-b", "FFFFFF"}},
    {"e^{i\\pi}+1=0", "eq7.png", {"-t", "-c", "1F4E79"}},
    {"\\binom{n}{k}", "eq8.png", {"-p", "\\usepackage{amsmath}"}},
    {"a &= b \\\\ c &= d", "eq9.png", {"-p", "\\usepackage{amsmath}", "-e", "align*"}},
    {"E = mc^2", "eq10.png", {"-e", "equation"}},
    {"F = ma", "eq11.png", {"-e", "equation"}},
    {"x_1", "eq12.png", {"-x", "2"}},
    {"\\thepage", "eq13.png", {}},
    {"x", "eq14.png", {"-e", "math"}},
    {"\\color{red}x+\\textcolor{blue}{y}", "eq15.png", {"-p", "\\usepackage{color}"}},
    {"a \\over b", "eq16.png", {}},
    {"\\mathbb{R}\\subseteq\\mathfrak{g}\\leq\\square+\\boldsymbol{\\alpha}+\\Box\\,\\mathit{ab}\\,\\text{ok}", "eq17.png",
     {"-p", "\\usepackage{amsmath,amssymb,bm,latexsym}"}},
};

void make_sub(const std::string& dir) {
    mkdir((dir + "/sub").c_str(), 0755);
}

TEST(Batch, EveryJobAsItsLoneRun) {
    expect_batch_equals_lone_runs(ordinary, binary, {}, make_sub);
}

TEST(Batch, BatchOptionsAreEveryJobsDefaults) {
    expect_batch_equals_lone_runs({{"x^2", "a.png", {}}, {"y^2", "b.png", {"-s", "2"}},
                                   {"z", "c.png", {"-r", "100"}}},
                                  binary, {"-r", "150", "-c", "FF0000"});
}

TEST(Batch, FailuresAsTheirLoneRuns) {
    expect_batch_equals_lone_runs(
        {
            {"x", "ok1.png", {}},
            {"\\frac{1}{\\undefinedthing x}", "bad.png", {}},  // the kept log too
            {"y", "ok2.png", {}},
            {"\\frac{a", "bad2.png", {}},
            {"x", "nowhere/eq.png", {}},
            {"x", "sub/", {}},
            {"x", "eq.png", {"-s", "0"}},
            {"z", "ok3.png", {}},
            {"x", "same.png", {}},  // two jobs, one output: the later one wins
            {"y^2", "same.png", {}},
            {"\\undefined", "same.gif", {}},
            // usage errors: the same bytes, help text and all
            {"x", "usage.png", {"-Q"}},
            {"x", "word.png", {"-t", "foo"}},
            {"x", "r0.png", {"-r", "0"}},
        },
        binary, {}, make_sub);
}

// Formulas that would change or break other jobs' pages in a naive shared
// run, among innocent ones.
TEST(Batch, HostileFormulasChangeNoOtherJob) {
    const std::vector<std::string> hostile = {
        "\\gdef\\x{HIJACKED}x",
        "\\global\\def\\alpha{Z}\\alpha",
        "\\catcode`\\x=13 \\gdef x{Q}a",
        "\\fontdimen2\\textfont2=5pt x",
        "\\global\\everydisplay{\\quad}x",
        "\\setcounter{equation}{41}x",
        "x\\end{displaymath}\\end{document}",
        "x\\end{displaymath}\\newpage\\begin{displaymath}y",
        "x\\clearpage",
        "\\shipout\\hbox{junk}x",
        "\\frac{a",
        "x}\\gdef\\y{z}{",
        "x % swallows the end",
        "\\batchmode x",
        "x\\special{! /show {pop} def}",
        "x\\special{landscape}",
        "x\\special{papersize=100pt,100pt}",
        "x\\special{color push rgb 1 0 0}",
        "x\\special{\" 0.5 setgray}",
        "\\immediate\\openout5=shared.tex \\immediate\\write5{\\gdef\\x{bad}}x",
        "\\thepage\\the\\inputlineno\\jobname",
        "\\def\\x{\\x}\\x",
    };
    std::vector<job> jobs;
    int n = 0;
    for (const auto& formula : hostile) {
        jobs.push_back({"x+y", "innocent" + std::to_string(n++) + ".png", {"-e", "equation"}});
        jobs.push_back({formula, "hostile" + std::to_string(n++) + ".png", {}});
    }
    jobs.push_back({"\\alpha x", "last.png", {}});
    expect_batch_equals_lone_runs(jobs, short_limit_binary);
}

// Ghostscript as it is, then every PNG rendering it wrote given an ancillary
// chunk with a bad checksum, which libpng reads with a warning. The shared
// road's raw renderings, which no library reads, get a byte too many. A
// session kept running for many jobs (no -dBATCH) has its renderings
// spoilt before each answer goes back.
const char warning_gs[] = R"(#!/usr/bin/env python3
import glob, os, struct, subprocess, sys
real = [os.environ["MATHRAST_REAL_GS"]] + sys.argv[1:]
def spoil():
    for name in glob.glob("*.png"):
        data = open(name, "rb").read()
        chunk = struct.pack(">I", 4) + b"tEXtab\0c" + b"\0\0\0\0"
        open(name, "wb").write(data[:33] + chunk + data[33:])
    for name in glob.glob("*.pbm"):
        open(name, "ab").write(b"\0")
if "-dBATCH" in real:
    status = subprocess.call(real)
    if status == 0:
        spoil()
    sys.exit(status)
gs = subprocess.Popen(real, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
while True:
    line = sys.stdin.buffer.readline()
    if not line:
        break
    gs.stdin.write(line)
    gs.stdin.flush()
    answer = gs.stdout.readline()
    spoil()
    sys.stdout.buffer.write(answer)
    sys.stdout.buffer.flush()
gs.stdin.close()
sys.exit(gs.wait())
)";

// libpng's warnings reach a batch job's result as they reach its lone run's
// standard error. A shared run's renderings that cannot be read put their
// jobs in doubt, and those go alone, where libpng warns as it does for their
// lone runs.
TEST(Batch, WarningsAsTheirLoneRuns) {
    temp_dir tools;
    write_file(tools.file("gs"), warning_gs);
    chmod(tools.file("gs").c_str(), 0755);
    const std::string real_gs = run_program({"sh", "-c", "command -v gs"}, "", "/").out;
    ASSERT_FALSE(real_gs.empty());
    const std::vector<std::string> env = {
        "PATH=" + tools.path + ":" + std::getenv("PATH"),
        "MATHRAST_REAL_GS=" + real_gs.substr(0, real_gs.size() - 1)};
    temp_dir probe;
    run_output lone = run_program({binary, "-o", "eq.png"}, "x^2", probe.path, env);
    ASSERT_EQ(lone.status, 0) << lone.err;
    EXPECT_EQ(lone.err, "libpng warning: tEXt: CRC error\nlibpng warning: tEXt: CRC error\n");
    const std::vector<job> jobs = {{"x^2", "a.png", {}}, {"y_1", "b.png", {}}, {"z", "c.png", {"-x", "2"}},
                                   {"\\frac{1}{", "d.png", {}}};
    expect_batch_equals_lone_runs(jobs, binary, {}, nullptr, env);
    run_output r = run_program({binary, "-B", "-v"}, job_lines(jobs), probe.path, env);
    EXPECT_NE(r.err.find(", 0 on the shared road\n"), std::string::npos) << r.err;
}

// Ghostscript as it is, then each page of a shared run given its image as
// its mark too, as when something was drawn before the mark.
const char same_renderings_gs[] = R"(#!/bin/sh
"$MATHRAST_REAL_GS" "$@" || exit $?
exec python3 -c '
import os, re
if os.path.exists("formula.pbm"):
    data = open("formula.pbm", "rb").read()
    pages = []
    while data:
        w, h, at = (lambda m: (int(m.group(1)), int(m.group(2)), m.end()))(
            re.match(rb"P4\s+(\d+)\s+(\d+)\s", data))
        pages.append(data[:at + (w + 7) // 8 * h])
        data = data[len(pages[-1]):]
    open("formula.pbm", "wb").write(b"".join(pages[k + 1] for k in range(0, len(pages), 2) for _ in (0, 1)))
'
)";

// A shared page whose mark and image came out the same is in doubt: its
// job goes alone.
TEST(Batch, PagesWithTheImageForTheMarkGoAlone) {
    temp_dir tools;
    write_file(tools.file("gs"), same_renderings_gs);
    chmod(tools.file("gs").c_str(), 0755);
    const std::string real_gs = run_program({"sh", "-c", "command -v gs"}, "", "/").out;
    const std::vector<std::string> env = {
        "PATH=" + tools.path + ":" + std::getenv("PATH"),
        "MATHRAST_REAL_GS=" + real_gs.substr(0, real_gs.size() - 1)};
    const std::vector<job> jobs = {{"x^2", "a.png", {}}, {"y_1", "b.png", {}}, {"\\sum_i z_i", "c.png", {}}};
    expect_batch_equals_lone_runs(jobs, binary, {}, nullptr, env);
    temp_dir dir;
    run_output r = run_program({binary, "-B", "-v"}, job_lines(jobs), dir.path, env);
    EXPECT_NE(r.err.find("3 jobs done, 0 failed, "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(", 0 on the shared road\n"), std::string::npos) << r.err;
}

// TeX reads tokens, not characters: each formula spells a command another
// way, followed by a job whose image that command would change in a shared
// run.
TEST(Batch, CharactersSpelledOtherwiseChangeNoOtherJob) {
    const std::pair<const char*, const char*> cases[] = {
        {"^^5cgdef^^5cdelta{D}x", "\\delta"},
        {"^^5c^^67def^^5calpha{A}x", "\\alpha"},
        {"x^^5cgdef^^5cbeta{B}", "\\beta"},
        {"^^\\gdef^^\\gamma{G}x", "\\gamma"},
    };
    std::vector<job> jobs;
    int n = 0;
    for (const auto& [hostile, victim] : cases) {
        jobs.push_back({hostile, "hostile" + std::to_string(n++) + ".png", {}});
        jobs.push_back({victim, "victim" + std::to_string(n++) + ".png", {}});
    }
    expect_batch_equals_lone_runs(jobs, binary);
}

// A slow formula costs its own time once: the shared run that it stops
// sets it aside for a run alone and shares a run again for the others.
TEST(Batch, ASlowJobGoesAloneAndTheOthersStillShare) {
    std::vector<job> jobs;
    for (int i = 0; i < 40; ++i) {
        jobs.push_back({"x_{" + std::to_string(i) + "}+y", "eq" + std::to_string(i) + ".png", {}});
        if (i == 25)
            jobs.push_back({"\\sqrt[3]{\\sqrt[3]{\\sqrt[3]{\\sqrt[3]{\\sqrt[3]{\\sqrt[3]{\\sqrt[3]{"
                            "\\sqrt[3]{\\sqrt[3]{\\sqrt[3]{\\sqrt[3]{\\sqrt[3]{x}}}}}}}}}}}}",
                            "slow.png", {}});
    }
    expect_batch_equals_lone_runs(jobs, short_limit_binary);
    temp_dir dir;
    run_output r = run_program({short_limit_binary, "-B", "-v"}, job_lines(jobs), dir.path);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("41 jobs done, 1 failed, "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(", 40 on the shared road\n"), std::string::npos) << r.err;
}

// The tool chain's programs, each behind a script that logs how it was run
// (its arguments, and what of its working directory matters) to a file,
// then runs the real program: which road each job took, seen from outside.
struct tool_recorder {
    temp_dir tools;
    std::vector<std::string> env;
    tool_recorder() {
        for (const char* program : {"latex", "dvips", "gs"}) {
            const std::string real =
                run_program({"sh", "-c", std::string("command -v ") + program}, "", "/").out;
            // One write per line: programs run at once append to one log.
            const std::string script =
                "#!/bin/sh\n"
                "line=$({ printf '%s' '" + std::string(program) + "'; for a in \"$@\"; do printf ' %s' \"$a\"; done\n"
                "  printf ' | TEXPSHEADERS=%s' \"${TEXPSHEADERS-(unset)}\"\n"
                "  if [ -d headers ]; then printf ' | headers'; for f in headers/*; do\n"
                "    [ -s \"$f\" ] && printf ' (not empty)'; printf ' %s' \"${f#headers/}\"; done; fi; })\n"
                "[ -n \"$MATHRAST_TOOL_LOG\" ] && printf '%s\\n' \"$line\" >> \"$MATHRAST_TOOL_LOG\"\n"
                "exec '" + real.substr(0, real.size() - 1) + "' \"$@\"\n";
            write_file(tools.file(program), script);
            chmod(tools.file(program).c_str(), 0755);
        }
        env = {"PATH=" + tools.path + ":" + std::getenv("PATH")};
        logging = {"MATHRAST_TOOL_LOG=" + tools.file("log")};
        with_log = env;
        with_log.insert(with_log.end(), logging.begin(), logging.end());
    }
    std::vector<std::string> logging;   // add to env for the runs to log
    std::vector<std::string> with_log;  // env and logging
    // The logged runs whose line starts with `program`.
    std::vector<std::string> runs_of(const std::string& program) const {
        std::vector<std::string> runs;
        std::istringstream lines(file_exists(tools.file("log")) ? read_file(tools.file("log")) : "");
        for (std::string line; std::getline(lines, line);)
            if (line.compare(0, program.size() + 1, program + " ") == 0)
                runs.push_back(line);
        return runs;
    }
};

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

std::size_t count_with(const std::vector<std::string>& runs, const std::string& part, bool with = true) {
    std::size_t n = 0;
    for (const std::string& run : runs)
        n += contains(run, part) == with;
    return n;
}

// The shared road takes its fast paths: one latex, one dvips and one
// Ghostscript run per group, and a dvips box pass until the boxes worked out
// from the DVI file have agreed with it; the box pass takes every font as
// resident and finds empty headers first; Ghostscript renders each page once,
// raw. A road that quietly falls back to a slower way fails here.
TEST(Batch, SharedRoadTakesItsFastPaths) {
    tool_recorder recorder;
    const std::vector<job> jobs = {{"x^2", "a.png", {}},
                                   {"\\mathbb{R}^n", "b.png", {"-p", "\\usepackage{amssymb}"}},
                                   {"\\frac{1}{2}", "c.png", {}},
                                   {"z", "d.png", {"-p", "\\usepackage{amssymb}"}}};
    temp_dir dir, cache;
    // A first batch makes the preambles' formats and learns their words'
    // meanings; the one watched is the next, as a site's rebuild runs.
    std::vector<std::string> env = recorder.env;
    env.push_back("XDG_CACHE_HOME=" + cache.path);
    ASSERT_EQ(run_program({binary, "-B"}, job_lines(jobs), dir.path, env).status, 0);
    env.insert(env.end(), recorder.logging.begin(), recorder.logging.end());
    run_output r = run_program({binary, "-B", "-v"}, job_lines(jobs), dir.path, env);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("4 jobs done, 0 failed, "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(", 4 on the shared road\n"), std::string::npos) << r.err;
    // One run per preamble: no dump, no probe.
    EXPECT_EQ(recorder.runs_of("latex").size(), 2u);
    std::vector<std::string> box_passes;
    for (const std::string& run : recorder.runs_of("dvips"))
        if (contains(run, " -i -S 1 "))
            box_passes.push_back(run);
    // The boxes are dvips's until the process has seen its own agree with
    // them: the first group's; the second group's too where both ran at once.
    ASSERT_GE(box_passes.size(), 1u);
    ASSERT_LE(box_passes.size(), 2u);
    EXPECT_EQ(recorder.runs_of("dvips").size(), 2u + box_passes.size());
    for (const std::string& run : box_passes) {
        EXPECT_TRUE(contains(run, " -u resident.map ")) << run;
        EXPECT_TRUE(contains(run, " | TEXPSHEADERS=headers: | headers color.pro l3backend-dvips.pro "
                                  "special.pro tex.pro texps.pro"))
            << run;
    }
    const std::vector<std::string> gs_runs = recorder.runs_of("gs");
    ASSERT_EQ(gs_runs.size(), 2u);
    for (const std::string& run : gs_runs) {
        EXPECT_TRUE(contains(run, " -sDEVICE=pbmraw -sOutputFile=formula.pbm ")) << run;
        EXPECT_EQ(run.find("mr@job"), std::string::npos) << run;  // one pass, nothing to undo
    }
    expect_batch_equals_lone_runs(jobs, binary);
}

// A job whose formula uses a word undefined where it runs, or opens display
// maths inside its maths, will fail: it runs cold, and no latex is kept warm
// for it (a warm one would give way at the error and be started again for
// nothing); its result is its lone run's.
TEST(Batch, JobsThatWillFailRunCold) {
    tool_recorder recorder;
    std::vector<job> jobs = {{"x^2", "a.png", {}}, {"y_1", "b.png", {}}};
    for (const char* f : {"\\nosuchmacro{x}", "\\alsoundefined", "\\boldsymbol{x}", "\\text{a}", "\\iint f",
                          "\\begin{bmatrix}1\\end{bmatrix}", "x\\[y\\]", "\\begin{equation}z\\end{equation}",
                          "a & b"})
        jobs.push_back({f, "f" + std::to_string(jobs.size()) + ".png", {}});
    expect_batch_equals_lone_runs(jobs, binary, {}, nullptr, recorder.env, false, recorder.logging);
    std::vector<std::string> latex;
    for (const std::string& run : recorder.runs_of("latex"))
        if (!contains(run, " -ini "))
            latex.push_back(run);
    EXPECT_EQ(count_with(latex, "-no-parse-first-line"), 0u);
    // One cold run each, without the preamble's format first (whose failure
    // would be run again without it): the format serves only the probe and
    // the shared run of the two others.
    EXPECT_EQ(count_with(latex, "-fmt=", false), 9u);
    EXPECT_LT(count_with(latex, "-fmt="), 9u);
}

// Formulas that pass the screen and fail only where they run err in the
// shared run. Where every error is one that TeX recovers from by dropping
// what it read (\middle without \left), every other page of that run is
// finished from it (dvips takes all its pages) and no run is shared again;
// where an error's recovery may have changed what follows (an ambiguous
// fraction), the jobs before the first failing one are finished from its
// pages (dvips takes the DVI file's first pages only) and the jobs after it
// share a run again. Every job equals its lone run.
TEST(Batch, AFailureInTheSharedRunKeepsThePagesItCannotHaveChanged) {
    const std::vector<std::string> given = {"-p", "\\newcommand{\\given}{\\,\\middle|\\,}"};
    struct failure_case {
        std::string formula;      // the fourth of seven jobs; the sixth fails with \middle
        std::string first_pages;  // the dvips runs on the failed run's first pages
        std::size_t shared_passes;  // shared runs' Ghostscript passes
    };
    const std::vector<failure_case> cases = {
        {"p(a \\given b)", " -l =7 ", 1},
        {"a \\over b \\over c", " -l =3 ", 2},
    };
    for (const failure_case& c : cases) {
        SCOPED_TRACE(c.formula);
        tool_recorder recorder;
        std::vector<job> jobs;
        for (const std::string& f : {std::string("x^2"), std::string("\\frac{a}{b}"), std::string("y_1"), c.formula,
                                     std::string("\\sqrt{z}"), std::string("p(c \\given d)"), std::string("w")})
            jobs.push_back({f, "j" + std::to_string(jobs.size()) + ".png", given});
        expect_batch_equals_lone_runs(jobs, binary, {}, nullptr, recorder.env, false, recorder.logging);
        const std::vector<std::string> dvips = recorder.runs_of("dvips");
        EXPECT_EQ(count_with(dvips, c.first_pages), 2u);  // their boxes, then the one file
        // The first run's boxes agreed with those worked out: dvips makes no
        // other run's.
        EXPECT_EQ(count_with(dvips, " -i "), 1u);
        EXPECT_EQ(count_with(recorder.runs_of("gs"), "-sDEVICE=pbmraw"), c.shared_passes);
    }
}

// A dvips configured to move the page (an offset, here from the caller's
// DVIPSRC) gives boxes other than those worked out from the DVI file: the
// process sees them differ in its first shared run (the pages before an
// ambiguous fraction's error) and asks dvips for the next run's boxes too.
// Every job equals its lone run, which that dvips makes. (An offset moves
// the page's marks with its box, so the images would be the same either
// way: the second run's box pass is what shows the difference was seen.)
TEST(Batch, BoxesOfADvipsConfiguredOtherwiseComeFromDvips) {
    tool_recorder recorder;
    temp_dir config;
    write_file(config.file("dvipsrc"), "O 10bp,5bp\n");
    std::vector<std::string> env = recorder.env;
    env.push_back("DVIPSRC=" + config.file("dvipsrc"));
    std::vector<job> jobs;
    for (const char* f : {"x^2", "\\frac{a}{b}", "y_1", "a \\over b \\over c", "\\sqrt{z}", "w_{ij}"})
        jobs.push_back({f, "j" + std::to_string(jobs.size()) + ".png", {}});
    expect_batch_equals_lone_runs(jobs, binary, {}, nullptr, env, false, recorder.logging);
    EXPECT_EQ(count_with(recorder.runs_of("gs"), "-sDEVICE=pbmraw"), 2u);  // two shared runs
    EXPECT_EQ(count_with(recorder.runs_of("dvips"), " -i "), 2u);         // each one's boxes by dvips
}

// A failure whose preamble needed the caller's trust (a package by absolute
// path) is run with the preamble's format, as its lone run: without it the
// package could not be read, and the error would be another.
TEST(Batch, AFailureWithATrustedPreambleAsItsLoneRun) {
    temp_dir outside;
    write_file(outside.file("trusted.sty"), "\\newcommand{\\R}{\\mathbb{R}}\\RequirePackage{amssymb}\n");
    const std::string preamble = "\\usepackage{" + outside.file("trusted") + "}";
    std::vector<job> jobs;
    for (const char* f : {"\\R^n", "\\R+\\undefinedhere", "\\R_1", "\\frac{\\R}{"})
        jobs.push_back({f, "t" + std::to_string(jobs.size()) + ".png", {"-p", preamble}});
    expect_batch_equals_lone_runs(jobs, binary);
}

// A co-process's jobs take the tools kept warm: after the first job with a
// preamble, latex is started ahead of each job and reads its document from
// a pipe, and one Ghostscript session per resolution renders every job
// whose PostScript is all dvips's own; a failing formula is run cold again, and one with
// PostScript of its own is rendered cold. Every result is its lone run's.
TEST(Batch, CoProcessJobsTakeWarmTools) {
    tool_recorder recorder;
    const std::vector<job> jobs = {
        {"x^2", "a.png", {}},
        {"\\frac{a}{b}", "b.png", {"-x", "2"}},
        {"\\textcolor{red}{y}+\\color{blue}z", "c.png", {"-p", "\\usepackage{color}"}},
        {"\\int_0^1 f\\,dx", "d.png", {"-t"}},
        {"\\frac{1}{", "e.png", {}},
        {"x\\special{ps: 0 setgray}", "f.png", {}},
        {"e^{i\\pi}", "g.png", {"-e", "math", "-f", "gif"}},
        {"\\sqrt{x}", "h.png", {"-x", "2"}},
        {"\\frac{a}{", "i.png", {"-x", "2"}},
        {"\\nosuchmacro{x}", "j.png", {}},
        {"x+1", "k.png", {}},
    };
    expect_batch_equals_lone_runs(jobs, binary, {}, nullptr, recorder.env, true, recorder.logging);
    std::vector<std::string> latex;  // the jobs' runs, not the preamble formats' dumps
    for (const std::string& run : recorder.runs_of("latex"))
        if (!contains(run, " -ini "))
            latex.push_back(run);
    const std::vector<std::string> gs = recorder.runs_of("gs");
    // Cold: the first job's and the first with another preamble (spares
    // load a preamble's format once a job has used it), and each of the
    // three failing jobs' again, with the format and then, for its log,
    // without it.
    EXPECT_EQ(count_with(latex, "-no-parse-first-line", false), 8u);
    EXPECT_EQ(count_with(latex, "-fmt=", false), 3u);
    // Warm, with the preamble's cached format as a cold run loads it: the
    // nine others (back to the first preamble too), and spares started for
    // the next jobs.
    EXPECT_GE(count_with(latex, "-recorder -no-parse-first-line -progname=formula.fmt -fmt="), 9u);
    // Sessions: one at 400 dpi, one at 800 (for -x 2); cold, the job with
    // PostScript of its own.
    EXPECT_EQ(count_with(gs, "-dBATCH", false), 2u);
    EXPECT_EQ(count_with(gs, "-dBATCH -dNOPAUSE -dUseFastColor -sDEVICE=pngmono -sOutputFile=formula-%d.png"), 1u);
    for (const std::string& run : gs)
        if (!contains(run, "-dBATCH")) {
            EXPECT_TRUE(contains(run, "-dSAFER -dNOPAUSE -dUseFastColor -sDEVICE=pngmono -sOutputFile=r-%d.png ")) << run;
            EXPECT_TRUE(contains(run, " --permit-file-read=job.ps -c ")) << run;
        }
}

// Where the per-user cache is on another file system than the output
// directory (here in /dev/shm), latex still leaves its recorder's file in
// the private directory, where the check of what the formula read finds
// it: a formula that reads through a link out of the output directory is
// refused, in lone runs and in a co-process's warm latex alike; and no
// latex, not even a spare stopped before its document, leaves a file
// beside the formats.
std::string link_target;  // what the setup's link leads to

void link_out(const std::string& dir) {
    symlink(link_target.c_str(), (dir + "/pw.tex").c_str());
}

TEST(Batch, ACacheOnAnotherFileSystemKeepsTheReadsChecked) {
    struct stat shm_stat, tmp_stat;
    temp_dir outside;
    if (stat("/dev/shm", &shm_stat) != 0 || stat(outside.path.c_str(), &tmp_stat) != 0 ||
        shm_stat.st_dev == tmp_stat.st_dev)
        GTEST_SKIP() << "no /dev/shm on a file system of its own";
    char cache_template[] = "/dev/shm/mathrast-test-XXXXXX";
    ASSERT_NE(mkdtemp(cache_template), nullptr);
    const std::string cache = cache_template;
    struct removed_at_end {
        std::string path;
        ~removed_at_end() { run_program({"rm", "-rf", path}, "", "/"); }
    } cache_removed{cache};
    write_file(outside.file("secret.tex"), "SECRET");
    link_target = outside.file("secret.tex");
    const std::vector<std::string> env = {"XDG_CACHE_HOME=" + cache};
    const std::vector<std::string> preamble = {"-p", "\\usepackage{amsmath}"};
    expect_batch_equals_lone_runs({{"x^2", "a.png", preamble}, {"\\frac{a}{b}", "b.png", preamble}}, binary, {},
                                  link_out, env, true);
    // The messages name the output directory: each is compared with its own.
    temp_dir dir;
    link_out(dir.path);
    const std::string refused =
        "\nThe formula read '" + dir.path + "/pw.tex', which is not a file below the output directory\n";
    run_output lone = run_program({binary, "-o", "e.png", "-p", "\\usepackage{amsmath}"}, "x\\input{pw}", dir.path, env);
    EXPECT_EQ(lone.status, 1);
    EXPECT_EQ(lone.err, refused);
    const std::vector<job> jobs = {{"x^2", "a.png", preamble},
                                   {"x\\input{pw}", "b.png", preamble},
                                   {"\\frac{a}{b}", "c.png", preamble},
                                   {"\\text{\\input{pw}}", "d.png", preamble}};
    const std::vector<json> results = results_of(run_coprocess({binary, "-B"}, job_lines(jobs), dir.path, env).out);
    ASSERT_EQ(results.size(), jobs.size());
    for (std::size_t i = 0; i < jobs.size(); ++i) {
        SCOPED_TRACE(jobs[i].formula);
        const bool reads = jobs[i].formula.find("pw") != std::string::npos;
        EXPECT_EQ(results[i]["status"], reads ? 1 : 0);
        EXPECT_EQ(results[i].value("error", ""), reads ? refused : "");
    }
    std::vector<std::string> left;
    for (const std::string& entry : list_dir(cache + "/mathrast"))
        if (entry.size() == 16)
            for (const std::string& name : list_dir(cache + "/mathrast/" + entry))
                if (name.size() > 4 && name.compare(name.size() - 4, 4, ".fls") == 0)
                    left.push_back(name);
    EXPECT_EQ(left, std::vector<std::string>{});
}

// A warm latex begins its document (up to \begin{document}) before its job
// comes. A file read there (here by the preamble's \AtBeginDocument) that
// changed since is read anew by a cold run, as the job's lone run reads it;
// one unchanged serves from the warm latex. Each image is its lone run's.
TEST(Batch, AWarmLatexThatBeganItsDocumentReadsNothingStale) {
    // Spares are replaced at each minute: the test keeps within one.
    const std::time_t t = std::time(nullptr);
    if (t % 60 > 40)
        sleep(static_cast<unsigned>(61 - t % 60));
    tool_recorder recorder;
    temp_dir dir, lone_dir;
    write_file(dir.file("late.tex"), "\\def\\late{A}");
    const std::vector<std::string> options = {"-p", "\\AtBeginDocument{\\input{late}}"};
    std::vector<std::string> env = recorder.env;
    env.insert(env.end(), recorder.logging.begin(), recorder.logging.end());
    piped_child c = start_piped({binary, "-B"}, dir.path, env);
    ASSERT_GE(c.pid, 0);
    const auto ask = [&](const std::string& output) {
        const std::string line = job_lines({{"\\late", output, options}});
        EXPECT_EQ(write(c.to, line.data(), line.size()), static_cast<ssize_t>(line.size()));
        std::string result;
        for (char ch; read(c.from, &ch, 1) == 1 && ch != '\n';)
            result += ch;
        return json::parse(result);
    };
    const auto cold_runs = [&] {
        return count_with(recorder.runs_of("latex"), "-no-parse-first-line", false) -
               count_with(recorder.runs_of("latex"), " -ini ");
    };
    // The spares that have begun their documents: \begin{document} wrote
    // the .aux file in their private directories.
    const auto wait_for_begun_spares = [&](std::size_t n) {
        for (int i = 0; i < 400; ++i) {
            std::size_t begun = 0;
            for (const std::string& entry : list_dir(dir.path))
                begun += entry.rfind(".mathrast-", 0) == 0 && file_exists(dir.file(entry + "/formula.aux"));
            if (begun >= n)
                return true;
            usleep(50 * 1000);
        }
        return false;
    };
    EXPECT_EQ(ask("1.png")["status"], 0);
    ASSERT_TRUE(wait_for_begun_spares(2));
    // Then the file changes. (A file changed within two seconds before a
    // spare began is taken as changed since, for file systems with coarse
    // times: no spare begins in that time.)
    write_file(dir.file("late.tex"), "\\def\\late{B}");
    usleep(2500 * 1000);
    const std::size_t cold_before = cold_runs();
    EXPECT_EQ(ask("2.png")["status"], 0);
    EXPECT_EQ(ask("3.png")["status"], 0);
    EXPECT_EQ(cold_runs(), cold_before + 2);  // both spares had read A: cold
    ASSERT_TRUE(wait_for_begun_spares(2));
    EXPECT_EQ(ask("4.png")["status"], 0);
    EXPECT_EQ(cold_runs(), cold_before + 2);  // one begun since: warm
    run_output end;
    finish_piped(c, end);
    EXPECT_EQ(end.status, 0);
    write_file(lone_dir.file("late.tex"), "\\def\\late{B}");
    std::vector<std::string> lone_argv = {binary};
    lone_argv.insert(lone_argv.end(), options.begin(), options.end());
    lone_argv.insert(lone_argv.end(), {"-o", "b.png"});
    ASSERT_EQ(run_program(lone_argv, "\\late", lone_dir.path).status, 0);
    const std::string b = read_file(lone_dir.file("b.png"));
    EXPECT_NE(read_file(dir.file("1.png")), b);
    for (const char* name : {"2.png", "3.png", "4.png"})
        EXPECT_EQ(read_file(dir.file(name)), b) << name;
}

// A co-process job that runs out of time does so as its lone run does: a
// warm latex stopped at the time limit gives way to a cold run, which says
// so; PostScript that loops is rendered cold (it is not all dvips's own).
// The job after them, on the spares started meanwhile, is its lone run's.
TEST(Batch, CoProcessJobsOutOfTimeAsTheirLoneRuns) {
    const std::vector<job> jobs = {{"x^2", "a.png", {}},
                                   {"\\def\\x{\\x}\\x", "b.png", {}},
                                   {"x\\special{\" {} loop}", "c.png", {}},
                                   {"y^2", "d.png", {}}};
    expect_batch_equals_lone_runs(jobs, short_limit_binary, {}, nullptr, {}, true);
}

// Warm tools that do anything unexpected are dropped, and their jobs' steps
// run cold: a session that says a word of its own, answers with another
// count or another nonce, dies after its first job or never answers; a
// warm latex that says anything. Every result is its lone run's.
TEST(Batch, MisbehavingWarmToolsGiveWayToColdRuns) {
    const char fake_session[] = R"(#!/usr/bin/env python3
import os, subprocess, sys
real = [os.environ["MATHRAST_REAL_TOOL"]] + sys.argv[1:]
if "-dBATCH" in real:
    os.execv(real[0], real)
mode = os.environ["MATHRAST_FAKE"]
def note(word):
    with open(os.environ["MATHRAST_SESSION_LOG"], "a") as log:
        log.write(word + "\n")
note("start")
gs = subprocess.Popen(real, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
while True:
    line = sys.stdin.buffer.readline()
    if not line:
        break
    note("job")
    gs.stdin.write(line)
    gs.stdin.flush()
    answer = gs.stdout.readline()
    if mode == "silent":
        continue
    if mode == "chatter":
        sys.stdout.buffer.write(b"   **** Warning: a word of its own\n")
    if mode == "count":
        answer = answer.rsplit(b" ", 1)[0] + b" 1000\n"
    if mode == "nonce":
        answer = b"@@0123456789abcdef " + answer.split(b" ")[1]
    sys.stdout.buffer.write(answer)
    sys.stdout.buffer.flush()
    if mode == "dies":
        sys.exit(0)
)";
    const char fake_latex[] = R"(#!/bin/sh
case " $* " in *" -no-parse-first-line "*) echo "a word of its own" >&2 ;; esac
exec "$MATHRAST_REAL_TOOL" "$@"
)";
    struct row {
        const char* tool;
        const char* script;
        const char* mode;
        const std::string& program;
    };
    const row rows[] = {
        {"gs", fake_session, "chatter", binary},   {"gs", fake_session, "count", binary},
        {"gs", fake_session, "nonce", binary},     {"gs", fake_session, "dies", binary},
        {"gs", fake_session, "silent", short_limit_binary}, {"latex", fake_latex, "", binary},
    };
    const std::vector<job> jobs = {{"x^2", "a.png", {}}, {"\\frac{a}{b}", "b.png", {"-x", "2"}},
                                   {"y_1", "c.png", {"-t"}}};
    for (const row& r : rows) {
        SCOPED_TRACE(std::string(r.tool) + " " + r.mode);
        temp_dir tools;
        write_file(tools.file(r.tool), r.script);
        chmod(tools.file(r.tool).c_str(), 0755);
        const std::string real =
            run_program({"sh", "-c", std::string("command -v ") + r.tool}, "", "/").out;
        const std::vector<std::string> env = {"PATH=" + tools.path + ":" + std::getenv("PATH"),
                                              "MATHRAST_REAL_TOOL=" + real.substr(0, real.size() - 1),
                                              std::string("MATHRAST_FAKE=") + r.mode,
                                              "MATHRAST_SESSION_LOG=" + tools.file("sessions")};
        expect_batch_equals_lone_runs(jobs, r.program, {}, nullptr, env, true);
        if (std::string(r.tool) != "gs")
            continue;
        // A session that went wrong is never given another job: one job
        // per session. Without a time limit, every rendering was tried on
        // one (the passes of each job, and the 2x image).
        const std::string log = file_exists(tools.file("sessions")) ? read_file(tools.file("sessions")) : "";
        std::size_t started = 0, given = 0;
        for (std::size_t at = 0; (at = log.find("start\n", at)) != std::string::npos; ++at)
            ++started;
        for (std::size_t at = 0; (at = log.find("job\n", at)) != std::string::npos; ++at)
            ++given;
        EXPECT_EQ(given, started) << log;
        if (std::string(r.mode) != "silent")
            EXPECT_EQ(given, 4u) << log;
        else
            EXPECT_GE(given, 1u) << log;
    }
}

// With -x the n-times images are one more rendering of the shared run's
// pages, each byte for byte its lone run's.
TEST(Batch, NTimesImagesShareTheRun) {
    const std::vector<std::string> formulas = {
        "x_1", "\\frac{a}{b}", "\\int_0^\\infty e^{-x^2}\\,dx", "\\sqrt{\\alpha+\\beta}",
        "\\sum_{i=1}^n i^2", "\\left(\\frac{1}{2}\\right)", "e^{i\\pi}+1=0", "\\hat{y}-g"};
    std::vector<job> jobs;
    for (std::size_t i = 0; i < formulas.size(); ++i)
        for (const char* n : {"2", "3"})
            jobs.push_back({formulas[i], "eq" + std::to_string(i) + "-" + n + ".png", {"-x", n}});
    expect_batch_equals_lone_runs(jobs, binary);
    temp_dir dir;
    run_output r = run_program({binary, "-B", "-v"}, job_lines(jobs), dir.path);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find(", 16 on the shared road\n"), std::string::npos) << r.err;
}

// How many jobs of a batch took the shared road, from -v's last line.
int shared_count(const std::vector<job>& jobs, const std::string& program,
                 void (*setup)(const std::string&) = nullptr, const std::vector<std::string>& env = {}) {
    temp_dir dir;
    if (setup)
        setup(dir.path);
    const run_output r = run_program({program, "-B", "-v"}, job_lines(jobs), dir.path, env);
    const std::string tail = " on the shared road\n";
    const std::size_t end = r.err.rfind(tail);
    if (end == std::string::npos)
        return -1;
    const std::size_t start = r.err.rfind(", ", end);
    return std::stoi(r.err.substr(start + 2, end - start - 2));
}

const char amsmath[] = "\\usepackage{amsmath,amssymb}";

// Every kind of formula that would change another job's page in a shared
// run, each followed by a victim that shows the change: every result and
// file equals its lone run's, and only the victims share a run.
TEST(Batch, MeaningScreenSendsEveryHostileClassAlone) {
    const std::pair<const char*, const char*> cases[] = {
        // written otherwise than TeX reads it
        {"^^5cgdef^^5cdelta{D}x", "\\delta"},
        {"\\ga^^6dma", "\\gamma"},
        {"x^^M", "y"},                      // the line's end hides the environment's end
        {"x^^M\n\\gdef\\beta{B}", "\\beta"},
        {"x\\ifx^^M", "z"},
        // non-ASCII characters (active ones are judged by their meaning, below)
        {"\xc3\xa9", "e"},
        // global font parameters
        {"\\fontdimen22\\textfont2=9pt x", "\\frac{a}{b}"},
        {"\\skewchar\\textfont1=`A \\hat{x}", "\\hat{x}"},
        {"\\hyphenchar\\font=`A x", "\\text{x}"},
        // interaction modes
        {"\\batchmode x", "\\undefinedhere"},
        {"\\scrollmode x", "\\alsoundefined"},
        // state of the run
        {"\\the\\inputlineno", "1"},
        {"\\thepage", "1"},
        {"\\jobname", "j"},
        {"\\ifnum\\time<1441 x\\fi", "2"},
        {"\\ifnum\\pdfuniformdeviate 2<2 x\\fi", "3"},
        {"\\ifnum\\pdfrandomseed>-1 x\\fi", "4"},
        // global assignments
        {"\\gdef\\alpha{A}x", "\\alpha"},
        {"\\global\\thinmuskip=30mu x", "a\\,b"},
        {"\\setcounter{equation}{41}x", "\\tag{x}y"},
        {"\\global\\everymath{\\quad}x", "q"},
        // categories
        {"\\catcode`\\x=13 \\gdef x{Q}a", "x"},
        {"\\makeatletter\\gdef\\@tempa{}x", "\\epsilon"},
    };
    std::vector<job> jobs;
    int n = 0;
    for (const auto& [hostile, victim] : cases) {
        jobs.push_back({hostile, "hostile" + std::to_string(n++) + ".png", {"-p", amsmath}});
        jobs.push_back({victim, "victim" + std::to_string(n++) + ".png", {"-p", amsmath}});
    }
    expect_batch_equals_lone_runs(jobs, short_limit_binary);
    // The victims that succeed alone share a run; no hostile job does.
    EXPECT_EQ(shared_count(jobs, short_limit_binary), static_cast<int>(std::size(cases)) - 3);
}

// What a preamble's definitions mean decides who shares a run, each job as
// its lone run:
// - an active character runs its meaning: LaTeX's ~ and one the preamble
//   makes harmless share a run; one whose meaning reaches a global
//   assignment goes alone, and the job after it, which it would change, is
//   as alone;
// - TeX prints a line end in a macro's body as it is (LaTeX's own messages
//   hold them): the probe must write it so that the rest of the meaning is
//   read, or the \gdef after it would go unseen, the macro would share a
//   run, and the job after it would get another \alpha than its lone run.
TEST(Batch, PreambleMeaningsDecideWhoShares) {
    struct row {
        const char* name;
        const char* preamble;  // after amsmath
        std::vector<const char*> formulas;
        int shared;
    };
    const row rows[] = {
        {"active characters",
         "\\catcode`\\!=\\active \\def!{\\gdef\\alpha{A}}\\catcode`\\?=\\active \\def?{\\,}",
         {"a~b", "a?b", "x!y", "\\alpha"},
         3},
        {"a line end in a body", "\\catcode`\\^^J=12 \\def\\sneaky{x^^J\\gdef\\alpha{A}}",
         {"\\sneaky", "\\alpha", "y"},
         2},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        const std::string preamble = std::string(amsmath) + r.preamble;
        std::vector<job> jobs;
        for (const char* f : r.formulas)
            jobs.push_back({f, "f" + std::to_string(jobs.size()) + ".png", {"-p", preamble}});
        expect_batch_equals_lone_runs(jobs, short_limit_binary);
        EXPECT_EQ(shared_count(jobs, short_limit_binary), r.shared);
    }
}

// Text fonts in formulas, old (\bf, \rm) and new (\textbf, \emph,
// \sffamily): NFSS's switches set the font locally, so these share a run,
// each as its lone run. They run LaTeX's own hook code: a preamble that adds
// code to a font hook (here one that would change \alpha for the jobs
// after) is refused whole, and every job goes alone.
TEST(Batch, TextFontsShareARunButNotWithHookCode) {
    const char* formulas[] = {"{\\bf v}\\cdot{\\rm d}x", "{\\tt x}+{\\sf y}+{\\it z}+{\\sl w}+{\\sc q}",
                              "\\textbf{x}+\\emph{y}+\\textsf{z}", "\\mbox{\\bf if } x",
                              "\\text{\\itshape a \\ttfamily b \\normalfont c}", "\\alpha"};
    for (const std::string& preamble : {std::string(amsmath), std::string(amsmath) +
                                            "\\AddToHook{bfseries}{\\gdef\\alpha{A}}"}) {
        SCOPED_TRACE(preamble);
        std::vector<job> jobs;
        for (const char* f : formulas)
            jobs.push_back({f, "f" + std::to_string(jobs.size()) + ".png", {"-p", preamble}});
        expect_batch_equals_lone_runs(jobs, short_limit_binary);
        EXPECT_EQ(shared_count(jobs, short_limit_binary),
                  preamble == amsmath ? static_cast<int>(jobs.size()) : 0);
    }
}

// A project's notation package: its macros reach only what typesets, so its
// formulas pass the screen and share a run, each as its lone run.
const char notation_sty[] = R"(\ProvidesPackage{projnotation}
\RequirePackage{amsmath,amssymb}
\newcommand{\cM}{\mathcal{M}}
\newcommand{\R}{\mathbb{R}}
\newcommand{\vect}[1]{\boldsymbol{#1}}
\newcommand{\inputReal}{\vect{x}}
\newcommand{\norm}[1]{\left\lVert#1\right\rVert}
\newcommand{\Ex}[2][]{\mathbb{E}_{#1}\left[#2\right]}
\DeclareMathOperator{\KL}{KL}
\DeclareMathOperator*{\argmin}{arg\,min}
)";

void write_notation(const std::string& dir) {
    write_file(dir + "/projnotation.sty", notation_sty);
}

TEST(Batch, NotationPackageFormulasShareTheRun) {
    const std::vector<std::string> formulas = {
        "\\cM \\subseteq \\R^n",
        "\\norm{\\inputReal}_2 \\le 1",
        "\\KL(p \\| q) = \\Ex[x\\sim p]{\\log p(x) - \\log q(x)}",
        "\\argmin_{\\vect{w}\\in\\R^d} \\norm{\\vect{w}}^2",
        "\\Ex{\\inputReal} + \\cM'",
        "\\begin{pmatrix} \\cM & \\R \\\\ 0 & 1 \\end{pmatrix}",
    };
    std::vector<job> jobs;
    for (std::size_t i = 0; i < formulas.size(); ++i)
        jobs.push_back({formulas[i], "n" + std::to_string(i) + ".png",
                        {"-p", "\\usepackage{projnotation}"}});
    jobs.push_back({"\\cM_1 = \\cM_2", "inline.png", {"-p", "\\usepackage{projnotation}", "-e", "math"}});
    expect_batch_equals_lone_runs(jobs, binary, {}, write_notation);
    EXPECT_EQ(shared_count(jobs, binary, write_notation), static_cast<int>(jobs.size()));
}

// The graphics driver that color, graphicx and xcolor load writes the paper
// size on the first page; amsmath's multiple integrals close their group in
// another macro. Neither keeps a formula off the shared road.
TEST(Batch, GraphicsPackagesAndMultipleIntegralsShareTheRun) {
    std::vector<job> jobs;
    for (const char* f : {"\\iint_D f\\,dA", "\\iiint_V \\rho\\,dV", "\\iiiint_W g", "\\frac{a}{b}"})
        for (const char* p : {"\\usepackage{amsmath,color}", "\\usepackage{amsmath,amssymb,xcolor,graphicx}"})
            jobs.push_back({f, "g" + std::to_string(jobs.size()) + ".png", {"-p", p}});
    expect_batch_equals_lone_runs(jobs, binary);
    EXPECT_EQ(shared_count(jobs, binary), static_cast<int>(jobs.size()));
}

// color.sty's \color and \textcolor share the run when a { follows them.
// Their optional colour model builds a name from the formula's text
// (\color@endgroup closes a group): written so, the job goes alone; brought
// there by a macro (\swap puts the [ after \color), it is an error in the
// shared run, and the job goes alone too. Each equals its lone run, and
// so does the job after it.
TEST(Batch, ColourCommandsShareTheRunAndTheirModelsGoAlone) {
    const std::string preamble = "\\usepackage{color}\\newcommand\\swap[2]{#2#1}";
    const char* const shared[] = {"\\color{red}x+\\textcolor{blue}{y}", "{\\color{blue}a}b",
                                  "\\textcolor{red}{\\frac{1}{2}}\\color{green}z"};
    const char* const alone[] = {"\\color[endgroup]{x}y", "\\textcolor[begingroup]{x}{y}",
                                 "\\color[rgb]{1,0,0}x", "\\swap{[endgroup]}\\color{red}x",
                                 "\\swap{[rgb]}\\textcolor{1,0,0}{x}"};
    std::vector<job> jobs;
    for (const char* f : shared)
        jobs.push_back({f, "s" + std::to_string(jobs.size()) + ".png", {"-p", preamble}});
    for (const char* f : alone) {
        jobs.push_back({f, "h" + std::to_string(jobs.size()) + ".png", {"-p", preamble}});
        jobs.push_back({"x+y", "v" + std::to_string(jobs.size()) + ".png", {"-p", preamble}});
    }
    // Coloured glyphs are halftoned: the n-times pass, made in the same
    // Ghostscript after the first, halftones them as a pass of its own does.
    for (const char* f : shared)
        jobs.push_back({f, "x" + std::to_string(jobs.size()) + ".png", {"-p", preamble, "-x", "2"}});
    expect_batch_equals_lone_runs(jobs, binary);
    EXPECT_EQ(shared_count(jobs, binary), static_cast<int>(2 * std::size(shared) + std::size(alone)));
}

// A writer that sends the job file in small pieces, pausing mid-line, is
// still writing: the jobs wait for the rest and share one run. (A round
// started at each pause would hold one job, which goes alone.)
TEST(Batch, AWriterPausingMidLineFillsOneRound) {
    std::string text;
    for (int k = 10; k < 22; ++k)
        text += "{\"formula\":\"x_{" + std::to_string(k) + "}+y\",\"output\":\"p" + std::to_string(k) +
                ".png\"}\n";
    // 37-byte pieces never end where a 42-byte line does.
    ASSERT_EQ(text.size(), 12u * 42u);
    temp_dir dir, logs;
    const run_output r = run_written_in_pieces({binary, "-B", "-v"}, text, 37, dir.path, logs.file("err"));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(results_of(r.out).size(), 12u);
    const std::string err = read_file(logs.file("err"));
    EXPECT_NE(err.find("12 jobs done, 0 failed, "), std::string::npos) << err;
    EXPECT_NE(err.find(", 12 on the shared road\n"), std::string::npos) << err;
}

// The meanings are kept in the per-user cache, private, and a later batch
// with the same preamble reads them instead of probing again; a cache that
// cannot be read only costs the probe.
TEST(Batch, MeaningsKeptForTheNextBatch) {
    temp_dir cache;
    const std::vector<std::string> env = {"XDG_CACHE_HOME=" + cache.path};
    std::vector<job> jobs;
    for (const char* f : {"\\frac{1}{2}", "\\sqrt{x}", "\\alpha+\\beta", "\\binom{n}{k}"})
        jobs.push_back({f, std::string("c") + std::to_string(jobs.size()) + ".png", {"-p", amsmath}});
    EXPECT_EQ(shared_count(jobs, binary, nullptr, env), 4);
    const std::string dir = cache.path + "/mathrast/meanings";
    struct stat st;
    ASSERT_EQ(stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    std::vector<std::string> entries = list_dir(dir);
    ASSERT_EQ(entries.size(), 1u) << "one entry, no temporary file left";
    const std::string entry = dir + "/" + entries[0];
    ASSERT_EQ(stat(entry.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0077, 0u);
    const timespec written = st.st_mtim;
    // Same preamble, words already known: no probe round, nothing written.
    EXPECT_EQ(shared_count(jobs, binary, nullptr, env), 4);
    ASSERT_EQ(stat(entry.c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, written.tv_sec);
    EXPECT_EQ(st.st_mtim.tv_nsec, written.tv_nsec);
    // An entry that does not know a word the formulas reach only through
    // a body (as one kept by a build that followed less): the word is
    // asked, and the job still shares the run.
    json kept = json::parse(read_file(entry));
    bool dropped = false;
    for (auto& [context, meanings] : kept["table"]["contexts"].items())
        dropped = meanings["meanings"].erase("\\genfrac") > 0 || dropped;
    ASSERT_TRUE(dropped);
    write_file(entry, kept.dump());
    EXPECT_EQ(shared_count(jobs, binary, nullptr, env), 4);
    // An entry cut short is probed again, and the results are the lone runs'.
    write_file(entry, read_file(entry).substr(0, 100));
    expect_batch_equals_lone_runs(jobs, binary, {}, nullptr, env);
    EXPECT_GT(read_file(entry).size(), 100u);
}

// Images written below the caller's directory make a format per output
// directory (the preamble may read files from either): a table probed with
// one directory's format serves a batch in another while that format holds,
// and is not probed again for each directory.
TEST(Batch, MeaningsServeBatchesInAnotherDirectory) {
    temp_dir cache;
    const std::vector<std::string> env = {"XDG_CACHE_HOME=" + cache.path};
    std::vector<job> jobs;
    for (const char* f : {"\\frac{1}{2}", "\\sqrt{x}", "\\binom{n}{k}"})
        jobs.push_back({f, "sub/d" + std::to_string(jobs.size()) + ".png", {"-p", amsmath}});
    EXPECT_EQ(shared_count(jobs, binary, make_sub, env), 3);
    const std::string dir = cache.path + "/mathrast/meanings";
    const std::vector<std::string> entries = list_dir(dir);
    ASSERT_EQ(entries.size(), 1u);
    struct stat before, after;
    ASSERT_EQ(stat((dir + "/" + entries[0]).c_str(), &before), 0);
    EXPECT_EQ(shared_count(jobs, binary, make_sub, env), 3);  // another temporary directory
    ASSERT_EQ(stat((dir + "/" + entries[0]).c_str(), &after), 0);
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec) << "probed again";
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec) << "probed again";
}

// A package that changes between two batches changes what its words mean
// for the second: a table kept with the format made before the change would
// let a word that now redefines another share the run, though the runs
// load a format made anew. Then the change back is probed again too.
TEST(Batch, MeaningsOfAChangedPackageAreProbedAgain) {
    temp_dir cache, outside;
    const std::vector<std::string> env = {"XDG_CACHE_HOME=" + cache.path};
    const std::string sty = outside.file("notation.sty");
    const std::string preamble = "\\usepackage{" + outside.file("notation") + "}";
    const std::string plain = "\\newcommand{\\R}{\\mathbb{R}}\\RequirePackage{amssymb}\n";
    write_file(sty, plain);
    std::vector<job> jobs;
    for (const char* f : {"\\R^n", "\\delta+\\R", "\\delta"})
        jobs.push_back({f, "n" + std::to_string(jobs.size()) + ".png", {"-p", preamble}});
    EXPECT_EQ(shared_count(jobs, binary, nullptr, env), 3);  // the format and the table kept
    write_file(sty, "\\newcommand{\\R}{\\gdef\\delta{D}}\\RequirePackage{amssymb}\n");
    expect_batch_equals_lone_runs(jobs, binary, {}, nullptr, env);
    write_file(sty, plain);
    EXPECT_EQ(shared_count(jobs, binary, nullptr, env), 3);
}

// A co-process keeps tables and a latex with the format loaded from one
// round to the next: a format that another run remade meanwhile, for a
// package that changed, ends them too, and the next jobs are their lone
// runs.
TEST(Batch, ACoProcessHearsOfAFormatRemadeElsewhere) {
    temp_dir cache, outside, dir, lone_dir;
    const std::vector<std::string> env = {"XDG_CACHE_HOME=" + cache.path};
    const std::string sty = outside.file("notation.sty");
    const std::string preamble = "\\usepackage{" + outside.file("notation") + "}";
    write_file(sty, "\\newcommand{\\R}{\\mathbb{R}}\\RequirePackage{amssymb}\n");
    piped_child child = start_piped({binary, "-B"}, dir.path, env);
    ASSERT_GT(child.pid, 0);
    // Writes the jobs and waits for their results.
    const auto answered = [&child](const std::vector<job>& jobs) {
        const std::string lines = job_lines(jobs);
        EXPECT_EQ(write(child.to, lines.data(), lines.size()), static_cast<ssize_t>(lines.size()));
        std::string out;
        char ch;
        for (std::size_t ends = 0; ends < jobs.size() && read(child.from, &ch, 1) == 1;) {
            out += ch;
            ends += ch == '\n';
        }
        return out;
    };
    // Two jobs: a round of one probes nothing.
    answered({{"\\R^n", "a.png", {"-p", preamble}}, {"x", "a2.png", {"-p", preamble}}});
    write_file(sty, "\\newcommand{\\R}{\\gdef\\delta{D}}\\RequirePackage{amssymb}\n");
    // In the co-process's directory, where the format it loads is kept.
    EXPECT_EQ(run_program({binary, "-p", preamble, "-o", "remade.png"}, "x", dir.path, env).status, 0);
    const std::vector<job> later = {{"\\R^n", "b.png", {"-p", preamble}},
                                    {"\\delta", "c.png", {"-p", preamble}}};
    const std::vector<json> results = results_of(answered(later));
    run_output rest;
    finish_piped(child, rest);
    ASSERT_EQ(results.size(), later.size());
    for (std::size_t i = 0; i < later.size(); ++i) {
        SCOPED_TRACE(later[i].formula);
        const run_output lone =
            run_program({binary, "-p", preamble, "-o", later[i].output}, later[i].formula, lone_dir.path, env);
        EXPECT_EQ(results[i]["status"], lone.status);
        EXPECT_EQ(results[i].value("report", ""), lone.out);
        EXPECT_TRUE(read_file(dir.file(later[i].output)) == read_file(lone_dir.file(later[i].output)))
            << "the image differs from the lone run's";
    }
}

TEST(Batch, ProtocolEndToEnd) {
    temp_dir dir;
    const std::string input =
        "\n"
        "{\"formula\":\"x\",\"output\":\"a.png\",\"id\":{\"k\":[1,2]},\"extra\":true}\n"
        "   \n"
        "not json\n"
        "{\"formula\":\"y\",\"output\":\"b.png\",\"options\":[\"-o\",\"c.png\"],\"id\":\"two\"}\n"
        "{\"formula\":\"z\",\"output\":\"d.png\"}";  // no final line feed
    run_output r = run_program({binary, "-B"}, input, dir.path);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "");
    std::vector<json> results = results_of(r.out);
    ASSERT_EQ(results.size(), 4u) << r.out;
    EXPECT_EQ(results[0]["line"], 2);
    EXPECT_EQ(results[0]["id"], json::parse("{\"k\":[1,2]}"));
    EXPECT_EQ(results[0]["status"], 0);
    EXPECT_EQ(results[1]["line"], 4);
    EXPECT_EQ(results[1]["status"], 1);
    EXPECT_FALSE(results[1].contains("id"));
    EXPECT_EQ(results[2]["line"], 5);
    EXPECT_EQ(results[2]["id"], "two");
    EXPECT_EQ(results[2]["status"], 1);
    EXPECT_EQ(results[3]["line"], 6);
    EXPECT_EQ(results[3]["status"], 0);
    EXPECT_EQ(list_dir(dir.path), (std::vector<std::string>{"a.png", "d.png"}));
    // -o belongs to the jobs.
    run_output usage = run_program({binary, "-B", "-o", "x.png"}, "", dir.path);
    EXPECT_EQ(usage.status, 1);
    EXPECT_EQ(usage.out, "");
}

// A co-process: a result comes back while the input stays open.
TEST(Batch, StreamsResultsWhileTheInputStaysOpen) {
    temp_dir dir;
    piped_child child = start_piped({binary, "-B"}, dir.path, {});
    ASSERT_GT(child.pid, 0);
    const std::string first = "{\"formula\":\"x\",\"output\":\"a.png\"}\n";
    ASSERT_EQ(write(child.to, first.data(), first.size()), static_cast<ssize_t>(first.size()));
    std::string got;
    char c;
    while (read(child.from, &c, 1) == 1 && c != '\n')
        got += c;
    EXPECT_EQ(json::parse(got)["status"], 0) << got;
    const std::string second = "{\"formula\":\"y\",\"output\":\"b.png\"}\n";
    ASSERT_EQ(write(child.to, second.data(), second.size()), static_cast<ssize_t>(second.size()));
    run_output rest;
    finish_piped(child, rest);
    EXPECT_EQ(json::parse(rest.out)["line"], 2) << rest.out;
    EXPECT_EQ(rest.status, 0);
}

TEST(Batch, InterruptionLeavesCompleteImagesOrNone) {
    temp_dir dir;
    std::vector<job> jobs;
    for (int i = 0; i < 60; ++i)
        jobs.push_back({"x^{" + std::to_string(i) + "}", "eq" + std::to_string(i) + ".png", {"-s", "2"}});
    jobs.push_back({"\\def\\x{\\x}\\x", "loop.png", {}});
    for (int i = 60; i < 120; ++i)
        jobs.push_back({"y_" + std::to_string(i), "eq" + std::to_string(i) + ".png", {"-t"}});
    write_file(dir.file("jobs"), job_lines(jobs));
    run_output r = run_program(
        {"bash", "-c", "\"$0\" -B < jobs > results & pid=$!; sleep 2; kill -TERM $pid; wait $pid; echo $?",
         binary},
        "", dir.path);
    EXPECT_EQ(r.out, "1\n");
    EXPECT_NE(r.err.find("Interrupted by signal 15"), std::string::npos) << r.err;
    for (const auto& name : list_dir(dir.path)) {
        EXPECT_EQ(name.find(".mathrast-"), std::string::npos) << name;
        if (name.size() > 4 && name.substr(name.size() - 4) == ".png") {
            EXPECT_TRUE(decode_png(read_file(dir.file(name))).ok) << name;
        }
    }
    // The results written are whole lines, each of a finished job.
    for (const json& result : results_of(read_file(dir.file("results")))) {
        if (result["status"] == 0) {
            EXPECT_TRUE(file_exists(dir.file(result["output"].get<std::string>())));
        }
    }
}

TEST(Batch, TwoBatchesAtOnceInOneDirectory) {
    temp_dir dir;
    std::vector<job> a, b;
    for (int i = 0; i < 8; ++i) {
        a.push_back({"a_" + std::to_string(i), "a" + std::to_string(i) + ".png", {}});
        b.push_back({"b^" + std::to_string(i), "b" + std::to_string(i) + ".png", {}});
    }
    auto first = std::async(std::launch::async, [&] { return run_program({binary, "-B"}, job_lines(a), dir.path); });
    run_output second = run_program({binary, "-B"}, job_lines(b), dir.path);
    run_output one = first.get();
    EXPECT_EQ(one.status, 0) << one.err;
    EXPECT_EQ(second.status, 0) << second.err;
    EXPECT_EQ(results_of(one.out).size(), 8u);
    EXPECT_EQ(results_of(second.out).size(), 8u);
    EXPECT_EQ(list_dir(dir.path).size(), 16u);
}

// The README's recipe for spreading a job file: pieces through GNU
// parallel give the images of one batch, results matched by id.
TEST(Batch, PiecesThroughGnuParallelAsOneBatch) {
    if (run_program({"sh", "-c", "command -v parallel"}, "", "/").status != 0)
        GTEST_SKIP() << "GNU parallel is not installed (scripts/install-deps.sh --tests installs it)";
    std::vector<job> jobs;
    for (int i = 0; i < 12; ++i)
        jobs.push_back({"x^{" + std::to_string(i) + "}+\\alpha", "eq" + std::to_string(i) + ".png",
                        i % 3 == 0 ? std::vector<std::string>{"-t"} : std::vector<std::string>{}});
    temp_dir whole, pieces;
    write_file(whole.file("jobs"), job_lines(jobs));
    write_file(pieces.file("jobs"), job_lines(jobs));
    run_output one = run_program({"sh", "-c", "\"$0\" -B < jobs", binary}, "", whole.path);
    run_output many = run_program(
        {"sh", "-c", "parallel --pipe --keep-order -N 5 \"$0\" -B < jobs", binary}, "", pieces.path);
    ASSERT_EQ(one.status, 0) << one.err;
    ASSERT_EQ(many.status, 0) << many.err;
    std::map<int, json> by_id;
    for (const json& r : results_of(one.out))
        by_id[r["id"].get<int>()] = r;
    std::vector<json> spread = results_of(many.out);
    ASSERT_EQ(spread.size(), jobs.size());
    for (const json& r : spread) {
        const json& same = by_id[r["id"].get<int>()];
        EXPECT_EQ(r["report"], same["report"]);
        EXPECT_EQ(r["output"], same["output"]);
    }
    EXPECT_EQ(spread.back()["line"], 2);  // lines count within each piece of 5
    EXPECT_EQ(files_below(pieces.path), files_below(whole.path));
}

}  // namespace
