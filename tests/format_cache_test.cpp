// The preamble format cache end to end: runs that load a cached format give
// what runs without the cache give (images, reports, messages, kept logs),
// a change to anything the format depended on is seen, and a cache that
// cannot serve changes nothing but the speed.
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <future>
#include <iostream>
#include <map>
#include <sstream>

#include "support.h"

namespace {

const std::string binary = MATHRAST_BINARY;

// latex on PATH that notes each run's arguments, then runs the real one.
struct recording_latex {
    temp_dir bin;
    recording_latex() {
        write_file(bin.file("latex"), "#!/bin/sh\n{ printf '%s\\n' \"$*\" >> '" + bin.file("runs") +
                                          "'; } 2>/dev/null\nPATH=/usr/bin:/bin exec latex \"$@\"\n");
        chmod(bin.file("latex").c_str(), 0755);
        chmod(bin.path.c_str(), 0755);
    }
    std::string path() const { return "PATH=" + bin.path + ":/usr/bin:/bin"; }
    // How each latex run since the last call went: "dump" (a format made),
    // "cache" (a cached format loaded), "own" (one made for the run),
    // "cold" (none: today's run, maybe with its search traced).
    std::vector<std::string> runs() {
        std::vector<std::string> kinds;
        std::istringstream lines(read_file(bin.file("runs")));
        unlink(bin.file("runs").c_str());
        for (std::string line; std::getline(lines, line);) {
            if (line.find("-ini") != std::string::npos)
                kinds.push_back("dump");
            else if (line.find("-fmt=") != std::string::npos)
                kinds.push_back(line.find("/.formula.fmt") != std::string::npos ? "own" : "cache");
            else
                kinds.push_back("cold");
        }
        return kinds;
    }
};

// What a run leaves: status, messages, and the files it made in `dir`
// (a log from its second line: the first has the time), which go.
struct outcome {
    int status = -1;
    std::string out, err;
    std::map<std::string, std::string> files;
    bool operator==(const outcome& o) const {
        return status == o.status && out == o.out && err == o.err && files == o.files;
    }
};

std::ostream& operator<<(std::ostream& os, const outcome& o) {
    os << "status " << o.status << ", out " << o.out << ", err " << o.err << ", files";
    for (const auto& f : o.files)
        os << " " << f.first << " (" << f.second.size() << " bytes)";
    return os;
}

outcome run(const std::string& cwd, std::vector<std::string> args, const std::string& formula,
            const std::vector<std::string>& env, const std::string& out_dir = "") {
    const std::string dir = out_dir.empty() ? cwd : out_dir;
    const std::vector<std::string> before = list_dir(dir);
    args.insert(args.begin(), binary);
    const run_output r = run_program(args, formula, cwd, env);
    outcome o{r.status, r.out, r.err, {}};
    for (const std::string& name : list_dir(dir)) {
        if (std::find(before.begin(), before.end(), name) != before.end())
            continue;
        std::string bytes = read_file(dir + "/" + name);
        if (name.size() > 4 && name.compare(name.size() - 4, 4, ".log") == 0)
            bytes = bytes.substr(bytes.find('\n') + 1);
        o.files[name] = bytes;
        unlink((dir + "/" + name).c_str());
    }
    return o;
}

std::vector<std::string> with(std::vector<std::string> env, const std::string& entry) {
    env.push_back(entry);
    return env;
}

const std::vector<std::string> no_cache = {"MATHRAST_CACHE=off"};

// Every kind of preamble and formula: with a fresh cache the first run
// makes the format, the second loads it, and both give what a run without
// the cache gives. A failed run with the format runs again without it, for
// today's log; a preamble that cannot be a format is remembered as such.
TEST(FormatCache, RunsWithTheFormatAreRunsWithout) {
    struct row {
        const char* preamble;
        const char* environment;
        const char* formula;
        std::vector<std::string> second_runs;
    };
    const std::vector<std::string> cache = {"cache"}, again = {"cache", "cold"}, cold = {"cold"};
    const row rows[] = {
        {"", "displaymath", "x^2", cache},
        {"\\usepackage{amsmath}", "align*", "a &= b \\\\ c &= d", cache},
        {"\\usepackage{amsmath}\n% notation\n\\newcommand{\\vv}[1]{\\mathbf{#1}}", "equation",
         "\\vv{x} = 1 \\tag{5}", cache},
        {"\\makeatletter \\def\\my@x{y}", "displaymath", "\\my@x + 1", cache},
        {"\\AtBeginDocument{\\def\\foo{ABC}}", "displaymath", "\\mbox{\\foo\\ \\jobname\\ \\the\\inputlineno}", cache},
        {"\\usepackage{amsmath}\n\n", "displaymath", "\\frac{1}{", again},
        {"", "displaymath", "\\undefinedcommand", again},
        {"\\AtBeginDocument{\\undefinedmacro}", "displaymath", "x", again},
        // An index open for writing does not outlive a dump; an error
        // is the preamble's.
        {"\\makeindex", "displaymath", "x", cold},
        {"\\usepackage{nosuchpackage}", "displaymath", "x", cold},
        {"\\endlinechar=-1 ", "displaymath", "x", cold},
    };
    recording_latex latex;
    for (const row& r : rows) {
        SCOPED_TRACE(std::string(r.preamble) + " / " + r.formula);
        temp_dir dir, cache_dir;
        const std::vector<std::string> env = {latex.path(), "XDG_CACHE_HOME=" + cache_dir.path};
        const std::vector<std::string> args = {"-o", "eq.png", "-p", r.preamble, "-e", r.environment};
        const outcome without = run(dir.path, args, r.formula, with(env, no_cache[0]));
        latex.runs();
        const outcome first = run(dir.path, args, r.formula, env);
        EXPECT_EQ(latex.runs().front(), "dump");
        const outcome second = run(dir.path, args, r.formula, env);
        EXPECT_EQ(latex.runs(), r.second_runs);
        EXPECT_EQ(first, without);
        EXPECT_EQ(second, without);
        // The entry: private to the user, a format and its manifest.
        const std::vector<std::string> entries = list_dir(cache_dir.file("mathrast"));
        ASSERT_EQ(entries.size(), 2u);  // the entry and its lock
        const std::string entry = cache_dir.file("mathrast/" + entries[0]);
        struct stat st;
        ASSERT_EQ(stat(entry.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u);
        EXPECT_EQ(list_dir(entry).size(), r.second_runs == cold ? 1u : 2u);
    }
}

// A change to what the preamble read or looked for makes a new format:
// the run gives what a run without the cache gives after the change, and
// that differs from before.
TEST(FormatCache, NeverStale) {
    struct row {
        const char* name;
        const char* preamble;
        const char* formula;
        std::vector<std::pair<std::string, std::string>> before, after;  // files below the test's root
        const char* texinputs = nullptr;
        bool keep_times = false;  // the change keeps the file's size and times
    };
    const row rows[] = {
        {"macro file in the output directory", "\\usepackage{mymacros}", "\\mm",
         {{"out/mymacros.sty", "\\newcommand{\\mm}{a}\n"}}, {{"out/mymacros.sty", "\\newcommand{\\mm}{a+b}\n"}}},
        {"same size and times, other contents", "\\usepackage{mymacros}", "\\mm",
         {{"out/mymacros.sty", "\\newcommand{\\mm}{a}\n"}}, {{"out/mymacros.sty", "\\newcommand{\\mm}{b}\n"}},
         nullptr, true},
        {"a file looked for appears", "\\IfFileExists{later.sty}{\\usepackage{later}}{\\newcommand{\\mm}{a}}",
         "\\mm", {}, {{"out/later.sty", "\\newcommand{\\mm}{b+c}\n"}}},
        {"it appears in other letter case", "\\IfFileExists{later.sty}{\\usepackage{later}}{\\newcommand{\\mm}{a}}",
         "\\mm", {}, {{"out/Later.sty", "\\newcommand{\\mm}{b+c}\n"}}},
        {"a package of the installation gets shadowed", "\\usepackage{amssymb}", "\\mathbb{R}", {},
         {{"out/amssymb.sty", "\\newcommand{\\mathbb}[1]{#1#1}\n"}}},
        {"a file appears in a TEXINPUTS directory",
         "\\IfFileExists{styled.sty}{\\usepackage{styled}}{\\newcommand{\\mm}{a}}", "\\mm",
         {{"out/styles/other.sty", "\n"}}, {{"out/styles/styled.sty", "\\newcommand{\\mm}{b+c}\n"}}, "styles:"},
        {"a file beside the caller", "\\usepackage{notation}", "\\mm",
         {{"notation.sty", "\\newcommand{\\mm}{a}\n"}}, {{"notation.sty", "\\newcommand{\\mm}{a+b}\n"}}},
        {"a file looked for beside the caller appears",
         "\\IfFileExists{later.sty}{\\usepackage{later}}{\\newcommand{\\mm}{a}}", "\\mm", {},
         {{"later.sty", "\\newcommand{\\mm}{b+c}\n"}}},
        {"a file named by absolute path", "\\usepackage{@ROOT@/lib/notation}", "\\mm",
         {{"lib/notation.sty", "\\newcommand{\\mm}{a}\n"}}, {{"lib/notation.sty", "\\newcommand{\\mm}{a+b}\n"}}},
    };
    recording_latex latex;
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        temp_dir root, cache_dir;
        mkdir(root.file("out").c_str(), 0755);
        mkdir(root.file("out/styles").c_str(), 0755);
        mkdir(root.file("lib").c_str(), 0755);
        const auto put = [&](const std::vector<std::pair<std::string, std::string>>& files) {
            for (const auto& [name, text] : files) {
                struct stat st;
                const bool had = stat(root.file(name).c_str(), &st) == 0;
                write_file(root.file(name), text);
                if (r.keep_times && had) {
                    const timespec times[2] = {st.st_atim, st.st_mtim};
                    utimensat(AT_FDCWD, root.file(name).c_str(), times, 0);
                }
            }
        };
        put(r.before);
        std::string preamble = r.preamble;
        if (preamble.find("@ROOT@") != std::string::npos)
            preamble.replace(preamble.find("@ROOT@"), 6, root.path);
        std::vector<std::string> env = {latex.path(), "XDG_CACHE_HOME=" + cache_dir.path};
        if (r.texinputs)
            env.push_back(std::string("TEXINPUTS=") + r.texinputs);
        const std::vector<std::string> args = {"-o", "out/eq.png", "-p", preamble};
        const auto run_both = [&] {
            const outcome cached = run(root.path, args, r.formula, env, root.file("out"));
            const outcome without = run(root.path, args, r.formula, with(env, no_cache[0]), root.file("out"));
            EXPECT_EQ(cached, without);
            EXPECT_EQ(cached.status, 0) << cached.err;
            return cached;
        };
        const outcome old_result = run_both();
        latex.runs();
        EXPECT_EQ(run_both(), old_result);  // the format is used...
        EXPECT_EQ(latex.runs().front(), "cache");
        put(r.after);
        const outcome new_result = run_both();
        EXPECT_EQ(latex.runs().front(), "dump");  // ...until it is out of date
        EXPECT_NE(new_result.files, old_result.files);
    }
}

// Two preambles one character apart get formats of their own.
TEST(FormatCache, PreamblesOneCharacterApart) {
    temp_dir dir, cache_dir;
    const std::vector<std::string> env = {"XDG_CACHE_HOME=" + cache_dir.path};
    std::vector<outcome> results;
    for (const char* preamble : {"\\newcommand{\\mm}{a}", "\\newcommand{\\mm}{b}", "\\newcommand{\\mm}{a}"}) {
        const std::vector<std::string> args = {"-o", "eq.png", "-p", preamble};
        results.push_back(run(dir.path, args, "\\mm", env));
        EXPECT_EQ(results.back(), run(dir.path, args, "\\mm", with(env, no_cache[0]))) << preamble;
    }
    EXPECT_NE(results[0].files, results[1].files);
    EXPECT_EQ(results[0], results[2]);
    EXPECT_EQ(list_dir(cache_dir.file("mathrast")).size(), 4u);  // two entries, two locks
}

// Runs at once with a fresh cache: one makes the format, the others go on
// without it meanwhile; every result is the run's without the cache.
TEST(FormatCache, OneRunMakesTheFormatTheOthersGoOn) {
    temp_dir dir, cache_dir;
    recording_latex latex;
    const std::vector<std::string> formulas = {"x^2", "\\frac{a}{b}", "\\sqrt{2}", "\\alpha_1",
                                               "e^{i\\pi}", "\\sum_{i=1}^n i"};
    const std::vector<std::string> env = {latex.path(), "XDG_CACHE_HOME=" + cache_dir.path};
    std::vector<run_output> expected;
    for (const std::string& f : formulas)
        expected.push_back(run_program({binary, "-p", "\\usepackage{amsmath}"}, f, dir.path,
                                       with(env, no_cache[0])));
    latex.runs();
    std::vector<std::future<run_output>> runs;
    for (const std::string& f : formulas)
        runs.push_back(std::async(std::launch::async, [&, f] {
            return run_program({binary, "-p", "\\usepackage{amsmath}"}, f, dir.path, env);
        }));
    for (std::size_t i = 0; i < runs.size(); ++i) {
        const run_output r = runs[i].get();
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, expected[i].out) << formulas[i];
        EXPECT_EQ(r.err, expected[i].err) << formulas[i];
    }
    const std::vector<std::string> kinds = latex.runs();
    EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "dump"), 1);
    EXPECT_TRUE(list_dir(dir.path).empty());
}

