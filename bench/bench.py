#!/usr/bin/env python3
"""Times mathrast against the bare tool chain (the floor) and a peer.

For every formula of the corpus, in the same loop and interleaved:
  mathrast  the built binary with -o, end to end, its preamble's format in
            the cache (made before the timed runs; the cache is the
            benchmark's own, under its temporary directory);
  cold      the same with the cache off (MATHRAST_CACHE=off): LaTeX's own
            format and the preamble read on every run;
  floor     the very programs mathrast ran for the formula (latex with the
            cached format, dvips, gs, each growth pass included), with their
            arguments, environments and input files as mathrast gave them,
            recorded through stand-ins on PATH and replayed back to back by a
            minimal /bin/sh script (what a perfect driver would cost); it
            cannot drift from what mathrast does;
  peer      the same document through latex and then
            dvipng -T tight -D 100 --depth -bg Transparent.
Then the instructions of mathrast's own process (callgrind, children not
traced), its peak resident memory, and how time and memory grow with -r and
-s. Prints a Markdown report; nothing here fails on a figure.
"""

import argparse
import datetime
import glob
import os
import platform
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
MKTEX_OFF = {"MKTEXPK": "0", "MKTEXTFM": "0", "MKTEXMF": "0"}


def read_corpus(path):
    jobs = []
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.rstrip("\n")
            if not line or line.startswith("#"):
                continue
            name, options, formula = line.split("\t")
            jobs.append((name, options.split(), formula))
    return jobs


def spawn(argv, cwd, env, stdin_data=None, stdout=subprocess.DEVNULL, stderr=None):
    """Starts one program without a shell and waits for it."""
    proc = subprocess.Popen(argv, cwd=cwd, env=env, stdout=stdout, stderr=stderr,
                            stdin=subprocess.PIPE if stdin_data is not None else subprocess.DEVNULL)
    if stdin_data is not None:
        proc.stdin.write(stdin_data.encode())
        proc.stdin.close()
    return proc.wait()


