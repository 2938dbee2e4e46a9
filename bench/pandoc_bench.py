#!/usr/bin/env python3
"""Pandoc filter benchmark: a real document through pandoc and mathrast-filter.

The document is made from lecture-notes.jsonl (the 213 distinct formulas of
public lecture notes, written for MathJax): each formula in order, then the
first ones again, 399 uses in all, inline maths as $..$ in paragraphs of
six, display maths as $$..$$ paragraphs of their own. In one run, side by
side (medians of --reps runs each):
  pandoc        pandoc alone, --standalone to HTML (the floor);
  first         pandoc with the filter, its defaults, an empty image directory;
  second        the same conversion again, every image in the cache;
and, unless --no-failures, with `mathrast-preamble: false` (the formulas
that need amsmath or amssymb fail): a first conversion (once: failures are
slow) and a second, from the cache. Counts the mathrast processes each
conversion starts. Prints Markdown.

    python3 bench/pandoc_bench.py --binary build/mathrast [--corpus PATH]
"""

import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(HERE)
FILTER = os.path.join(SOURCE, "integrations", "pandoc", "mathrast-filter")
DEFAULT_CORPUS = os.path.join(SOURCE, "bench", "corpus", "lecture-notes.jsonl")
USES = 399
PER_PARAGRAPH = 6

# Counts its starts in a file beside it, then runs mathrast.
COUNTER = """#!/bin/sh
echo >> '{log}'
exec '{real}' "$@"
"""


def read_corpus(path):
    """The corpus's rows: {"formula": ..., "environment": "math" or "displaymath"}."""
    with open(path, encoding="utf-8") as f:
        return [json.loads(line) for line in f if line.strip()]


def lecture_notes_markdown(rows, uses=USES):
    """A Markdown document that uses the formulas `uses` times in all."""
    lines = ["---", "title: Lecture notes", "---", ""]
    paragraph = []

    def end_paragraph():
        if paragraph:
            lines.extend([" ".join(paragraph), ""])
            paragraph.clear()

    for number in range(1, uses + 1):
        row = rows[(number - 1) % len(rows)]
        if row["environment"] == "displaymath":
            end_paragraph()
            lines.extend(["$$" + row["formula"] + "$$", ""])
        else:
            paragraph.append(f"Item {number}: ${row['formula']}$.")
            if len(paragraph) == PER_PARAGRAPH:
                end_paragraph()
    end_paragraph()
    return "\n".join(lines)


def convert(work, counter, extra, use_filter=True):
    """Seconds of one conversion, and the mathrast processes it started."""
    log = os.path.join(work, "starts")
    if os.path.exists(log):
        os.unlink(log)
    command = ["pandoc", "--standalone", *extra, "notes.md", "-o", "notes.html"]
    if use_filter:
        command[1:1] = ["--filter", FILTER]
    start = time.perf_counter()
    run = subprocess.run(command, cwd=work, env=dict(os.environ, MATHRAST=counter),
                         stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    took = time.perf_counter() - start
    if run.returncode != 0:
        sys.exit(f"pandoc_bench: the conversion failed: {run.stderr.strip()}")
    starts = 0
    if os.path.exists(log):
        with open(log) as f:
            starts = len(f.read().splitlines())
    return took, starts


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--binary", required=True, help="the mathrast program")
    parser.add_argument("--corpus", default=DEFAULT_CORPUS, help="lecture-notes.jsonl")
    parser.add_argument("--reps", type=int, default=3, help="runs of each conversion")
    parser.add_argument("--no-failures", action="store_true",
                        help="leave out the conversions with mathrast-preamble: false")
    args = parser.parse_args()
    if not shutil.which("pandoc"):
        sys.exit("pandoc_bench: pandoc is not installed (scripts/install-deps.sh --tests)")
    if not os.path.isfile(args.corpus):
        sys.exit(f"pandoc_bench: no corpus at {args.corpus}: give its path with --corpus")
    rows = read_corpus(args.corpus)
    document = lecture_notes_markdown(rows)

    top = tempfile.mkdtemp(prefix="pandoc-bench-")
    try:
        counter = os.path.join(top, "mathrast")
        with open(counter, "w") as f:
            f.write(COUNTER.format(log=os.path.join(top, "work", "starts"),
                                   real=os.path.abspath(args.binary)))
        os.chmod(counter, 0o755)
        work = os.path.join(top, "work")

        def fresh():
            shutil.rmtree(work, ignore_errors=True)
            os.mkdir(work)
            with open(os.path.join(work, "notes.md"), "w", encoding="utf-8") as f:
                f.write(document)

        rows_out = []  # (name, seconds, starts)
        times = {}
        fresh()
        times["pandoc"] = [convert(work, counter, [], use_filter=False) for _ in range(args.reps)]
        times["first"], times["second"] = [], []
        for _ in range(args.reps):
            fresh()
            times["first"].append(convert(work, counter, []))
            times["second"].append(convert(work, counter, []))
        plans = [("pandoc", "pandoc alone (no filter)"),
                 ("first", "filter, defaults, empty cache"),
                 ("second", "filter, defaults, second conversion")]
        if not args.no_failures:
            no_preamble = ["-M", "mathrast-preamble=false"]
            fresh()
            times["failing first"] = [convert(work, counter, no_preamble)]
            times["failing second"] = [convert(work, counter, no_preamble) for _ in range(args.reps)]
            plans += [("failing first", "filter, `mathrast-preamble: false`, empty cache"),
                      ("failing second", "filter, `mathrast-preamble: false`, second conversion")]
        for key, name in plans:
            rows_out.append((name, statistics.median(t for t, _ in times[key]),
                             max(s for _, s in times[key]), len(times[key])))
    finally:
        shutil.rmtree(top, ignore_errors=True)

    floor = rows_out[0][1]
    print(f"{len(rows)} distinct formulas, {USES} uses; medians of the runs shown.\n")
    print("| conversion | runs | seconds | vs pandoc alone | mathrast processes |")
    print("|---|---:|---:|---:|---:|")
    for name, seconds, starts, runs in rows_out:
        print(f"| {name} | {runs} | {seconds:.2f} | {seconds / floor:.1f}× | {starts} |")


if __name__ == "__main__":
    main()