// Without XDG_CACHE_HOME the cache is in ~/.cache, made private; with the
// cache off, nothing is made there.
TEST(FormatCache, KeptInTheHomeDirectory) {
    temp_dir dir, home;
    for (const bool off : {true, false}) {
        std::vector<std::string> env = {"XDG_CACHE_HOME=", "HOME=" + home.path};
        if (off)
            env.push_back(no_cache[0]);
        EXPECT_EQ(run(dir.path, {"-o", "eq.png"}, "x", env).status, 0);
        EXPECT_EQ(list_dir(home.path), off ? std::vector<std::string>{} : std::vector<std::string>{".cache"});
    }
    struct stat st;
    ASSERT_EQ(stat(home.file(".cache").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(stat(home.file(".cache/mathrast").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(list_dir(home.file(".cache/mathrast")).size(), 2u);  // the entry and its lock
}

// A cache that cannot serve (cannot be made, not the user's alone, damaged)
// changes nothing but the speed: one that is not the user's alone is never
// loaded, a damaged or foreign entry is made again.
TEST(FormatCache, ACacheThatCannotServeChangesOnlyTheSpeed) {
    const char* preamble = "\\usepackage{amsmath}";
    const char* formula = "\\begin{pmatrix} a & b \\end{pmatrix}";
    struct row {
        const char* name;
        std::function<bool(const std::string& cache)> damage;  // false: cannot be done here
        bool remade = false;  // the entry is made again and loaded; else no cache is used
        bool as_nobody = false;
    };
    const auto entry_file = [](const std::string& cache, const std::string& name) {
        for (const std::string& entry : list_dir(cache + "/mathrast"))
            if (entry.size() == 16)
                return cache + "/mathrast/" + entry + (name.empty() ? "" : "/" + name);
        return std::string();
    };
    const auto rewrite_keeping_times = [](const std::string& path, const std::string& bytes) {
        struct stat st;
        stat(path.c_str(), &st);
        write_file(path, bytes);
        const timespec times[2] = {st.st_atim, st.st_mtim};
        utimensat(AT_FDCWD, path.c_str(), times, 0);
    };
    const row rows[] = {
        {"a file where the cache goes", [](const std::string& c) {
             rename((c + "/mathrast").c_str(), (c + "/moved").c_str());
             write_file(c + "/mathrast", "in the way");
             return true;
         }},
        {"the cache belongs to another user", [&](const std::string& c) {
             return chown((c + "/mathrast").c_str(), 65534, 65534) == 0;
         }},
        {"the cache is writable by its group", [](const std::string& c) {
             return chmod((c + "/mathrast").c_str(), 0770) == 0;
         }},
        {"an entry belongs to another user", [&](const std::string& c) {
             return chown(entry_file(c, "").c_str(), 65534, 65534) == 0;
         }, true},
        {"a format that others may write", [&](const std::string& c) {
             return chmod(entry_file(c, "formula.fmt").c_str(), 0666) == 0;
         }, true},
        {"a format cut short", [&](const std::string& c) {
             const std::string f = entry_file(c, "formula.fmt");
             return truncate(f.c_str(), 1000000) == 0;
         }, true},
        {"a format overwritten, size and times kept", [&](const std::string& c) {
             const std::string f = entry_file(c, "formula.fmt");
             rewrite_keeping_times(f, std::string(read_file(f).size(), 'x'));
             return true;
         }, true},
        {"a manifest that is not one", [&](const std::string& c) {
             write_file(entry_file(c, "manifest"), "junk\n");
             return true;
         }, true},
        {"a cache the user cannot enter", [](const std::string&) { return true; }, false, true},
    };
    recording_latex latex;
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        temp_dir dir, cache_dir;
        chmod(dir.path.c_str(), 0777);
        const std::vector<std::string> args = {"-o", "eq.png", "-p", preamble};
        std::vector<std::string> env = {latex.path(), "XDG_CACHE_HOME=" + cache_dir.path};
        const outcome without = run(dir.path, args, formula, with(env, no_cache[0]));
        ASSERT_EQ(run(dir.path, args, formula, env), without);  // the cache made
        if (!r.damage(cache_dir.path)) {
            std::cout << "[  SKIPPED ] " << r.name << ": cannot be set up here\n";
            continue;
        }
        std::vector<std::string> nobody;
        if (r.as_nobody) {
            nobody = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"};
            if (geteuid() != 0) {
                std::cout << "[  SKIPPED ] " << r.name << ": needs root\n";
                continue;
            }
        }
        latex.runs();
        std::vector<std::string> argv = nobody;
        argv.push_back(binary);
        argv.insert(argv.end(), args.begin(), args.end());
        const run_output damaged = run_program(argv, formula, dir.path, env);
        EXPECT_EQ(damaged.status, without.status) << damaged.err;
        EXPECT_EQ(damaged.out, without.out);
        EXPECT_EQ(damaged.err, without.err);
        EXPECT_EQ(read_file(dir.file("eq.png")), without.files.at("eq.png"));
        EXPECT_EQ(list_dir(dir.path), std::vector<std::string>{"eq.png"});
        unlink(dir.file("eq.png").c_str());
        const std::vector<std::string> runs = latex.runs();
        if (r.remade) {
            EXPECT_EQ(runs, (std::vector<std::string>{"dump", "cache"}));
        } else {
            for (const std::string& kind : runs)
                EXPECT_EQ(kind, "cold");
        }
    }
}

// On a full disk no format can be made: the run goes on without one.
TEST(FormatCache, AFullDiskChangesOnlyTheSpeed) {
    temp_dir dir, small;
    if (geteuid() != 0 || mount("tmpfs", small.path.c_str(), "tmpfs", 0, "size=1m") != 0) {
        GTEST_SKIP() << "mounting a small file system needs root";
    }
    const std::vector<std::string> args = {"-o", "eq.png", "-p", "\\usepackage{amsmath}"};
    const outcome without = run(dir.path, args, "\\binom{n}{k}", no_cache);
    const outcome full = run(dir.path, args, "\\binom{n}{k}", {"XDG_CACHE_HOME=" + small.path});
    EXPECT_EQ(full, without);
    // Nothing left behind that fills it.
    EXPECT_EQ(list_dir(small.path + "/mathrast").size(), 1u);  // the lock
    umount(small.path.c_str());
}

// The shared road of a batch loads the format too.
TEST(FormatCache, SharedRunsLoadTheFormat) {
    temp_dir dir, cache_dir;
    recording_latex latex;
    const std::vector<std::string> env = {latex.path(), "XDG_CACHE_HOME=" + cache_dir.path};
    std::string jobs;
    for (const char* f : {"x^2", "\\frac{a}{b}", "\\sqrt{2}", "\\sum_i i"})
        jobs += std::string("{\"formula\":\"") + (f[0] == '\\' ? "\\" : "") + f + "\",\"output\":\"" +
                std::to_string(jobs.size()) + ".png\",\"options\":[\"-p\",\"\\\\usepackage{amsmath}\"]}\n";
    for (int round = 0; round < 2; ++round) {
        run_output r = run_program({binary, "-B", "-v"}, jobs, dir.path, env);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.err.find(", 4 on the shared road\n"), std::string::npos) << r.err;
        // The first batch also probes what the formulas' words mean: the
        // probe's runs load the formats too (LaTeX's own, for the state
        // without a preamble, and the batch's); the next batch reads the
        // meanings from the cache.
        std::vector<std::string> runs = latex.runs();
        if (round == 0) {
            EXPECT_EQ(std::count(runs.begin(), runs.end(), "dump"), 2) << testing::PrintToString(runs);
            runs.erase(std::remove(runs.begin(), runs.end(), "dump"), runs.end());
            runs.erase(std::unique(runs.begin(), runs.end()), runs.end());
        }
        EXPECT_EQ(runs, std::vector<std::string>{"cache"});
    }
}

}  // namespace