class Job:
    def __init__(self, binary, name, options, formula, root):
        self.binary, self.name, self.options, self.formula = binary, name, options, formula
        self.dir = os.path.join(root, name)
        os.makedirs(self.dir)
        # The floor's and the peer's own directories; both get the document
        # that mathrast writes.
        self.floor_dir = os.path.join(self.dir, "floor")
        self.peer_dir = os.path.join(self.dir, "peer")
        for d in (self.floor_dir, self.peer_dir):
            os.makedirs(d)
        base = dict(os.environ, **MKTEX_OFF)
        self.latex_env = dict(base, openin_any="p", openout_any="p", shell_escape="f",
                              TEXINPUTS=".:" + self.dir + ":")
        self.latex_env.pop("TEXMFOUTPUT", None)
        self.run_mathrast()  # fails early on a formula that does not render
        self.floor_script = os.path.join(self.floor_dir, "floor.sh")
        with open(self.floor_script, "w") as f:
            f.write(self.floor_text(record_runs(self)))
        shutil.copy(os.path.join(self.floor_dir, "formula.tex"), self.peer_dir)

    def floor_text(self, runs):
        """The floor: the recorded runs, one line each, variables as shell
        prefixes (no extra process), the private directory replaced by the
        floor's own."""
        def q(word):
            return "'" + word.replace("'", "'\\''") + "'"

        lines = ["cd " + q(self.floor_dir)]
        for run in runs:
            fix = lambda text: text.replace(run["cwd"], self.floor_dir)
            unset = "".join("-u " + k + " " for k in sorted(run["unset"]))
            prefix = ("env " + unset) if unset else ""
            assigns = "".join(k + "=" + q(fix(v)) + " " for k, v in sorted(run["set"].items()))
            lines.append(prefix + assigns + " ".join(q(fix(w)) for w in run["argv"])
                         + " < /dev/null > /dev/null 2>&1")
        return "\n".join(lines) + "\n"

    def mathrast_argv(self, extra=()):
        return [self.binary] + self.options + list(extra) + ["-o", "eq.png"]

    def run_mathrast(self, extra=(), env=None, cache=True):
        if not cache:
            env = dict(env or os.environ, MATHRAST_CACHE="off")
        start = time.perf_counter()
        code = spawn(self.mathrast_argv(extra), self.dir, env or os.environ,
                     stdin_data=self.formula)
        took = time.perf_counter() - start
        if code != 0:
            raise SystemExit("mathrast failed on %s" % self.name)
        return took

    def run_floor(self):
        start = time.perf_counter()
        spawn(["/bin/sh", self.floor_script], self.floor_dir, os.environ, stdin_data=self.formula)
        return time.perf_counter() - start

    def run_peer(self):
        d = self.peer_dir
        start = time.perf_counter()
        spawn(["latex", "formula.tex"], d, self.latex_env)
        spawn(["dvipng", "-T", "tight", "-D", "100", "--depth", "-bg", "Transparent",
               "formula.dvi"], d, self.latex_env)
        return time.perf_counter() - start

    def peak_rss_kib(self, preload, extra=()):
        record = os.path.join(self.dir, "rss.txt")
        if os.path.exists(record):
            os.unlink(record)
        env = dict(os.environ, LD_PRELOAD=preload, BENCH_PEAK_RSS_FILE=record)
        self.run_mathrast(extra, env)
        with open(record) as f:
            return int(f.read().split()[0])

    def instructions(self, trace_children):
        out = os.path.join(self.dir, "cg")
        for old in glob.glob(out + ".*"):
            os.unlink(old)
        argv = ["valgrind", "--tool=callgrind", "--trace-children=" + ("yes" if trace_children else "no"),
                "--callgrind-out-file=" + out + ".%p"] + self.mathrast_argv()
        spawn(argv, self.dir, os.environ, stdin_data=self.formula, stderr=subprocess.DEVNULL)
        own, total = None, 0
        for path in glob.glob(out + ".*"):
            with open(path) as f:
                text = f.read()
            m = re.search(r"^summary: (\d+)", text, re.M) or re.search(r"^totals: (\d+)", text, re.M)
            count = int(m.group(1)) if m else 0
            total += count
            cmd = re.search(r"^cmd:\s+(\S+)", text, re.M)
            if cmd and cmd.group(1) == self.binary:
                own = count
        return own, total


# Stands in for one tool: records its working directory, arguments and
# environment (and the document, for latex), then runs the real program.
SHIM = """#!/bin/sh
n=$(ls "$BENCH_RECORD" | wc -l)
{ printf '%s\\0' "$PWD" "$(basename "$0")" "$@"; } > "$BENCH_RECORD/$n.argv"
env -0 > "$BENCH_RECORD/$n.env"
if [ "$(basename "$0")" = latex ]; then cp formula.tex "$BENCH_RECORD/../formula.tex"; fi
PATH="$BENCH_REAL_PATH"
export PATH
exec "$(basename "$0")" "$@"
"""


