#!/usr/bin/env python3
"""End to end: the Sphinx extension mathrast_sphinx with Debian's Sphinx and
the built mathrast, on the project in tests/sphinx_project.

MATHRAST_BINARY names the built program, MATHRAST_SPHINX_DIR the directory
that holds the mathrast_sphinx package. Exits with 77 (skipped) when
sphinx-build is missing.
"""

import html
import html.parser
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest
import zlib

MATHRAST = os.environ.get("MATHRAST_BINARY", "")
PACKAGE_DIR = os.environ.get("MATHRAST_SPHINX_DIR", "")
SPHINX_BUILD = shutil.which("sphinx-build")
PROJECT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "sphinx_project")

DEFAULT_PREAMBLE = r"\usepackage{amsmath}\usepackage{amssymb}"
RESOLUTION = "102"  # the extension's default, for the lone runs

# Stands in for mathrast: keeps its arguments and jobs in the directory
# MATHRAST_CALLS, one pair of files per start, passing the jobs on to the real
# program as they come; with MATHRAST_DIES set, it reads every job first,
# then passes on only the first result and fails, as a run killed half-way
# would. Its text, which is part of every cache key, is
# the same in every project.
# Each call is named by when it started (nanoseconds, then the process id):
# names sort in the order of the calls, as process ids need not.
RECORDER = """#!/bin/sh
calls="$MATHRAST_CALLS"
mkdir -p "$calls"
call="$calls/$(date +%s%N)-$$"
printf '%s\\n' "$@" > "$call.args"
if [ -n "$MATHRAST_DIES" ]; then
  cat > "$call.jobs"
  '{real}' "$@" < "$call.jobs" | head -n 1
  exit 137
fi
tee "$call.jobs" | '{real}' "$@"
"""

# Stands in for kpsewhich: the real answer, plus one more ls-R database when
# ls-R is asked for, whose time stamp a test can change as an installation would.
KPSEWHICH = """#!/bin/sh
'{real}' "$@"
status=$?
case " $* " in *" ls-R "*) echo '{extra}' ;; esac
exit $status
"""

# The formulas of the project, as its sources write them.
SQUARE = "x^2"
FRACTION = r"\frac{a}{b}"
INTEGRAL = r"\int_0^\infty e^{-x^2}\,dx = \frac{\sqrt{\pi}}{2}"
EULER = r"e^{i\pi} + 1 = 0"
ROWS = "a &= b + c \\\\\n  &= d"
TWO_PARTS = "f(x) = x^2\n\ng(x) = x^3"
NOWRAP = r"\begin{align*}u &= v\\ w &= z\end{align*}"
BROKEN_INLINE = r"\nosuchmacro{y}"
GAUSS = r"\sum_{k=1}^{n} k = \frac{n(n+1)}{2}"
BROKEN_DISPLAY = r"\left(\nosuchmacro\right)"

# (alt text, how mathrast is asked to render it alone: environment, formula)
# for every image; how Sphinx's own wrapping comes out is worked out by hand.
RENDERED = {
    SQUARE: ("math", SQUARE),
    FRACTION: ("math", FRACTION),
    INTEGRAL: ("displaymath", INTEGRAL),
    EULER: ("displaymath", EULER),
    ROWS: ("displaymath", r"\begin{aligned}" + ROWS + r"\end{aligned}"),
    TWO_PARTS: ("align*", "\\!\\begin{aligned}f(x) = x^2\\\\\ng(x) = x^3\\\\\n\\end{aligned}"),
    NOWRAP: ("align*", r"u &= v\\ w &= z"),
    GAUSS: ("displaymath", GAUSS),
}
JOB_FORMULAS = sorted({formula for _, formula in RENDERED.values()} |
                      {BROKEN_INLINE, BROKEN_DISPLAY})


