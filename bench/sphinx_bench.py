#!/usr/bin/env python3
"""Sphinx benchmark: mathrast_sphinx against sphinx.ext.imgmath (latex +
dvipng) and against Sphinx with no maths rendering (sphinx.ext.mathjax), on a
large real project, side by side in one run, each build from scratch
(`sphinx-build -E`, empty output, doctree and image caches).

The projects (--project) are documentation as Debian ships it: the
reStructuredText sources under _sources/ of a documentation package, fetched
with apt-get download and extracted into the work directory on first use:
scikit-learn's (python-sklearn-doc: its user guide and hand-written pages)
or GROMACS's (gromacs-data: its reference manual, user guide and how-tos,
the densest in maths of the Sphinx projects Debian ships sources of). Each
is built with a conf.py of ours and a notation package (math_notations.sty)
beside it, loaded in the preamble of both renderers, as a project with its
own macros would: named by absolute path where this mathrast reads such a
file, else by its name alone and found through TEXINPUTS (the report says
which). Also counts the formulas that imgmath renders and checks that
mathrast_sphinx renders every one of them. Each build but imgmath's is made
several times (--repeats), the rows interleaved, and the medians count; the
extension runs mathrast through a small wrapper that records the processor
time each run took, the rendering's own share of its build (the extension's
run renders while Sphinx reads and writes, so its wall-clock time would
not tell). Prints Markdown.

    /usr/bin/python3 bench/sphinx_bench.py --binary build-bench/mathrast [--project gromacs] [--work DIR]
"""

import argparse
import collections
import glob
import html.parser
import os
import shutil
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.dirname(HERE)
# Each project: its Debian package, the directory of its documentation
# there, its root page, and what conf.py says of it beyond the rest.
PROJECTS = {
    "sklearn": dict(package="python-sklearn-doc", doc_dir="python-sklearn-doc", root="contents", conf="""
project = "scikit-learn (benchmark copy)"
# The user guide and the rest of the hand-written pages; left out: the API
# pages generated from docstrings (autosummary stubs, no maths in their
# sources), the gallery of examples, the change logs and the developers' guide.
exclude_patterns = ["_build", "modules/generated", "auto_examples", "whats_new*", "developers"]
"""),
    "gromacs": dict(package="gromacs-data", doc_dir="gromacs", root="index", conf="""
project = "GROMACS (benchmark copy)"
# The reference manual, the user guide, the how-tos and the rest; left out:
# the release notes, the command-line help generated from the programs and
# the developers' manual (no maths in them).
exclude_patterns = ["_build", "release-notes", "onlinehelp", "dev-manual"]
numfig = True
rst_epilog = \"\"\"
.. |Gromacs| replace:: GROMACS
.. |version| replace:: 2022.5
.. _gmx-manual: manual-2022.5.pdf
\"\"\"
"""),
}
ENV = dict(os.environ, MKTEXPK="0", MKTEXTFM="0", MKTEXMF="0")

NOTATIONS = r"""% Notation of the benchmark project: what a statistics text keeps in one place.
\ProvidesPackage{math_notations}
\RequirePackage{amsmath}
\RequirePackage{amssymb}
\newcommand{\R}{\mathbb{R}}
\newcommand{\N}{\mathbb{N}}
\newcommand{\E}{\mathbb{E}}
\newcommand{\Prob}{\mathbb{P}}
\newcommand{\norm}[1]{\left\lVert #1\right\rVert}
\newcommand{\abs}[1]{\left\lvert #1\right\rvert}
\newcommand{\T}{^{\mathsf{T}}}
\newcommand{\vect}[1]{\boldsymbol{#1}}
\DeclareMathOperator*{\argmin}{arg\,min}
\DeclareMathOperator*{\argmax}{arg\,max}
\DeclareMathOperator{\Var}{Var}
\DeclareMathOperator{\Cov}{Cov}
\DeclareMathOperator{\tr}{tr}
\DeclareMathOperator{\sign}{sign}
"""

CONF = """# Benchmark project: a documentation's sources as Debian ships them, rebuilt.
import os
master_doc = {root!r}
extensions = [{extension!r}]
html_theme = "alabaster"
templates_path = ["_templates"]
notations = {notations!r}
imgmath_latex_preamble = r"\\usepackage{{" + notations + "}}"
mathrast_preamble = r"\\usepackage{{amsmath}}\\usepackage{{amssymb}}\\usepackage{{" + notations + "}}"
"""