def record_runs(job):
    """The programs mathrast runs for the job, in order, as it runs them;
    the document it wrote is left in the floor's directory."""
    shims = os.path.join(job.dir, "shims")
    record = os.path.join(job.dir, "record", "runs")
    os.makedirs(shims)
    os.makedirs(record)
    for tool in ("latex", "dvips", "gs", "kpsewhich"):
        path = os.path.join(shims, tool)
        with open(path, "w") as f:
            f.write(SHIM)
        os.chmod(path, 0o755)
    env = dict(os.environ, PATH=shims + ":" + os.environ["PATH"], BENCH_RECORD=record,
               BENCH_REAL_PATH=os.environ["PATH"])
    # latex found elsewhere on PATH is another key to the format cache: the
    # first run through the stand-ins makes its format, the second is the
    # one recorded.
    job.run_mathrast(env=env)
    shutil.rmtree(record)
    os.makedirs(record)
    job.run_mathrast(env=env)
    shutil.copy(os.path.join(job.dir, "record", "formula.tex"), job.floor_dir)
    runs = []
    for n in sorted(int(name.split(".")[0]) for name in os.listdir(record) if name.endswith(".argv")):
        with open(os.path.join(record, "%d.argv" % n), "rb") as f:
            words = f.read().decode().split("\0")[:-1]
        with open(os.path.join(record, "%d.env" % n), "rb") as f:
            child_env = dict(e.split("=", 1) for e in f.read().decode().split("\0") if "=" in e)
        for own in ("BENCH_RECORD", "BENCH_REAL_PATH", "PATH"):
            child_env.pop(own, None)
        ours = {k: v for k, v in os.environ.items() if k != "PATH"}
        runs.append({"cwd": words[0], "argv": [words[1]] + words[2:],
                     "set": {k: v for k, v in child_env.items() if ours.get(k) != v},
                     "unset": [k for k in ours if k not in child_env]})
    shutil.rmtree(shims)
    return runs


def version(argv):
    try:
        out = subprocess.run(argv, capture_output=True, text=True).stdout
        return out.splitlines()[0].strip() if out else "?"
    except OSError:
        return "not found"


def machine_stamp():
    cpu = "?"
    try:
        with open("/proc/cpuinfo") as f:
            cpu = next(l.split(":", 1)[1].strip() for l in f if l.startswith("model name"))
    except (OSError, StopIteration):
        pass
    mem = "?"
    try:
        with open("/proc/meminfo") as f:
            mem = "%.0f GiB" % (int(f.readline().split()[1]) / 1048576)
    except OSError:
        pass
    return "%s; %s cores; %s; Linux %s; %s; %s; Ghostscript %s; %s" % (
        cpu, os.cpu_count(), mem, platform.release(), version(["latex", "--version"]),
        version(["dvips", "--version"])[:30], version(["gs", "--version"]),
        version(["dvipng", "--version"]))