# Added to the pages for the layout check: for each maths image, the baseline
# of its line (the bottom of an empty inline block set just before it), its
# box and its paragraph's box, as JSON in <pre id="layout">.
PROBE = """document.addEventListener("DOMContentLoaded", () => {
  const boxes = [];
  for (const img of document.querySelectorAll("div.body img")) {
    const probe = document.createElement("span");
    probe.style.cssText = "display: inline-block; width: 0; height: 0; vertical-align: baseline;";
    img.parentNode.insertBefore(probe, img);
    const p = probe.getBoundingClientRect(), r = img.getBoundingClientRect();
    const parent = img.parentNode.getBoundingClientRect();
    const eqno = img.parentNode.querySelector("span.eqno");
    boxes.push({alt: img.alt, style: img.getAttribute("style"), baseline: p.bottom,
                bottom: r.bottom, left: r.left, right: r.right, width: r.width,
                boxLeft: parent.left, boxRight: parent.right,
                eqnoLeft: eqno ? eqno.getBoundingClientRect().left : null,
                display: img.parentNode.parentNode.classList.contains("math")});
  }
  const pre = document.createElement("pre");
  pre.id = "layout";
  pre.textContent = JSON.stringify(boxes);
  document.body.appendChild(pre);
});
"""


# A formula that no reading sees: added by a post-transform to the end of
# each page's first paragraph.
LATE = r"\sqrt{late}"
LATE_MATHS = """from docutils import nodes
from sphinx.transforms.post_transforms import SphinxPostTransform


class LateMaths(SphinxPostTransform):
    default_priority = 900

    def run(self):
        for paragraph in self.document.findall(nodes.paragraph):
            paragraph += nodes.math("", r"%s")
            break


def setup(app):
    app.add_post_transform(LateMaths)
""" % LATE


# Waits, when reading is over and before the extension's own handler, for an
# image of the pages to appear in the cache (for a minute at most), and
# writes down the names of those made by then.
WHILE_READING = """import glob, os, time


def check(app, env):
    cache = os.path.join(app.doctreedir, "mathrast")
    deadline = time.monotonic() + 60
    while not glob.glob(os.path.join(cache, "*.png")) and time.monotonic() < deadline:
        time.sleep(0.05)
    with open(os.path.join(app.doctreedir, "made-while-reading"), "w") as f:
        f.write(" ".join(sorted(glob.glob(os.path.join(cache, "*.png")))))


def setup(app):
    app.connect("env-updated", check, priority=100)
"""


def read_png(path):
    """(width, height) of a PNG whose chunks check out and whose image data
    inflates to exactly its rows; raises AssertionError otherwise."""
    with open(path, "rb") as f:
        data = f.read()
    assert data[:8] == b"\x89PNG\r\n\x1a\n", path
    at, chunks, idat = 8, [], b""
    while at < len(data):
        length = int.from_bytes(data[at:at + 4], "big")
        kind, body = data[at + 4:at + 8], data[at + 8:at + 8 + length]
        crc = int.from_bytes(data[at + 8 + length:at + 12 + length], "big")
        assert zlib.crc32(kind + body) == crc, (path, kind)
        chunks.append(kind)
        if kind == b"IHDR":
            width, height = int.from_bytes(body[0:4], "big"), int.from_bytes(body[4:8], "big")
            depth, colour = body[8], body[9]
        elif kind == b"IDAT":
            idat += body
        at += 12 + length
    assert chunks[0] == b"IHDR" and chunks[-1] == b"IEND", (path, chunks)
    channels = {0: 1, 2: 3, 3: 1, 4: 2, 6: 4}[colour]
    row = 1 + (width * channels * depth + 7) // 8
    assert len(zlib.decompress(idat)) == row * height, path
    return width, height


def lone_report(preamble, environment, formula, env=None):
    """What a lone run of mathrast reports for the formula."""
    with tempfile.TemporaryDirectory() as d:
        run = subprocess.run([MATHRAST, "-r", RESOLUTION, "-p", preamble, "-e", environment,
                              "-o", os.path.join(d, "f.png")], env=env,
                             input=formula.encode(), stdout=subprocess.PIPE, check=True)
    pairs = re.findall(r'([A-Z]+)=(?:"([^"]*)"|(\S+))', run.stdout.decode())
    return {key: quoted or bare for key, quoted, bare in pairs}


