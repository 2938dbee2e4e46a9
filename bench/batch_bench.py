#!/usr/bin/env python3
"""Batch benchmark: mathrast -B against lone runs of the same jobs and a peer.

The corpus is bench/formulas.tsv, made into N distinct jobs (each formula,
then the same with "+1", "+2", ... appended). In one run, side by side:
  batch     mathrast -B on all N jobs;
  lone      mathrast -o for each job, one after another (or a sample of them);
  peer      the same formulas as pages of ONE latex run, then ONE
            dvipng -T tight -D 100 --depth -bg Transparent run;
then where the batch's time goes (latex, dvips, gs on a shared document of
the same pages, the rest being mathrast's own work), and the batch's peak
resident memory at N and at --growth jobs. Prints Markdown.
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
ENV = dict(os.environ, MKTEXPK="0", MKTEXTFM="0", MKTEXMF="0")


def corpus(count):
    rows = []
    with open(os.path.join(HERE, "formulas.tsv"), encoding="utf-8") as f:
        for line in f:
            line = line.rstrip("\n")
            if line and not line.startswith("#"):
                name, options, formula = line.split("\t")
                rows.append((name, options.split(), formula))
    jobs = []
    k = 0
    while len(jobs) < count:
        for name, options, formula in rows:
            if len(jobs) == count:
                break
            text = formula if k == 0 else "%s+%d" % (formula, k)
            jobs.append({"formula": text, "output": "img/%s-%d.png" % (name, k),
                         "options": options, "id": len(jobs)})
        k += 1
    return jobs


def shared_devices(sizes, passes=1, per_pixel=2, new_size=200000 * 8, longest=128):
    """The page device of each page (w, h) as the batch's shared pass
    chooses them: runs of pages share the largest size where that costs
    less than a new one (a new size as many bits as 1.6 million sent out)."""
    best, start = [0] + [None] * len(sizes), [0] * (len(sizes) + 1)
    for j in range(1, len(sizes) + 1):
        w = h = 0
        for i in range(j - 1, max(-1, j - 1 - longest), -1):
            w, h = max(w, sizes[i][0]), max(h, sizes[i][1])
            if i + 1 < j and w * h > (1 << 28):
                break
            cost = best[i] + passes * new_size + per_pixel * w * h * (j - i)
            if best[j] is None or cost < best[j]:
                best[j], start[j] = cost, i
    devices, j = [None] * len(sizes), len(sizes)
    while j > 0:
        i = start[j]
        d = (max(s[0] for s in sizes[i:j]), max(s[1] for s in sizes[i:j]))
        devices[i:j] = [d] * (j - i)
        j = i
    return devices


def run_batch(binary, jobs, work, preload=None):
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(os.path.join(work, "img"))
    data = "".join(json.dumps(j) + "\n" for j in jobs).encode()
    env = dict(ENV)
    record = os.path.join(work, "rss.txt")
    if preload:
        env.update(LD_PRELOAD=preload, BENCH_PEAK_RSS_FILE=record)
    start = time.perf_counter()
    p = subprocess.run([binary, "-B"], input=data, cwd=work, env=env, capture_output=True)
    took = time.perf_counter() - start
    results = [json.loads(l) for l in p.stdout.splitlines()]
    failed = sum(1 for r in results if r["status"] != 0)
    # The preload's record: peak RSS (KiB), own user and system CPU (us).
    usage = [int(v) for v in open(record).read().split()[:3]] if preload else None
    return took, len(results), failed, usage


def run_lone(binary, jobs, work):
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(os.path.join(work, "img"))
    start = time.perf_counter()
    for j in jobs:
        subprocess.run([binary] + j["options"] + ["-o", j["output"]], input=j["formula"].encode(),
                       cwd=work, env=ENV, capture_output=True)
    return time.perf_counter() - start


def coprocess(binary, reps, work, pause):
    """Each formula of the corpus (with its own options), as a lone run and as
    a job written to one `mathrast -B` kept open, its result awaited before
    the next is written; interleaved, with the same pause before each (the
    caller's own time between formulas, not counted). Per-job medians."""
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(os.path.join(work, "img"))
    jobs = corpus(40)
    batch = subprocess.Popen([binary, "-B"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             cwd=work, env=ENV)
    lone_times, co_times, ratios = [], [], []
    try:
        for rep in range(reps):
            for j in jobs:
                time.sleep(pause)
                start = time.perf_counter()
                subprocess.run([binary] + j["options"] + ["-o", j["output"]], input=j["formula"].encode(),
                               cwd=work, env=ENV, capture_output=True)
                lone = time.perf_counter() - start
                time.sleep(pause)
                line = json.dumps(dict(j, output="img/co-" + os.path.basename(j["output"]))) + "\n"
                start = time.perf_counter()
                batch.stdin.write(line.encode())
                batch.stdin.flush()
                result = json.loads(batch.stdout.readline())
                co = time.perf_counter() - start
                if result["status"] != 0:
                    raise RuntimeError("co-process job failed: %r" % result)
                lone_times.append(lone)
                co_times.append(co)
                ratios.append(co / lone)
    finally:
        batch.stdin.close()
        batch.wait()
    return statistics.median(lone_times), statistics.median(co_times), statistics.median(ratios)


def option(words, flag, default):
    for i, w in enumerate(words[:-1]):
        if w == flag:
            return words[i + 1]
    return default


def shared_document(jobs):
    # The peer gets each job's own environment, and the union of preambles.
    preambles = sorted({option(j["options"], "-p", "") for j in jobs})
    text = "\\nonstopmode\n\\documentclass[12pt]{article}\n\\pagestyle{empty}\n"
    text += "\n".join(preambles) + "\n\\begin{document}\n"
    for i, j in enumerate(jobs):
        env = option(j["options"], "-e", "displaymath")
        text += ("\\setcounter{page}{%d}\\setcounter{equation}{0}\n\\begin{%s}\n.%s\\end{%s}\n"
                 "\\clearpage\n" % (i + 1, env, j["formula"], env))
    return text + "\\end{document}\n"


def timed(argv, cwd, extra_env=None):
    start = time.perf_counter()
    subprocess.run(argv, cwd=cwd, env=dict(ENV, **(extra_env or {})), capture_output=True)
    return time.perf_counter() - start


def peer_and_stages(jobs, work):
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    with open(os.path.join(work, "formula.tex"), "w", encoding="utf-8") as f:
        f.write(shared_document(jobs))
    latex = timed(["latex", "formula.tex"], work)
    dvipng = timed(["dvipng", "-q", "-T", "tight", "-D", "100", "--depth", "-bg", "Transparent",
                    "-o", "peer%d.png", "formula.dvi"], work)
    # The box pass, as the batch runs it in a process's first shared run (its
    # boxes are worked out from the DVI file after that, and checked against
    # these there): every font resident, none copied (the map is looked up
    # once a batch; counted here once a run). Its time is shown apart.
    start = time.perf_counter()
    map_path = subprocess.run(["kpsewhich", "-format=map", "psfonts.map"], env=ENV,
                              capture_output=True, text=True).stdout.strip()
    with open(map_path, encoding="latin-1") as f, \
            open(os.path.join(work, "resident.map"), "w", encoding="latin-1") as out:
        for line in f:
            out.write(line if line.lstrip()[:1] in ("%", "*", "#", ";", "")
                      else " ".join(w for w in line.split() if not w.startswith("<")) + "\n")
    # The headers empty, found first, as the batch has them: the boxes need
    # none of their PostScript in every page's file.
    os.makedirs(os.path.join(work, "headers"))
    for header in ("tex.pro", "texps.pro", "special.pro", "color.pro", "l3backend-dvips.pro"):
        open(os.path.join(work, "headers", header), "w").close()
    lookup = time.perf_counter() - start
    # Its page files in memory where there is /dev/shm, as the batch makes them.
    shm = tempfile.mkdtemp(dir="/dev/shm") if os.path.isdir("/dev/shm") else None
    dvips = lookup + timed(["dvips", "-R2", "-q", "-E", "-i", "-S", "1", "-u", "resident.map",
                            "-o", os.path.join(shm, "page") if shm else "page", "formula.dvi"],
                           work, {"TEXFONTMAPS": ".", "TEXPSHEADERS": "headers:"})
    if shm:
        for name in os.listdir(shm):
            shutil.move(os.path.join(shm, name), os.path.join(work, name))
        os.rmdir(shm)
    dvips_all = timed(["dvips", "-R2", "-q", "-t", "unknown", "-o", "formula.ps", "formula.dvi"], work)
    pages = sorted(n for n in os.listdir(work) if n.startswith("page"))
    sizes = []
    for name in pages:
        with open(os.path.join(work, name), "rb") as f:
            head = f.read(4096).decode("latin-1")
        box = [int(v) for v in head.split("%%BoundingBox:")[1].split("\n")[0].split()]
        w = 4 * ((box[2] - box[0]) * 100 // 72 + 1)
        h = 4 * ((box[3] - box[1]) * 100 // 72 + 1)
        sizes.append((w, h, box[0], box[1]))
    # One pass over the one file, each page placed from the table and sent
    # out raw into one file, as the batch does (whose one pass sends each
    # page out twice: its mark, then its image); runs of pages on one page
    # device, each at its top left corner, as the batch draws them.
    table, current = "/mr@pages [\n", None
    for (w, h, llx, lly), device in zip(sizes, shared_devices([(w, h) for w, h, _, _ in sizes])):
        table += "[%d %d %d" % (llx, lly, h)
        if device != current:
            table += " %r %r" % (device[0] * 72 / 400, device[1] * 72 / 400)
            current = device
        table += "]\n"
    with open(os.path.join(work, "pages.ps"), "w") as f:
        f.write(table + "] def /mr@n 0 def /bop-hook { mr@pages mr@n get /mr@n mr@n 1 add def"
                " dup length 5 eq { dup 3 2 getinterval << exch /PageSize exch >> setpagedevice } if"
                " aload length 5 eq { pop pop } if"
                " matrix defaultmatrix dup 5 4 -1 roll put setmatrix"
                " neg exch neg exch translate } def\n")
    argv = ["gs", "-dSAFER", "-dBATCH", "-dNOPAUSE", "-dUseFastColor", "-sDEVICE=pbmraw", "-sOutputFile=out.pbm",
            "-r400", "-q", "-f", "pages.ps", "-f", "formula.ps"]
    gs = timed(argv, work)
    return latex, dvipng, dvips_all, gs, dvips


def first_line(argv):
    try:
        out = subprocess.run(argv, env=ENV, capture_output=True, text=True)
    except OSError:
        return "(not found)"
    lines = (out.stdout or out.stderr).strip().splitlines()
    return lines[0].strip() if lines else "(no answer)"


def tool_versions():
    return [("latex", first_line(["latex", "--version"])),
            ("dvips", first_line(["dvips", "--version"])),
            ("gs", first_line(["gs", "--version"])),
            ("dvipng", first_line(["dvipng", "--version"]))]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--binary", required=True)
    parser.add_argument("--jobs", type=int, default=400)
    parser.add_argument("--growth", type=int, default=2000)
    parser.add_argument("--lone-sample", type=int, default=0,
                        help="time lone runs of only this many jobs (0: all)")
    parser.add_argument("--preload", help="peak_rss.so, for the batch's peak memory")
    parser.add_argument("--pairs", type=int, default=3,
                        help="interleaved runs of the batch and the peer (their medians count)")
    parser.add_argument("--coprocess-reps", type=int, default=3,
                        help="rounds of the co-process measurement over the 40 formulas (0: none)")
    parser.add_argument("--pause", type=float, default=0.1,
                        help="seconds between the co-process's jobs (the caller's own time)")
    args = parser.parse_args()
    binary = os.path.abspath(args.binary)
    if args.preload:
        args.preload = os.path.abspath(args.preload)
    root = tempfile.mkdtemp(prefix="mathrast-batch-bench-")
    try:
        jobs = corpus(args.jobs)
        # In the directory of the measured batch, whose preambles' formats
        # are then in the cache, as the peer's latex.fmt is installed: the
        # batch is timed as it runs from the second time on.
        run_batch(binary, jobs, os.path.join(root, "batch"))
        # The batch and the peer in interleaved pairs: the medians, and the
        # median of the pairs' ratios, stand against the machine's noise.
        pairs = []
        usages = []  # with --preload: each batch's peak RSS and own CPU
        for _ in range(args.pairs):
            batch, done, failed, usage = run_batch(binary, jobs, os.path.join(root, "batch"), args.preload)
            stages = peer_and_stages(jobs, os.path.join(root, "peer"))
            pairs.append((batch, stages))
            if usage:
                usages.append(usage)
        batch = statistics.median(b for b, _ in pairs)
        latex, dvipng, dvips, gs, box_pass = (statistics.median(st[i] for _, st in pairs) for i in range(5))
        ratio = statistics.median((st[0] + st[1]) / b for b, st in pairs)
        sample = jobs[: args.lone_sample] if args.lone_sample else jobs
        lone = run_lone(binary, sample, os.path.join(root, "lone"))
        peer = latex + dvipng
        batch_rate = done / batch
        lone_rate = len(sample) / lone
        peer_rate = len(jobs) / peer
        print("# mathrast batch benchmark\n")
        print("Tools: " + "; ".join("%s: %s" % tv for tv in tool_versions()) + "\n")
        print("%d distinct jobs from bench/formulas.tsv (%d failed in the batch); lone runs timed on %d "
              "of them; one run, side by side; the batch and the peer in %d interleaved pairs, their "
              "medians.\n" % (len(jobs), failed, len(sample), len(pairs)))
        print("| road | jobs/s | vs lone runs |")
        print("|---|---:|---:|")
        print("| `mathrast -B` | %.1f | **%.1f×** |" % (batch_rate, batch_rate / lone_rate))
        print("| `mathrast -o` per job (lone runs) | %.1f | 1.0× |" % lone_rate)
        print("| peer: one latex run + one `dvipng -T tight -D 100 --depth -bg Transparent` run | %.1f | %.1f× |"
              % (peer_rate, peer_rate / lone_rate))
        print()
        print("The batch's rate against the peer's: **%.2f** (target at least 0.5; the median of the "
              "pairs' ratios).\n" % ratio)
        own = max(0.0, batch - (latex + dvips + gs) / 2)
        print("Where the batch's time goes (the same pages as one shared run; the batch runs two "
              "such pieces at once, so the wall time is about half of their sum):\n")
        print("| step | whole run (ms) | per job (ms) |")
        print("|---|---:|---:|")
        for name, seconds in (("latex", latex), ("dvips (one file; the pages' boxes worked out)", dvips),
                              ("gs, one pass over all pages, raw renderings (each page once)", gs)):
            print("| %s | %.0f | %.2f |" % (name, seconds * 1e3, seconds * 1e3 / len(jobs)))
        print("| mathrast's own work and waiting (batch wall time less half the three) | %.0f | %.2f |"
              % (own * 1e3, own * 1e3 / len(jobs)))
        print()
        print("A process's first shared run also asks dvips for its pages' boxes (`dvips -E -i`), to "
              "check those it works out: %.0f ms for these pages, %.2f ms a job, once a batch.\n"
              % (box_pass * 1e3, box_pass * 1e3 / len(jobs)))
        if usages:
            user = statistics.median(u[1] for u in usages) / 1e3
            system = statistics.median(u[2] for u in usages) / 1e3
            print("mathrast's own CPU time in the batch (all its threads, none of its children's; "
                  "the median of the %d batches): user %.0f ms, system %.0f ms, together **%.2f ms "
                  "per job** (target under 0.3 ms).\n" % (len(usages), user, system,
                                                        (user + system) / len(jobs)))
        rss = usages[-1][0] if usages else None
        if args.coprocess_reps:
            lone_job, co_job, ratio = coprocess(binary, args.coprocess_reps, os.path.join(root, "co"),
                                                args.pause)
            print("A co-process: the 40 formulas of bench/formulas.tsv (each with its own options) "
                  "%d times, each as a lone run and as one job written to one `mathrast -B` kept "
                  "open, its result awaited before the next job; interleaved, %.0f ms of the "
                  "caller's own time before each.\n" % (args.coprocess_reps, args.pause * 1e3))
            print("| road | median per job (ms) | vs a lone run |")
            print("|---|---:|---:|")
            print("| `mathrast -o` (lone run) | %.1f | 1.00 |" % (lone_job * 1e3))
            print("| `mathrast -B` as a co-process | %.1f | **%.2f** (median of the per-job ratios) |"
                  % (co_job * 1e3, ratio))
            print()
            print("Co-process latency against a lone run's: **%.2f** (target at most 0.35, aim 0.2).\n"
                  % ratio)
        if args.preload:
            growth, gdone, gfailed, gusage = run_batch(binary, corpus(args.growth),
                                                       os.path.join(root, "batch"), args.preload)
            grss = gusage[0]
            print("| jobs | batch time (s) | jobs/s | peak RSS of mathrast (KiB) |")
            print("|---:|---:|---:|---:|")
            print("| %d | %.1f | %.1f | %d |" % (len(jobs), batch, batch_rate, rss))
            print("| %d | %.1f | %.1f | %d |" % (gdone, growth, gdone / growth, grss))
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
