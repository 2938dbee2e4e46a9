#!/usr/bin/env python3
"""Real work through the batch: corpora as their authors wrote them.

For each corpus (one JSON object a line: "formula", "environment"), in one
run, side by side:
  batch      mathrast -B -v on every job: jobs/s, and the share of jobs on
             the shared road (from -v's last line);
  successes  mathrast -B on the jobs that succeed;
  lone       mathrast -o on a sample of the successes and of the failures,
             one after another: the lone rate, and the failing jobs' lone time;
and then a batch of N ordinary jobs with -x 2 against the same without it.
Prints Markdown; nothing here fails on a figure.
"""

import argparse
import json
import os
import random
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import batch_bench  # noqa: E402  (the 400 ordinary jobs)

ENV = dict(os.environ, MKTEXPK="0", MKTEXTFM="0", MKTEXMF="0")
SHARED = re.compile(r"(\d+) jobs done, (\d+) failed, [0-9.]+ jobs/s, (\d+) on the shared road")


def read_corpus(path):
    with open(path, encoding="utf-8") as f:
        return [json.loads(l) for l in f if l.strip()]


def jobs_of(rows, preamble, extra=()):
    options = (["-p", preamble] if preamble else []) + list(extra)
    return [{"formula": r["formula"], "output": "img/f%d.png" % i,
             "options": ["-e", r.get("environment", "displaymath")] + options, "id": i}
            for i, r in enumerate(rows)]


def batch(binary, jobs, work, cwd_files=(), env=ENV):
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(os.path.join(work, "img"))
    for f in cwd_files:
        shutil.copy(f, work)
    data = "".join(json.dumps(j) + "\n" for j in jobs).encode()
    start = time.perf_counter()
    p = subprocess.run([binary, "-B", "-v"], input=data, cwd=work, env=env, capture_output=True)
    took = time.perf_counter() - start
    results = [json.loads(l) for l in p.stdout.splitlines()]
    m = SHARED.findall(p.stderr.decode(errors="replace"))
    shared = int(m[-1][2]) if m else 0
    return took, results, shared


def lone(binary, jobs, work, cwd_files=(), env=ENV):
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(os.path.join(work, "img"))
    for f in cwd_files:
        shutil.copy(f, work)
    start = time.perf_counter()
    for j in jobs:
        subprocess.run([binary] + j["options"] + ["-o", j["output"]], input=j["formula"].encode(),
                       cwd=work, env=env, capture_output=True)
    return time.perf_counter() - start


def corpus_section(binary, name, rows, preamble, root, sample, cwd_files=(), texinputs=None, pairs=3):
    """cwd_files are copied beside the jobs; texinputs, a directory of the
    project's packages, goes on the caller's TEXINPUTS (the files stay the
    same from one batch to the next, as a project's do)."""
    env = dict(ENV, TEXINPUTS=texinputs + ":") if texinputs else ENV
    jobs = jobs_of(rows, preamble)
    # The first batch with a preamble pays its format and the meaning
    # probe's rounds; the next ones (same preamble) read both from the cache.
    cold, results, shared = batch(binary, jobs, os.path.join(root, "b"), cwd_files, env)
    ok = [j for j, r in zip(jobs, results) if r["status"] == 0]
    bad = [j for j, r in zip(jobs, results) if r["status"] != 0]
    # The whole corpus and its successes in interleaved pairs, the failures'
    # lone runs as often: the medians, as one run of each is noise.
    tooks, ok_tooks, bad_tooks = [], [], []
    ok_shared = 0
    rng = random.Random(1)
    ok_sample = rng.sample(ok, min(sample, len(ok)))
    bad_sample = rng.sample(bad, min(sample, len(bad)))
    for _ in range(pairs):
        tooks.append(batch(binary, jobs, os.path.join(root, "b"), cwd_files, env)[0])
        if ok:
            ok_took_once, _, ok_shared = batch(binary, ok, os.path.join(root, "s"), cwd_files, env)
            ok_tooks.append(ok_took_once)
        if bad:
            bad_tooks.append(lone(binary, bad_sample, os.path.join(root, "l"), cwd_files, env))
    took = statistics.median(tooks)
    ok_took = statistics.median(ok_tooks) if ok else 0
    lone_ok = lone(binary, ok_sample, os.path.join(root, "l"), cwd_files, env) / max(1, len(ok_sample))
    lone_bad = statistics.median(bad_tooks) / max(1, len(bad_sample)) if bad else 0
    bad_lone_total = lone_bad * len(bad)
    successes_rate = len(ok) / ok_took if ok_took else 0
    print("### %s (preamble: `%s`)\n" % (name, preamble or "none"))
    print("| figure | value |")
    print("|---|---:|")
    print("| jobs, of them failing | %d, %d |" % (len(jobs), len(bad)))
    print("| whole corpus, first batch with this preamble (format and meaning probe) | %.2f s |" % cold)
    print("| whole corpus through the batch (median of %d) | %.2f s (%.1f jobs/s) |" % (
        pairs, took, len(jobs) / took))
    print("| jobs on the shared road | %d of %d (%.1f %%); of the successes %d of %d (%.1f %%) |" % (
        shared, len(jobs), 100.0 * shared / len(jobs), ok_shared, len(ok),
        100.0 * ok_shared / max(1, len(ok))))
    print("| successes alone through the batch (median of %d) | %.2f s (%.1f jobs/s) |" % (
        pairs, ok_took, successes_rate))
    print("| lone run of a success (sample of %d) | %.0f ms (%.1f jobs/s) |" % (
        len(ok_sample), lone_ok * 1e3, 1 / lone_ok if lone_ok else 0))
    print("| **successes: batch rate / lone rate** | **%.1f** |" % (successes_rate * lone_ok))
    if bad:
        print("| lone run of a failure (sample of %d, median of %d rounds) | %.0f ms |" % (
            len(bad_sample), pairs, lone_bad * 1e3))
        limit = ok_took + 0.6 * bad_lone_total
        print("| successes' batch + 0.6 x the failures' lone time | %.2f s |" % limit)
        print("| **whole corpus / that bound** | **%.2f** |" % (took / limit))
    print()
    sys.stdout.flush()