class Page(html.parser.HTMLParser):
    """The <img>, <code class="math error"> and equation numbers of a page."""

    def __init__(self, path):
        super().__init__(convert_charrefs=True)
        self.images, self.errors, self.numbers = [], [], []
        self._code = self._eqno = None
        with open(path, encoding="utf-8") as f:
            self.text = f.read()
        self.feed(self.text)

    def handle_starttag(self, tag, attrs):
        a = dict(attrs)
        if tag == "img" and a.get("src", "").find("_images/math/") >= 0:
            self.images.append(a)
        elif tag == "code" and a.get("class") == "math error":
            self._code = ""
        elif tag == "span" and a.get("class") == "eqno":
            self._eqno = {"text": ""}
        elif tag == "a" and self._eqno is not None:
            self._eqno["href"] = a.get("href")

    def handle_startendtag(self, tag, attrs):
        self.handle_starttag(tag, attrs)

    def handle_endtag(self, tag):
        if tag == "code" and self._code is not None:
            self.errors.append(self._code)
            self._code = None
        elif tag == "span" and self._eqno is not None:
            self.numbers.append((self._eqno["text"], self._eqno.get("href")))
            self._eqno = None

    def handle_data(self, data):
        if self._code is not None:
            self._code += data
        if self._eqno is not None and "href" not in self._eqno:
            self._eqno["text"] += data


class SphinxTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.top = tempfile.mkdtemp(prefix="sphinx-test-")
        cls.real = os.path.abspath(MATHRAST)
        # One build, copied (output, doctrees and cache) by the tests that rebuild.
        cls.pristine = cls.project("pristine")
        cls.first = cls.build(cls.pristine)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.top)

    @classmethod
    def project(cls, name):
        directory = os.path.join(cls.top, name)
        shutil.copytree(PROJECT, os.path.join(directory, "src"))
        with open(os.path.join(directory, "mathrast"), "w") as f:
            f.write(RECORDER.format(real=cls.real))
        os.chmod(os.path.join(directory, "mathrast"), 0o755)
        return directory

    @classmethod
    def project_with_extension(cls, name, module, source):
        """A project whose conf.py also loads the extension `module`, of
        `source`, kept beside it."""
        directory = cls.project(name)
        src = os.path.join(directory, "src")
        with open(os.path.join(src, module + ".py"), "w") as f:
            f.write(source)
        with open(os.path.join(src, "conf.py"), "a") as f:
            f.write("import os, sys\nsys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))\n"
                    f"extensions.append({module!r})\n")
        return directory

    @classmethod
    def build(cls, directory, *settings, fresh=True, env=None):
        """sphinx-build -E (with fresh) of the project in `directory`, with its
        recorder as the mathrast command and `settings` as -D words."""
        words = [SPHINX_BUILD, "-b", "html", "-N", "-q"] + (["-E"] if fresh else [])
        words += ["-d", os.path.join(directory, "doctrees"),
                  "-D", "mathrast_command=" + os.path.join(directory, "mathrast")]
        for setting in settings:
            words += ["-D", setting]
        words += [os.path.join(directory, "src"), os.path.join(directory, "html")]
        environment = dict(os.environ if env is None else env)
        environment["PYTHONPATH"] = PACKAGE_DIR
        environment["MATHRAST_CALLS"] = os.path.join(directory, "calls")
        return subprocess.run(words, env=environment, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, text=True)

    @staticmethod
    def calls(directory):
        """Each start of the recorder: (arguments, formulas of its jobs)."""
        calls_dir = os.path.join(directory, "calls")
        found = []
        for name in sorted(os.listdir(calls_dir)) if os.path.isdir(calls_dir) else []:
            if name.endswith(".args"):
                with open(os.path.join(calls_dir, name)) as f:
                    arguments = f.read().splitlines()
                with open(os.path.join(calls_dir, name[:-5] + ".jobs")) as f:
                    formulas = sorted(json.loads(line)["formula"] for line in f if line.strip())
                found.append((arguments, formulas))
        return found

    def copy_of_pristine(self, name):
        directory = os.path.join(self.top, name)
        shutil.copytree(self.pristine, directory, symlinks=True)
        shutil.rmtree(os.path.join(directory, "calls"))
        return directory

    def calls_since(self, directory, before):
        return self.calls(directory)[len(before):]

    def html(self, directory, page="index.html"):
        return Page(os.path.join(directory, "html", page))

    def test_first_build(self):
        run = self.first
        self.assertEqual(run.returncode, 0, run.stderr)
        # One mathrast for the whole build, every distinct formula in it once.
        calls = self.calls(self.pristine)
        self.assertEqual(len(calls), 1, calls)
        arguments, formulas = calls[0]
        self.assertEqual(arguments, ["-B", "-r", RESOLUTION, "-p", DEFAULT_PREAMBLE, "-x", "2"])
        self.assertEqual(formulas, JOB_FORMULAS)

        index, page = self.html(self.pristine), self.html(self.pristine, "chapter/page.html")
        self.assertEqual([i["alt"] for i in index.images],
                         [SQUARE, FRACTION, SQUARE, INTEGRAL, EULER, ROWS, TWO_PARTS, NOWRAP])
        self.assertEqual([i["alt"] for i in page.images], [SQUARE, GAUSS])
        for image in index.images + page.images:
            with self.subTest(formula=image["alt"]):
                self.assertEqual(image.get("class"), "math" if RENDERED[image["alt"]][0] == "math"
                                 else None)
                prefix = "../" if image in page.images else ""
                self.assertRegex(image["src"], "^" + re.escape(prefix) + r"_images/math/[0-9a-f]{32}\.png$")
                path = os.path.join(self.pristine, "html", image["src"][len(prefix):])
                self.assertEqual(read_png(path), (int(image["width"]), int(image["height"])))
                stem = image["src"][:-len(".png")]
                self.assertEqual(image["srcset"], stem + "@2x.png 2x")
                self.assertEqual(read_png(path[:-len(".png")] + "@2x.png"),
                                 (2 * int(image["width"]), 2 * int(image["height"])))
        # The attributes are those of lone runs of the formula, for inline,
        # display and Sphinx's wrappers alike.
        seen = set()
        for image in index.images + page.images:
            if image["alt"] in seen:
                continue
            seen.add(image["alt"])
            with self.subTest(lone=image["alt"]):
                lone = lone_report(DEFAULT_PREAMBLE, *RENDERED[image["alt"]])
                self.assertEqual((image["width"], image["height"], image["style"]),
                                 (lone["WIDTH"], lone["HEIGHT"], lone["STYLE"]))
        squares = {i["src"].split("/")[-1] for i in index.images + page.images if i["alt"] == SQUARE}
        self.assertEqual(len(squares), 1)

        # Numbers as Sphinx gives them (per document, without numfig), each
        # with its permalink, and the references to them.
        self.assertEqual(index.numbers, [("(1)", "#equation-euler"), ("(2)", "#equation-rows")])
        self.assertEqual(page.numbers, [("(1)", "#equation-gauss")])
        self.assertIn('<div class="math" id="equation-euler">\n<p><span class="eqno">(1)'
                      '<a class="headerlink" href="#equation-euler"', index.text)
        self.assertIn('is <a class="reference internal" href="#equation-euler">(1)</a>, the rows are '
                      '<a class="reference internal" href="#equation-rows">(2)</a>.', index.text)

        # Failures: shown as their source, with a warning at their place.
        self.assertEqual(index.errors, [BROKEN_INLINE])
        self.assertEqual(page.errors, [BROKEN_DISPLAY])
        for source, line, formula in [("index.rst", 35, BROKEN_INLINE),
                                      (os.path.join("chapter", "page.rst"), 9, BROKEN_DISPLAY)]:
            where = os.path.join(self.pristine, "src", source)
            self.assertRegex(run.stderr, re.escape(f"{where}:{line}: WARNING: ") + ".*" +
                             re.escape(formula) + r"\n.*\n! Undefined control sequence\.")
        self.assertEqual(len(re.findall("WARNING", run.stderr)), 2, run.stderr)
        # Nothing but the images and their records is left behind.
        cache = os.path.join(self.pristine, "doctrees", "mathrast")
        self.assertEqual({re.sub("[0-9a-f]{32}", "K", n) for n in os.listdir(cache)},
                         {"K.json", "K.png", "K@2x.png"})
        published = os.listdir(os.path.join(self.pristine, "html", "_images", "math"))
        self.assertEqual(len(published), 2 * len(RENDERED))

    def test_rebuild_from_scratch_starts_no_mathrast(self):
        directory = self.copy_of_pristine("again")
        before = self.calls(directory)
        shutil.rmtree(os.path.join(directory, "html"))
        run = self.build(directory)
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(self.calls_since(directory, before), [])
        # The same pages, failures warned again from the cache.
        for page in ("index.html", "chapter/page.html"):
            with open(os.path.join(self.pristine, "html", page), encoding="utf-8") as f, \
                    open(os.path.join(directory, "html", page), encoding="utf-8") as g:
                self.assertEqual(f.read(), g.read())
        self.assertEqual(len(re.findall("WARNING.*nosuchmacro", run.stderr)), 2, run.stderr)

    def test_maths_added_after_reading(self):
        # A post-transform adds a formula to each page's first paragraph: no
        # reading saw it, so it gets one run of its own, for the first page
        # that has it; the second page finds it rendered.
        directory = self.project_with_extension("late", "late_maths", LATE_MATHS)
        for again in (False, True):
            run = self.build(directory)
            self.assertEqual(run.returncode, 0, run.stderr)
            # (In either order: each stand-in names itself when it runs, and
            # on a busy machine the streaming run's, started first, may run
            # after the late one's.)
            self.assertCountEqual([f for _, f in self.calls(directory)],
                                  [JOB_FORMULAS, [LATE]])  # none more on the rebuild
            for page in ("index.html", "chapter/page.html"):
                images = [i for i in self.html(directory, page).images if i["alt"] == LATE]
                self.assertEqual(len(images), 1, page)
                self.assertEqual(read_png(os.path.join(directory, "html", os.path.dirname(page),
                                                       images[0]["src"])),
                                 (int(images[0]["width"]), int(images[0]["height"])))

    def test_images_are_made_while_sphinx_reads(self):
        # Each document's formulas go to mathrast as it is read: images exist
        # before reading ends, made by the build's one run.
        directory = self.project_with_extension("while-reading", "while_reading", WHILE_READING)
        run = self.build(directory)
        self.assertEqual(run.returncode, 0, run.stderr)
        with open(os.path.join(directory, "doctrees", "made-while-reading")) as f:
            self.assertNotEqual(f.read(), "")
        self.assertEqual([formulas for _, formulas in self.calls(directory)], [JOB_FORMULAS])
        self.assertEqual(len(self.html(directory).images), 8)

    def test_layout_in_chromium(self):
        # In Sphinx's default theme every image must stand on its line's
        # baseline, lowered by the depth of its report, at its own size, and
        # display images must be centred in their blocks (beside the number,
        # which floats right, as in Sphinx's own maths blocks).
        chromium = shutil.which("chromium")
        if not chromium:
            self.skipTest("chromium is not installed")
        directory = self.copy_of_pristine("layout")
        static = os.path.join(directory, "src", "_static")
        os.makedirs(static)
        with open(os.path.join(static, "probe.js"), "w") as f:
            f.write(PROBE)
        with open(os.path.join(directory, "src", "conf.py"), "a") as f:
            f.write('html_static_path = ["_static"]\nhtml_js_files = ["probe.js"]\n')
        run = self.build(directory)
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(self.calls(directory), [])
        dom = subprocess.run([chromium, "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic",
                              "--no-first-run", "--disable-background-networking",
                              "--disable-component-update", "--disable-sync",
                              "--user-data-dir=" + os.path.join(directory, "profile"),
                              "--window-size=1000,800", "--dump-dom",
                              "file://" + os.path.join(directory, "html", "index.html")],
                             stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, check=True)
        found = re.search(r'<pre id="layout">(.*?)</pre>', dom.stdout, re.S)
        self.assertIsNotNone(found, dom.stdout[-2000:])
        boxes = json.loads(html.unescape(found[1]))
        self.assertEqual([b["alt"] for b in boxes],
                         [SQUARE, FRACTION, SQUARE, INTEGRAL, EULER, ROWS, TWO_PARTS, NOWRAP])
        for box, image in zip(boxes, self.html(directory).images):
            with self.subTest(formula=box["alt"]):
                depth = -int(re.match(r"vertical-align: (-?[0-9]+)px", box["style"])[1])
                self.assertAlmostEqual(box["bottom"], box["baseline"] + depth, delta=0.5)
                self.assertEqual(box["width"], int(image["width"]))
                self.assertEqual(box["display"], RENDERED[box["alt"]][0] != "math")
                if box["display"]:
                    right = box["eqnoLeft"] if box["eqnoLeft"] is not None else box["boxRight"]
                    self.assertAlmostEqual((box["left"] + box["right"]) / 2,
                                           (box["boxLeft"] + right) / 2, delta=1)
                self.assertEqual(box["eqnoLeft"] is not None, box["alt"] in (EULER, ROWS))

    def test_what_renders_again(self):
        # (case, how the copy is changed, -D settings, formulas rendered)
        everything = JOB_FORMULAS
        broken = sorted([BROKEN_INLINE, BROKEN_DISPLAY])

        def lose_image(directory):
            cache = os.path.join(directory, "doctrees", "mathrast")
            for name in os.listdir(cache):
                if name.endswith(".json"):
                    with open(os.path.join(cache, name)) as f:
                        record = json.load(f)
                    if "error" not in record and record["width"] == 81:  # Euler's
                        os.unlink(os.path.join(cache, name[:-5] + "@2x.png"))

        def nothing(directory):
            pass

        cases = [
            ("a 2x image lost from the cache", lose_image, [], [EULER]),
            ("another preamble", nothing,
             [r"mathrast_preamble=\usepackage{amsmath}\usepackage{amssymb}\usepackage{bm}"], everything),
            ("another resolution", nothing, ["mathrast_resolution=120"], everything),
            ("no high-density images", nothing, ["mathrast_hidpi=1"], everything),
        ]
        for name, change, settings, rendered in cases:
            with self.subTest(case=name):
                directory = self.copy_of_pristine(name.replace(" ", "-"))
                change(directory)
                before = self.calls(directory)
                run = self.build(directory, *settings)
                self.assertEqual(run.returncode, 0, run.stderr)
                calls = self.calls_since(directory, before)
                self.assertEqual([formulas for _, formulas in calls], [rendered])
                images = self.html(directory).images
                self.assertEqual(len(images), 8)
                for image in images:
                    read_png(os.path.join(directory, "html", image["src"]))
                if settings == ["mathrast_hidpi=1"]:
                    self.assertNotIn("-x", calls[0][0])
                    self.assertTrue(all("srcset" not in i for i in images))
                if settings == ["mathrast_resolution=120"]:
                    self.assertEqual(calls[0][0][:3], ["-B", "-r", "120"])
                # Built again the same way, it starts nothing.
                before = self.calls(directory)
                self.assertEqual(self.build(directory, *settings).returncode, 0)
                self.assertEqual(self.calls_since(directory, before), [])

    def test_a_changed_tex_installation_retries_everything(self):
        directory = self.copy_of_pristine("tex-installation")
        real = shutil.which("kpsewhich")
        if not real:
            self.skipTest("kpsewhich is missing")
        bin_dir = os.path.join(directory, "bin")
        os.mkdir(bin_dir)
        extra = os.path.join(directory, "ls-R")
        with open(extra, "w") as f:
            f.write("% ls-R\n")
        with open(os.path.join(bin_dir, "kpsewhich"), "w") as f:
            f.write(KPSEWHICH.format(real=real, extra=extra))
        os.chmod(os.path.join(bin_dir, "kpsewhich"), 0o755)
        env = dict(os.environ, PATH=bin_dir + os.pathsep + os.environ["PATH"])
        before = self.calls(directory)
        self.assertEqual(self.build(directory, env=env).returncode, 0)
        self.assertEqual([f for _, f in self.calls_since(directory, before)], [JOB_FORMULAS])
        before = self.calls(directory)
        self.assertEqual(self.build(directory, env=env).returncode, 0)
        self.assertEqual(self.calls_since(directory, before), [])
        # A package installed: the database is written again.
        with open(extra, "a") as f:
            f.write("./new:\n")
        before = self.calls(directory)
        self.assertEqual(self.build(directory, env=env).returncode, 0)
        self.assertEqual([f for _, f in self.calls_since(directory, before)], [JOB_FORMULAS])

    def test_a_run_that_dies_keeps_no_failures(self):
        directory = self.project("dies")
        run = self.build(directory, env=dict(os.environ, MATHRAST_DIES="1"))
        self.assertEqual(run.returncode, 0, run.stderr)
        # Jobs go in the order the documents are read (chapter/page before
        # index), each document's in sorted order of environment and
        # formula, so the one result passed on is the broken display's, a
        # failure of its own; the other nine formulas, on eleven places of
        # the pages, are shown as failures of the run.
        self.assertEqual(self.html(directory).images, [])
        self.assertEqual(self.html(directory, "chapter/page.html").errors,
                         [SQUARE, GAUSS, BROKEN_DISPLAY])
        self.assertEqual(len(re.findall("WARNING", run.stderr)), 12, run.stderr)
        self.assertEqual(run.stderr.count("\nmathrast -B gave no usable result for this formula "
                                          "(status 137)\n"), 11, run.stderr)
        self.assertEqual(len(re.findall(r"\n! Undefined control sequence\.", run.stderr)), 1, run.stderr)
        # The next build renders what the dead run left, and only that: the
        # broken display's failure was its own, and is kept.
        before = self.calls(directory)
        run = self.build(directory)
        self.assertEqual(run.returncode, 0, run.stderr)
        calls = self.calls_since(directory, before)
        self.assertEqual([formulas for _, formulas in calls],
                         [sorted(set(JOB_FORMULAS) - {BROKEN_DISPLAY})])
        self.assertEqual(len(self.html(directory).images), 8)

    def test_notation_package(self):
        # (case, how the preamble names the package beside conf.py, TEXINPUTS)
        cases = [("by absolute path", "{src}/math_notations", None),
                 ("by name, found through TEXINPUTS", "math_notations", "{src}:")]
        for number, (name, package, texinputs) in enumerate(cases):
            with self.subTest(case=name):
                directory = self.project(f"notations-{number}")
                src = os.path.join(directory, "src")
                with open(os.path.join(src, "index.rst"), "w") as f:
                    f.write("Notations\n=========\n\nA vector :math:`v \\in \\R^n` of norm "
                            ":math:`\\norm{v}`.\n")
                shutil.rmtree(os.path.join(src, "chapter"))
                preamble = DEFAULT_PREAMBLE + r"\usepackage{" + package.format(src=src) + "}"
                env = dict(os.environ)
                if texinputs:
                    env["TEXINPUTS"] = texinputs.format(src=src)
                run = self.build(directory, "mathrast_preamble=" + preamble, env=env)
                self.assertEqual(run.returncode, 0, run.stderr)
                self.assertNotIn("WARNING", run.stderr)
                images = self.html(directory).images
                self.assertEqual([i["alt"] for i in images], [r"v \in \R^n", r"\norm{v}"])
                for image in images:
                    lone = lone_report(preamble, "math", image["alt"], env)
                    self.assertEqual((image["width"], image["height"], image["style"]),
                                     (lone["WIDTH"], lone["HEIGHT"], lone["STYLE"]))
                # Editing the package renders again.
                with open(os.path.join(src, "math_notations.sty"), "a") as f:
                    f.write("\\renewcommand{\\R}{\\mathbf{R}}\n")
                before = self.calls(directory)
                run = self.build(directory, "mathrast_preamble=" + preamble, env=env)
                self.assertEqual(run.returncode, 0, run.stderr)
                self.assertEqual([f for _, f in self.calls_since(directory, before)],
                                 [[r"\norm{v}", r"v \in \R^n"]])

    def test_settings_that_stop_the_build(self):
        # (setting, the one error)
        cases = [("mathrast_command=/nonexistent/mathrast",
                  "mathrast_sphinx: cannot find the mathrast program '/nonexistent/mathrast'"),
                 ("mathrast_hidpi=5", "mathrast_sphinx: mathrast_hidpi must be 1 (no high-density "
                                      "image), 2, 3 or 4, not 5"),
                 ("mathrast_resolution=0", "mathrast_sphinx: mathrast_resolution must be a positive "
                                           "whole number of dots per inch, not 0")]
        for number, (setting, error) in enumerate(cases):
            with self.subTest(setting=setting):
                directory = self.project(f"stops-{number}")
                run = self.build(directory, setting)
                self.assertNotEqual(run.returncode, 0)
                self.assertEqual(run.stderr.count(error), 1, run.stderr)
                self.assertNotIn("Traceback", run.stderr)
                self.assertEqual(self.calls(directory), [])


if __name__ == "__main__":
    if not SPHINX_BUILD:
        print("sphinx-build is not installed: skipped (scripts/install-deps.sh --tests installs it)")
        sys.exit(77)
    if not os.access(MATHRAST, os.X_OK) or not os.path.isdir(os.path.join(PACKAGE_DIR, "mathrast_sphinx")):
        print("MATHRAST_BINARY and MATHRAST_SPHINX_DIR must name the program and the package's directory")
        sys.exit(1)
    unittest.main(verbosity=2)
