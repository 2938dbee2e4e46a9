#!/usr/bin/env python3
"""Checks that a batch gives every job exactly what another program gives
it: the result lines (less nothing) and every file left in the directory,
byte for byte. The other program is a reference batch (--reference, e.g. a
build of an earlier commit) or, with --lone, each job's lone run. Used to
check a change of the batch's roads on the benchmark's corpus and on the
lecture notes before it is measured.

  bench/batch_identity.py --binary build/mathrast --reference old/mathrast --jobs 400
  bench/batch_identity.py --binary build/mathrast --lone --corpus notes
  bench/batch_identity.py --binary build/mathrast --lone --jobs-file jobs.jsonl -- -x 2

A jobs file is a batch's input (each line's formula and options; outputs
and ids are made anew), such as a Sphinx build's, kept by a wrapper.
"""

import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from batch_bench import ENV, corpus  # noqa: E402


def notes_corpus(preamble):
    jobs = []
    with open(os.path.join(HERE, "corpus", "lecture-notes.jsonl"), encoding="utf-8") as f:
        for i, line in enumerate(f):
            row = json.loads(line)
            options = ["-e", row["environment"]] + (["-p", preamble] if preamble else [])
            jobs.append({"formula": row["formula"], "output": "img/n%d.png" % i, "options": options,
                         "id": i})
    return jobs


def file_corpus(path):
    jobs = []
    with open(path, encoding="utf-8") as f:
        for i, line in enumerate(f):
            if line.strip():
                row = json.loads(line)
                jobs.append({"formula": row["formula"], "output": "img/f%d.png" % i,
                             "options": row.get("options", []), "id": i})
    return jobs


def files_below(root):
    found = {}
    for here, dirs, names in os.walk(root):
        for name in names:
            path = os.path.join(here, name)
            with open(path, "rb") as f:
                data = f.read()
            if name.endswith(".log"):
                data = data.split(b"\n", 1)[-1]  # its first line has the time of its run
            found[os.path.relpath(path, root)] = data
    return found


def batch(binary, jobs, work, options):
    os.makedirs(os.path.join(work, "img"))
    data = "".join(json.dumps(j) + "\n" for j in jobs).encode()
    p = subprocess.run([binary, "-B", "-v"] + options, input=data, cwd=work, env=ENV, capture_output=True)
    progress = p.stderr.decode().strip().splitlines()
    print("%s: %s" % (os.path.basename(work), progress[-1] if progress else "no progress line"))
    return [json.loads(l) for l in p.stdout.splitlines()], p.returncode


def lone(binary, jobs, work, options):
    os.makedirs(os.path.join(work, "img"))
    results = []
    for j in jobs:
        p = subprocess.run([binary] + options + j["options"] + ["-o", j["output"]],
                           input=j["formula"].encode(), cwd=work, env=ENV, capture_output=True)
        r = {"line": len(results) + 1, "id": j["id"], "output": j["output"], "status": p.returncode}
        if p.returncode == 0:
            r["report"] = p.stdout.decode()
            if p.stderr:
                r["warnings"] = p.stderr.decode()
        else:
            r["error"] = p.stderr.decode()
        results.append(r)
    return results, 0 if all(r["status"] == 0 for r in results) else 1


def comparable(r):
    # What a lone run can be compared on.
    return {k: r[k] for k in ("line", "id", "output", "status", "report", "warnings", "error") if k in r}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--binary", required=True)
    parser.add_argument("--reference", help="another mathrast whose batch is the reference")
    parser.add_argument("--lone", action="store_true", help="each job's lone run is the reference")
    parser.add_argument("--corpus", choices=("bench", "notes"), default="bench")
    parser.add_argument("--preamble", default=r"\usepackage{amsmath,amssymb}",
                        help="the lecture notes' preamble")
    parser.add_argument("--jobs-file", help="a batch's input to take the jobs from instead")
    parser.add_argument("--jobs", type=int, default=400)
    parser.add_argument("options", nargs="*", help="options for every job (after --)")
    args = parser.parse_args()
    if not args.reference and not args.lone:
        parser.error("give --reference or --lone")
    if args.jobs_file:
        jobs = file_corpus(args.jobs_file)[: args.jobs]
    else:
        jobs = corpus(args.jobs) if args.corpus == "bench" else notes_corpus(args.preamble)[: args.jobs]
    root = tempfile.mkdtemp(prefix="mathrast-identity-")
    try:
        got, status = batch(os.path.abspath(args.binary), jobs, os.path.join(root, "new"), args.options)
        if args.lone:
            want, want_status = lone(os.path.abspath(args.binary), jobs, os.path.join(root, "ref"),
                                     args.options)
            got = [comparable(r) for r in got]
        else:
            want, want_status = batch(os.path.abspath(args.reference), jobs, os.path.join(root, "ref"),
                                      args.options)
        bad = 0
        if len(got) != len(want):
            print("%d results, %d expected" % (len(got), len(want)))
            bad += 1
        for a, b in zip(got, want):
            if a != b:
                bad += 1
                if bad <= 5:
                    print("result differs:\n  %s\n  %s" % (json.dumps(a), json.dumps(b)))
        if status != want_status:
            print("exit status %d, expected %d" % (status, want_status))
            bad += 1
        new_files = files_below(os.path.join(root, "new"))
        ref_files = files_below(os.path.join(root, "ref"))
        if sorted(new_files) != sorted(ref_files):
            print("files differ: only here %s; only in the reference %s" % (
                sorted(set(new_files) - set(ref_files))[:5], sorted(set(ref_files) - set(new_files))[:5]))
            bad += 1
        differing = [n for n in new_files if n in ref_files and new_files[n] != ref_files[n]]
        if differing:
            print("%d files with other bytes, e.g. %s" % (len(differing), differing[:5]))
            bad += 1
        failed = sum(1 for r in want if r["status"] != 0)
        print("%d jobs (%d failing), %d files: %s" % (len(jobs), failed, len(ref_files),
                                                       "identical" if not bad else "DIFFERENT"))
        return 1 if bad else 0
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