def hidpi_section(jobs, reps):
    """-x 2 and -x 3 against the same runs without -x, interleaved."""
    print("## High-density images (-x)\n")
    print("| formula | plain (ms) | -x 2 (ms) | -x 3 (ms) | -x 2 / plain | -x 3 / plain |")
    print("|---|---:|---:|---:|---:|---:|")
    ratios2, ratios3 = [], []
    for job in jobs[::4]:
        runs = {(): [], ("-x", "2"): [], ("-x", "3"): []}
        for extra in runs:
            job.run_mathrast(extra)  # warm
        for _ in range(reps):
            for extra, times in runs.items():
                times.append(job.run_mathrast(extra))
        plain, two, three = (statistics.median(t) for t in runs.values())
        ratios2.append(two / plain)
        ratios3.append(three / plain)
        print("| %s | %.1f | %.1f | %.1f | %.3f | %.3f |" % (
            job.name, plain * 1e3, two * 1e3, three * 1e3, two / plain, three / plain))
        sys.stdout.flush()
    print("| **median** | | | | **%.3f** | **%.3f** |\n" % (
        statistics.median(ratios2), statistics.median(ratios3)))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--binary", required=True)
    parser.add_argument("--reps", type=int, default=5, help="timed runs per formula and program")
    parser.add_argument("--callgrind", type=int, default=3, help="formulas measured with callgrind")
    parser.add_argument("--only", help="run only the formulas whose name contains this")
    parser.add_argument("--hidpi-only", action="store_true",
                        help="run only the comparison of -x 2 and -x 3 with plain runs")
    args = parser.parse_args()
    binary = os.path.abspath(args.binary)
    preload = os.path.join(os.path.dirname(binary), "peak_rss.so")

    jobs_spec = read_corpus(os.path.join(HERE, "formulas.tsv"))
    if args.only:
        jobs_spec = [j for j in jobs_spec if args.only in j[0]]
    root = tempfile.mkdtemp(prefix="mathrast-bench-")
    # The benchmark's own format cache, made by the first runs.
    os.environ["XDG_CACHE_HOME"] = os.path.join(root, "cache")
    try:
        jobs = [Job(binary, n, o, f, root) for n, o, f in jobs_spec]
        if args.hidpi_only:
            hidpi_section(jobs, args.reps)
            return
        print("# mathrast benchmark\n")
        print("Machine: " + machine_stamp() + "  ")
        print("Date: %s; %d timed runs per program and formula, interleaved; times in ms (median)\n"
              % (datetime.date.today().isoformat(), args.reps))
        print("| formula | mathrast | cold | floor | peer | mathrast/floor | mathrast/peer "
              "| cold/peer | mathrast/cold | peak RSS (KiB) |")
        print("|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
        columns = {k: [] for k in ("m", "c", "f", "p", "mf", "mp", "cp", "mc", "rss")}
        for job in jobs:
            job.run_floor()  # warm the file cache
            job.run_mathrast()
            job.run_mathrast(cache=False)
            job.run_peer()
            m, c, fl, pe = [], [], [], []
            for _ in range(args.reps):
                m.append(job.run_mathrast())
                c.append(job.run_mathrast(cache=False))
                fl.append(job.run_floor())
                pe.append(job.run_peer())
            mm, cm, fm, pm = (statistics.median(t) for t in (m, c, fl, pe))
            rss = job.peak_rss_kib(preload)
            row = {"m": mm, "c": cm, "f": fm, "p": pm, "mf": mm / fm, "mp": mm / pm,
                   "cp": cm / pm, "mc": mm / cm, "rss": rss}
            for k, v in row.items():
                columns[k].append(v)
            print("| %s | %.1f | %.1f | %.1f | %.1f | %.3f | %.3f | %.3f | %.3f | %d |" % (
                job.name, mm * 1e3, cm * 1e3, fm * 1e3, pm * 1e3, mm / fm, mm / pm, cm / pm,
                mm / cm, rss))
            sys.stdout.flush()
        med = {k: statistics.median(v) for k, v in columns.items()}
        print("| **median** | %.1f | %.1f | %.1f | %.1f | **%.3f** | **%.3f** | **%.3f** | **%.3f** | %d |\n" % (
            med["m"] * 1e3, med["c"] * 1e3, med["f"] * 1e3, med["p"] * 1e3, med["mf"], med["mp"],
            med["cp"], med["mc"], med["rss"]))
        print("Ratios are medians of the per-formula ratios. mathrast: with its preamble's format "
              "cached; cold: MATHRAST_CACHE=off.\n")

        if args.callgrind > 0 and shutil.which("valgrind"):
            print("## Instructions (callgrind)\n")
            print("| formula | mathrast's own process | whole run, children traced | own share |")
            print("|---|---:|---:|---:|")
            for job in jobs[: args.callgrind]:
                own, _ = job.instructions(False)
                own_traced, total = job.instructions(True)
                share = own_traced / total if own_traced and total else float("nan")
                print("| %s | %s | %s | %.2f%% |" % (
                    job.name, format(own, ","), format(total, ","), share * 100))
                sys.stdout.flush()
            print()

        probe = next((j for j in jobs if j.name == "integral_limits"), jobs[0])
        print("## Growth with -r and -s (%s)\n" % probe.name)
        print("| options | mathrast (ms) | peak RSS (KiB) |")
        print("|---|---:|---:|")
        settings = [["-r", str(r)] for r in (100, 200, 400, 800)] + \
                   [["-s", str(s)] for s in (1, 2, 4, 8)]
        for extra in settings:
            times = [probe.run_mathrast(extra) for _ in range(max(3, args.reps // 2))]
            rss = probe.peak_rss_kib(preload, extra)
            print("| %s | %.1f | %d |" % (" ".join(extra), statistics.median(times) * 1e3, rss))
            sys.stdout.flush()
        print()
        hidpi_section(jobs, args.reps)
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