def hidpi_section(binary, count, root, pairs=3):
    jobs = batch_bench.corpus(count)
    twice = [dict(j, options=j["options"] + ["-x", "2"]) for j in jobs]
    batch(binary, jobs, os.path.join(root, "x1"))  # the format and meanings, once
    batch(binary, twice, os.path.join(root, "x2"))
    # Interleaved pairs, the median of each side: one run of each is noise.
    plains, denses = [], []
    for _ in range(pairs):
        plains.append(batch(binary, jobs, os.path.join(root, "x1"))[0])
        dense, results, shared = batch(binary, twice, os.path.join(root, "x2"))
        denses.append(dense)
    plain, dense = statistics.median(plains), statistics.median(denses)
    print("### %d ordinary jobs with -x 2\n" % count)
    print("%d interleaved pairs of batches, medians.\n" % pairs)
    print("| batch | seconds | on the shared road |")
    print("|---|---:|---:|")
    print("| without -x | %.2f | |" % plain)
    print("| with -x 2 | %.2f | %d of %d |" % (dense, shared, len(jobs)))
    print("| **-x 2 / without** | **%.2f** | |\n" % (dense / plain))


# More corpora in corpus/ (see corpus/README.md): name, jobs, preamble, and
# the directory of the packages the preamble loads (copied beside the jobs).
MORE_CORPORA = [
    ("notation package", "notation.jsonl", "\\usepackage{mlnotation}", "notation"),
    ("amsmath's testmath.tex", "testmath.jsonl",
     "\\usepackage{amsmath,amsthm,amssymb}\\usepackage{testmathdefs}", "testmath"),
    ("amsmath's user guide", "amsldoc.jsonl",
     "\\usepackage{amsmath,amssymb,amscd}\\newcommand{\\vect}[1]{\\mathbf{#1}}", None),
    ("sympy docstrings", "sympy.jsonl",
     "\\usepackage{amsmath,amsthm,amssymb,amsfonts}\\usepackage{bm}", None),
    ("mpmath docstrings", "mpmath.jsonl",
     "\\usepackage{amsmath,amsthm,amssymb,amsfonts}\\usepackage{bm}", None),
    ("networkx docstrings", "networkx.jsonl",
     "\\usepackage{amsmath,amsthm,amssymb,amsfonts}\\usepackage{bm}", None),
]


def tool_versions():
    lines = []
    for argv in (["latex", "--version"], ["dvips", "--version"], ["gs", "--version"]):
        try:
            out = subprocess.run(argv, capture_output=True, text=True).stdout.strip().splitlines()
            lines.append("%s: %s" % (argv[0], out[0] if out else "?"))
        except OSError:
            lines.append("%s: not found" % argv[0])
    return lines


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--binary", required=True)
    parser.add_argument("--sample", type=int, default=20, help="lone runs per sample")
    parser.add_argument("--hidpi-jobs", type=int, default=400)
    parser.add_argument("--corpus", action="append", default=[],
                        help="NAME=PATH[:PREAMBLE_FILE], more corpora (notation packages)")
    parser.add_argument("--only", help="only the corpora of corpus/ whose name has this ('-x': the -x runs)")
    parser.add_argument("--no-more", action="store_true",
                        help="only the lecture notes (and --corpus), not the corpora of corpus/")
    args = parser.parse_args()
    binary = os.path.abspath(args.binary)
    root = tempfile.mkdtemp(prefix="mathrast-corpus-bench-")
    try:
        print("# Real corpora through the batch\n")
        for line in tool_versions():
            print("* " + line)
        print()
        notes = read_corpus(os.path.join(HERE, "corpus", "lecture-notes.jsonl"))
        if not args.only:
            corpus_section(binary, "lecture notes", notes, "\\usepackage{amsmath,amssymb}", root, args.sample)
            corpus_section(binary, "lecture notes", notes, "", root, args.sample)
        for spec in args.corpus:
            name, rest = spec.split("=", 1)
            path, _, package = rest.partition(":")
            files = [package] if package else []
            preamble = "\\usepackage{amsmath,amssymb}" + (
                "\\usepackage{%s}" % os.path.splitext(os.path.basename(package))[0] if package else "")
            corpus_section(binary, name, read_corpus(path), preamble, root, args.sample, files)
        if not args.no_more:
            for name, path, preamble, package_dir in MORE_CORPORA:
                if args.only and args.only not in name:
                    continue
                packages = os.path.join(HERE, "corpus", package_dir) if package_dir else None
                corpus_section(binary, name, read_corpus(os.path.join(HERE, "corpus", path)), preamble,
                               root, args.sample, texinputs=packages)
        if not args.only or args.only == "-x":
            hidpi_section(binary, args.hidpi_jobs, root)
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