# imgmath's own template less anyfontsize (texlive-latex-extra), which a
# 12pt document does not need.
IMGMATH_TEMPLATE = r"""\documentclass[12pt]{article}
\usepackage[utf8]{inputenc}
\usepackage{amsmath}
\usepackage{amsthm}
\usepackage{amssymb}
\usepackage{amsfonts}
\usepackage{bm}
\pagestyle{empty}
<%= preamble %>

\begin{document}
\fontsize{<%= fontsize %>}{<%= baselineskip %>}\selectfont <%= math %>
\end{document}
"""


def run(words, **kwargs):
    return subprocess.run(words, check=True, **kwargs)


def prepare(work, project):
    """The project's sources under work/src, from the Debian package."""
    src = os.path.join(work, "src")
    if os.path.isfile(os.path.join(src, project["root"] + ".rst")):
        return src
    os.makedirs(work, exist_ok=True)
    package = project["package"]
    debs = glob.glob(os.path.join(work, package + "_*.deb"))
    if not debs:
        run(["apt-get", "download", package], cwd=work, stdout=subprocess.DEVNULL)
        debs = glob.glob(os.path.join(work, package + "_*.deb"))
    tree = os.path.join(work, "deb")
    run(["dpkg-deb", "-x", debs[0], tree])
    sources = glob.glob(os.path.join(tree, "usr/share/doc", project["doc_dir"], "html/_sources"))[0]
    for path in glob.glob(os.path.join(sources, "**", "*.rst.txt"), recursive=True):
        target = os.path.join(src, os.path.relpath(path, sources)[:-len(".txt")])
        os.makedirs(os.path.dirname(target), exist_ok=True)
        shutil.copyfile(path, target)
    shutil.rmtree(tree)
    with open(os.path.join(src, "math_notations.sty"), "w") as f:
        f.write(NOTATIONS)
    os.makedirs(os.path.join(src, "_templates"), exist_ok=True)
    with open(os.path.join(src, "_templates", "template.tex_t"), "w") as f:
        f.write(IMGMATH_TEMPLATE)
    return src


def absolute_names_read(binary, work):
    """Whether this mathrast reads a package its preamble names by absolute path."""
    package = os.path.join(work, "probe_notations")
    with open(package + ".sty", "w") as f:
        f.write(NOTATIONS)
    out = os.path.join(work, "probe")
    os.makedirs(out, exist_ok=True)
    done = subprocess.run([binary, "-p", r"\usepackage{" + package + "}", "-o",
                           os.path.join(out, "probe.png")], input=r"\R", text=True,
                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=ENV)
    shutil.rmtree(out)
    os.unlink(package + ".sty")
    return done.returncode == 0


def timing_wrapper(work, binary):
    """A command that runs `binary` and appends the processor seconds each
    of its runs took (its own and its tools', user and system) to a file: the
    rendering's own share of a build. Its wall-clock time would say little,
    as the extension's run lasts while Sphinx reads and writes, and the
    difference of two builds, each varying by a second or two, blurs it."""
    record = os.path.join(work, "rendering-seconds.txt")
    wrapper = os.path.join(work, "timed-mathrast")
    with open(wrapper, "w") as f:
        f.write(f"#!{sys.executable}\n"
                "import resource, subprocess, sys\n"
                f"status = subprocess.call([{binary!r}] + sys.argv[1:])\n"
                "used = resource.getrusage(resource.RUSAGE_CHILDREN)\n"
                f"with open({record!r}, 'a') as out:\n"
                "    out.write('%.3f\\n' % (used.ru_utime + used.ru_stime))\n"
                "sys.exit(status)\n")
    os.chmod(wrapper, 0o755)
    return wrapper, record


def rendering_seconds(record):
    """The seconds of the runs recorded since the file was last cleared."""
    try:
        with open(record) as f:
            seconds = sum(float(line) for line in f if line.strip())
    except OSError:
        return None
    os.unlink(record)
    return seconds


def build(work, src, project, name, extension, settings=(), absolute=True, empty_cache=False):
    """One build from scratch; its seconds, its output directory and stderr.
    With `empty_cache`, mathrast's per-user cache (preamble formats, words'
    meanings) starts empty too."""
    conf_dir = os.path.join(work, "conf-" + name)
    out = os.path.join(work, "out-" + name)
    shutil.rmtree(out, ignore_errors=True)
    os.makedirs(conf_dir, exist_ok=True)
    notations = os.path.join(conf_dir, "math_notations") if absolute else "math_notations"
    with open(os.path.join(conf_dir, "conf.py"), "w") as f:
        f.write(CONF.format(extension=extension, notations=notations, root=project["root"]) + project["conf"])
    # The project's files as a project keeps them from one build to the
    # next: written again only when they differ (a package written anew is
    # a changed package to the preamble's format cache).
    for name_ in ("math_notations.sty", os.path.join("_templates", "template.tex_t")):
        source, target = os.path.join(src, name_), os.path.join(conf_dir, name_)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        if not os.path.exists(target) or open(source, "rb").read() != open(target, "rb").read():
            shutil.copyfile(source, target)
    words = ["sphinx-build", "-b", "html", "-E", "-q", "-N", "-c", conf_dir,
             "-d", os.path.join(out, "doctrees")]
    for setting in settings:
        words += ["-D", setting]
    env = dict(ENV, PYTHONPATH=os.path.join(TOP, "integrations", "sphinx"))
    if not absolute:
        env["TEXINPUTS"] = conf_dir + os.pathsep
    if empty_cache:
        cache = os.path.join(work, "cache-" + name)
        shutil.rmtree(cache, ignore_errors=True)
        os.makedirs(cache)
        env["XDG_CACHE_HOME"] = cache
    start = time.monotonic()
    done = subprocess.run(words + [src, os.path.join(out, "html")], env=env,
                          stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    seconds = time.monotonic() - start
    if done.returncode != 0:
        sys.exit(f"sphinx_bench.py: the {name} build failed:\n{done.stderr[-3000:]}")
    return seconds, os.path.join(out, "html"), done.stderr


class Maths(html.parser.HTMLParser):
    """The alt texts of maths images on a page, and of formulas kept as code."""

    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.images, self.failed, self._code = [], [], None

    def handle_starttag(self, tag, attrs):
        a = dict(attrs)
        if tag == "img" and "_images/math/" in a.get("src", ""):
            self.images.append(a.get("alt", ""))
        elif tag == "code" and a.get("class") == "math error":
            self._code = ""

    def handle_startendtag(self, tag, attrs):
        self.handle_starttag(tag, attrs)

    def handle_endtag(self, tag):
        if tag == "code" and self._code is not None:
            self.failed.append(self._code)
            self._code = None

    def handle_data(self, data):
        if self._code is not None:
            self._code += data


def maths_of(html_dir):
    """{page: Maths} for every page of a build."""
    found = {}
    for path in glob.glob(os.path.join(html_dir, "**", "*.html"), recursive=True):
        page = os.path.relpath(path, html_dir)
        if page.startswith(("_sources", "_static", "genindex", "search", "py-modindex")):
            continue
        parser = Maths()
        with open(path, encoding="utf-8") as f:
            parser.feed(f.read())
        found[page] = parser
    return found


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--binary", required=True, help="the mathrast program to measure")
    parser.add_argument("--project", choices=sorted(PROJECTS), default="sklearn",
                        help="the documentation to build (default: sklearn)")
    parser.add_argument("--work", help="where the project and the builds go, kept between runs "
                        "(default: /tmp/mathrast-sphinx-bench, and -<project> but for sklearn)")
    parser.add_argument("--skip-imgmath", action="store_true", help="leave the slow peer out")
    parser.add_argument("--repeats", type=int, default=3,
                        help="builds of each row but imgmath's, interleaved (their medians count)")
    args = parser.parse_args()
    binary = os.path.abspath(args.binary)
    project = PROJECTS[args.project]
    work = os.path.abspath(args.work or "/tmp/mathrast-sphinx-bench" +
                           ("" if args.project == "sklearn" else "-" + args.project))
    src = prepare(work, project)
    absolute = absolute_names_read(binary, work)
    wrapper, record = timing_wrapper(work, binary)
    command = "mathrast_command=" + wrapper

    rows = [("plain", "Sphinx, no maths rendering (sphinx.ext.mathjax)", "sphinx.ext.mathjax", ()),
            ("mathrast", "mathrast_sphinx (defaults: -x 2, notation package)", "mathrast_sphinx",
             (command,)),
            ("mathrast-cold", "mathrast_sphinx, defaults, mathrast's per-user cache empty", "mathrast_sphinx",
             (command,)),
            ("mathrast-1x", "mathrast_sphinx, mathrast_hidpi = 1 (notation package)", "mathrast_sphinx",
             (command, "mathrast_hidpi=1")),
            ("mathrast-plain-preamble", "mathrast_sphinx, mathrast_hidpi = 1, no notation package",
             "mathrast_sphinx", (command, "mathrast_hidpi=1",
                                 r"mathrast_preamble=\usepackage{amsmath}\usepackage{amssymb}"))]
    if not args.skip_imgmath:
        rows.append(("imgmath", "sphinx.ext.imgmath (latex + dvipng, cold cache)", "sphinx.ext.imgmath", ()))
    # Each row but imgmath's built `repeats` times, the rows interleaved so
    # that the machine's slow spells fall on all of them: the medians count.
    results, seconds_of, rendering_of = {}, collections.defaultdict(list), collections.defaultdict(list)
    rendering_seconds(record)
    for round_number in range(max(1, args.repeats)):
        for name, label, extension, settings in rows:
            if name == "imgmath" and round_number > 0:
                continue
            print(f"building {name}...", file=sys.stderr, flush=True)
            results[name] = build(work, src, project, name, extension, settings, absolute,
                                  empty_cache=name == "mathrast-cold")
            seconds_of[name].append(results[name][0])
            rendered = rendering_seconds(record)
            if rendered is not None:
                rendering_of[name].append(rendered)
            print(f"  {results[name][0]:.1f} s", file=sys.stderr, flush=True)
    for name in seconds_of:
        results[name] = (statistics.median(seconds_of[name]),) + results[name][1:]

    sphinx_version = subprocess.run(["sphinx-build", "--version"], stdout=subprocess.PIPE,
                                    text=True).stdout.strip()
    mathrast_pages = maths_of(results["mathrast"][1])
    rendered = sum(len(p.images) for p in mathrast_pages.values())
    failed = sum(len(p.failed) for p in mathrast_pages.values())
    distinct = len(glob.glob(os.path.join(results["mathrast"][1], "_images", "math", "*[0-9a-f].png")))
    pages = len(maths_of(results["plain"][1]))
    print(f"# Sphinx benchmark\n\n{sphinx_version}, project: {project['package']} sources "
          f"({pages} pages built), each build from scratch, one after another in one run.\n")
    print("The notation package is named " + (
        "by absolute path." if absolute else "by its name alone and found through TEXINPUTS: "
        "this mathrast does not read a package named by absolute path (latex's openin_any=p).") + "\n")
    print(f"mathrast_sphinx: {rendered} formulas on the pages rendered ({distinct} distinct images), "
          f"{failed} kept as code.\n")
    reference = results["imgmath"][0] if "imgmath" in results else None
    # The maths' own time: a build's seconds less those of the build without
    # maths rendering; and, for mathrast_sphinx, the processor seconds its
    # mathrast runs took (against imgmath's maths, which latex and dvipng
    # spend on one core, one formula after another).
    plain = results["plain"][0]
    print(f"Each build but imgmath's made {max(1, args.repeats)} times, interleaved: the medians.\n")
    print("| build | seconds | vs imgmath | maths' own seconds (less plain) | vs imgmath's "
          "| mathrast's processor seconds | vs imgmath's maths |\n"
          "|---|---:|---:|---:|---:|---:|---:|")
    for name, label, _, _ in rows:
        seconds = results[name][0]
        vs_imgmath = f"{seconds / reference:.3f}" if reference else "-"
        own = seconds - plain
        own_vs = f"{own / (reference - plain):.3f}" if reference and name != "plain" else "-"
        runs = statistics.median(rendering_of[name]) if rendering_of.get(name) else None
        runs_text = f"{runs:.1f}" if runs is not None else "-"
        runs_vs = f"{runs / (reference - plain):.3f}" if runs is not None and reference else "-"
        print(f"| {label} | {seconds:.1f} | {vs_imgmath} | {own:.1f} | {own_vs} | {runs_text} | {runs_vs} |")
    if reference:
        imgmath_pages = maths_of(results["imgmath"][1])
        imgmath_count = sum(len(p.images) for p in imgmath_pages.values())
        imgmath_distinct = len(glob.glob(os.path.join(results["imgmath"][1], "_images", "math", "*.png")))
        missing = []
        extra = 0
        for page, theirs in imgmath_pages.items():
            ours = collections.Counter(mathrast_pages.get(page, Maths()).images)
            for alt, count in collections.Counter(theirs.images).items():
                if ours[alt] < count:
                    missing.append((page, alt))
            extra += sum((ours - collections.Counter(theirs.images)).values())
        print(f"\nimgmath rendered {imgmath_count} formulas on the pages ({imgmath_distinct} distinct "
              f"images); mathrast_sphinx rendered {len(missing) and 'all but ' + str(len(missing)) or 'every one'}"
              f" of them, and {extra} that imgmath did not.")
        for page, alt in missing[:20]:
            print(f"- not rendered by mathrast_sphinx, on {page}: `{alt}`")
    return 0


if __name__ == "__main__":
    sys.exit(main())
