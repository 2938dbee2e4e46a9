#!/usr/bin/env python3
"""End to end: the pandoc filter with Debian's pandoc and the built mathrast.

MATHRAST_BINARY names the built program, MATHRAST_FILTER the filter.
MATHRAST_CORPUS may name lecture-notes.jsonl (else bench/corpus/ of the
source tree has it). Exits with 77 (skipped) when pandoc
is missing.
"""

import html
import html.parser
import importlib.util
import json
import math
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest
import zipfile
import zlib

MATHRAST = os.environ.get("MATHRAST_BINARY", "")
FILTER = os.environ.get("MATHRAST_FILTER", "")
PANDOC = shutil.which("pandoc")
SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(FILTER))))
CORPUS = os.environ.get("MATHRAST_CORPUS") or \
    os.path.join(SOURCE, "bench", "corpus", "lecture-notes.jsonl")

# Stands in for mathrast: keeps its arguments and jobs under the directory
# that MATHRAST_TEST_CALLS names, one pair of files per start, then runs the
# real program. The same script for every conversion, so that the filter's
# cache, which hashes the program it runs, is shared between them. Each
# start is named by when it began (then its process id), so that the names
# sort in the order of the starts, as process ids need not.
RECORDER = """#!/bin/sh
PATH='{path}'
export PATH
calls="$MATHRAST_TEST_CALLS"
mkdir -p "$calls"
call="$calls/$(date +%s%N)-$$"
printf '%s\\n' '{label}' "$@" > "$call.args"
cat > "$call.jobs"
exec '{real}' "$@" < "$call.jobs"
"""

# What the filter loads by default, and the size of the text on pandoc's
# own HTML page (its styles.html), which the maths is made to match.
DEFAULT_PREAMBLE = r"\usepackage{amsmath,amssymb}"


def pandoc_text_size():
    """The font size of pandoc's default HTML page, in CSS px."""
    styles = subprocess.run([PANDOC, "--print-default-data-file", "templates/styles.html"],
                            stdout=subprocess.PIPE, text=True, check=True).stdout
    return float(re.search(r"font-size: \$if\(fontsize\)\$\$fontsize\$\$else\$([0-9.]+)px\$endif\$",
                           styles)[1])


BROKEN = r"\nosuchmacro"
REALS = r"\mathbb{R}"  # amssymb
BOLD = r"\boldsymbol{v}"  # amsmath
ESCAPED = r"a<b\&c"
SQUARE = "x^2"
EULER = r"e^{i\pi}+1=0"

DOCUMENT = rf"""---
mathrast-scale: 2
---
The reals ${REALS}$, a vector ${BOLD}$, a test ${ESCAPED}$ and a square ${SQUARE}$.

Euler's identity, set apart: $${EULER}$$ and the square again: ${SQUARE}$.

A formula that fails: ${BROKEN}$.
"""
# The same without the broken formula: every formula of it is in the cache.
GOOD_DOCUMENT = "\n".join(line for line in DOCUMENT.splitlines() if BROKEN not in line) + "\n"
GOOD_FORMULAS = [REALS, BOLD, ESCAPED, SQUARE, EULER, SQUARE]

# Put after the page's body: for each maths image, the baseline of its line
# (the bottom of an empty inline block set just before it), its box, its
# natural size, the image the browser chose, the font size around it and its
# parent's box, as JSON in <pre id="layout">.
PROBE = """<script>
window.addEventListener("load", () => {
  const boxes = [];
  for (const img of document.querySelectorAll("img.math")) {
    const probe = document.createElement("span");
    probe.style.cssText = "display: inline-block; width: 0; height: 0; vertical-align: baseline;";
    img.parentNode.insertBefore(probe, img);
    const p = probe.getBoundingClientRect(), r = img.getBoundingClientRect();
    const parent = img.parentNode.getBoundingClientRect();
    boxes.push({alt: img.alt, style: img.getAttribute("style"), baseline: p.bottom,
                top: r.top, bottom: r.bottom, left: r.left, right: r.right,
                naturalWidth: img.naturalWidth, naturalHeight: img.naturalHeight,
                currentSrc: img.currentSrc, fontSize: parseFloat(getComputedStyle(img).fontSize),
                boxLeft: parent.left, boxRight: parent.right});
  }
  const pre = document.createElement("pre");
  pre.id = "layout";
  pre.textContent = JSON.stringify(boxes);
  document.body.appendChild(pre);
});
</script>
"""


def png_chunks(path):
    with open(path, "rb") as f:
        data = f.read()
    at = 8
    while at < len(data):
        length = int.from_bytes(data[at:at + 4], "big")
        yield data[at + 4:at + 8], data[at + 8:at + 8 + length]
        at += 12 + length


def png_size(path):
    with open(path, "rb") as f:
        head = f.read(24)
    if head[:8] != b"\x89PNG\r\n\x1a\n" or head[12:16] != b"IHDR":
        return None
    return int.from_bytes(head[16:20], "big"), int.from_bytes(head[20:24], "big")


def png_palette(path):
    """The PLTE chunk's colours as hex strings."""
    for kind, body in png_chunks(path):
        if kind == b"PLTE":
            return [body[i:i + 3].hex().upper() for i in range(0, len(body), 3)]
    return None


def png_ink(path):
    """The area covered by ink, in image pixels: the sum of every pixel's
    opacity (tRNS) in an 8-bit indexed PNG, unfiltered here by hand."""
    width = height = 0
    alpha, packed = None, b""
    for kind, body in png_chunks(path):
        if kind == b"IHDR":
            width, height = int.from_bytes(body[:4], "big"), int.from_bytes(body[4:8], "big")
            assert body[8:10] == b"\x08\x03", "not an 8-bit indexed PNG"
        elif kind == b"tRNS":
            alpha = list(body)
        elif kind == b"IDAT":
            packed += body
    raw = zlib.decompress(packed)
    previous, area = bytes(width), 0.0
    for y in range(height):
        kind, line = raw[y * (width + 1)], bytearray(raw[y * (width + 1) + 1:(y + 1) * (width + 1)])
        for x in range(width):
            left = line[x - 1] if x else 0
            up, corner = previous[x], previous[x - 1] if x else 0
            if kind == 1:
                line[x] = (line[x] + left) & 255
            elif kind == 2:
                line[x] = (line[x] + up) & 255
            elif kind == 3:
                line[x] = (line[x] + (left + up) // 2) & 255
            elif kind == 4:
                guess = left + up - corner
                pa, pb, pc = abs(guess - left), abs(guess - up), abs(guess - corner)
                line[x] = (line[x] + (left if pa <= pb and pa <= pc else up if pb <= pc else corner)) & 255
        area += sum((alpha[i] if i < len(alpha) else 255) / 255 for i in line)
        previous = bytes(line)
    return area


def em_lengths(style):
    """The style's width, height and vertical-align, in em."""
    return {name: float(value) for name, value in
            re.findall(r"(width|height|vertical-align): (-?[0-9.]+)em;", style)}


def lone_report(formula, *options):
    """What a lone run of mathrast reports for the formula."""
    with tempfile.TemporaryDirectory() as d:
        run = subprocess.run([MATHRAST, *options, "-o", os.path.join(d, "f.png")],
                             input=formula.encode(), stdout=subprocess.PIPE, check=True)
    pairs = re.findall(r'([A-Z]+)=(?:"([^"]*)"|(\S+))', run.stdout.decode())
    found = {key: quoted or bare for key, quoted, bare in pairs}
    found["depth"] = -int(re.search(r"vertical-align: (-?[0-9]+)px", found["STYLE"])[1])
    return found


def summary_lines(stderr):
    return [line for line in stderr.splitlines() if line]


class Page(html.parser.HTMLParser):
    """The <img>, <source> and <code> elements of a page; each img notes the
    style of the span it sits in and the dark-scheme <source> of its
    <picture>, if any."""

    def __init__(self, text):
        super().__init__(convert_charrefs=True)
        self.images, self.codes, self._spans, self._code, self._source = [], [], [], None, None
        self.feed(text)

    def handle_starttag(self, tag, attrs):
        a = dict(attrs)
        if tag == "img":
            a["_span_style"] = self._spans[-1] if self._spans else None
            a["_source"] = self._source
            self.images.append(a)
        elif tag == "picture":
            self._source = None
        elif tag == "source":
            self._source = a
        elif tag == "span":
            self._spans.append(a.get("style"))
        elif tag == "code":
            self._code = {"class": a.get("class"), "text": ""}

    def handle_startendtag(self, tag, attrs):
        self.handle_starttag(tag, attrs)

    def handle_endtag(self, tag):
        if tag == "span" and self._spans:
            self._spans.pop()
        elif tag == "picture":
            self._source = None
        elif tag == "code" and self._code is not None:
            self.codes.append(self._code)
            self._code = None

    def handle_data(self, data):
        if self._code is not None:
            self._code["text"] += data


class FilterTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.top = tempfile.mkdtemp(prefix="pandoc-test-")
        cls.real = os.path.abspath(MATHRAST)
        cls.record = cls.recorder(cls.top)
        cls.text_px = pandoc_text_size()
        cls.dpi = round(cls.text_px * 72 / 12)  # 12pt maths is 12*dpi/72 px
        # One conversion of the document, copied by the tests that need its cache.
        cls.pristine = os.path.join(cls.top, "pristine")
        os.mkdir(cls.pristine)
        cls.write(cls.pristine, "doc.md", DOCUMENT)
        cls.write(cls.pristine, "good.md", GOOD_DOCUMENT)
        cls.first = cls.convert(cls.pristine, "doc.md", "-o", "doc.html")
        with open(os.path.join(cls.pristine, "doc.html"), encoding="utf-8") as f:
            cls.first_html = f.read()

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.top)

    @staticmethod
    def write(directory, name, text):
        with open(os.path.join(directory, name), "w", encoding="utf-8") as f:
            f.write(text)

    @staticmethod
    def read(directory, name):
        with open(os.path.join(directory, name), encoding="utf-8") as f:
            return f.read()

    @classmethod
    def recorder(cls, directory, label="recorder", real=None):
        path = os.path.join(directory, f"record-{label}")
        with open(path, "w") as f:
            f.write(RECORDER.format(label=label, path=os.environ["PATH"], real=real or cls.real))
        os.chmod(path, 0o755)
        return path

    @staticmethod
    def calls(directory):
        """Each start of a recorder for conversions in the directory: (label,
        arguments, jobs)."""
        calls_dir = directory.rstrip("/") + ".calls"
        found = []
        for name in sorted(os.listdir(calls_dir)) if os.path.isdir(calls_dir) else []:
            if name.endswith(".args"):
                with open(os.path.join(calls_dir, name)) as f:
                    label, *arguments = f.read().splitlines()
                with open(os.path.join(calls_dir, name[:-5] + ".jobs")) as f:
                    jobs = [json.loads(line) for line in f if line.strip()]
                found.append((label, arguments, jobs))
        return found

    def formulas_rendered(self, directory):
        """The formulas of each start of mathrast, sorted, and forgets them."""
        found = [sorted(job["formula"] for job in c[2]) for c in self.calls(directory)]
        shutil.rmtree(directory.rstrip("/") + ".calls", ignore_errors=True)
        return found

    @classmethod
    def convert(cls, directory, *arguments, env=None, filter_path=None, umask=None):
        environment = dict(os.environ, MATHRAST=cls.record) if env is None else dict(env)
        environment["MATHRAST_TEST_CALLS"] = directory.rstrip("/") + ".calls"
        return subprocess.run([PANDOC, "--filter", filter_path or FILTER, *arguments],
                              cwd=directory, env=environment, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, text=True,
                              preexec_fn=None if umask is None else lambda: os.umask(umask))

    def copy_of_pristine(self, name):
        directory = os.path.join(self.top, name)
        shutil.copytree(self.pristine, directory, copy_function=shutil.copy2)
        return directory

    def fresh(self, name, text, file="m.md"):
        directory = os.path.join(self.top, name)
        os.mkdir(directory)
        self.write(directory, file, text)
        return directory

    def assert_text_sized(self, image, dpi, text_px, display=False):
        """The image's style is the lone run's at `dpi`, its lengths in em of
        text of text_px pixels: each image pixel one CSS pixel of that text."""
        options = ["-r", str(dpi), "-p", DEFAULT_PREAMBLE] + ([] if display else ["-e", "math"])
        lone = lone_report(image["alt"], *options)
        self.assertEqual((image["width"], image["height"]), (lone["WIDTH"], lone["HEIGHT"]))
        lengths = em_lengths(image["style"])
        for name, pixels in [("width", int(lone["WIDTH"])), ("height", int(lone["HEIGHT"])),
                             ("vertical-align", -lone["depth"])]:
            self.assertAlmostEqual(lengths[name] * text_px, pixels, delta=0.01, msg=name)
        self.assertTrue(image["style"].endswith("margin: 0;" + (" display: inline;" if display else "")),
                        image["style"])

    def test_page_has_an_image_for_each_formula_and_code_for_the_broken_one(self):
        self.assertEqual(self.first.returncode, 0, self.first.stderr)
        page = Page(self.first_html)
        self.assertEqual([(i["alt"], i["class"]) for i in page.images],
                         [(f, "math display" if f == EULER else "math inline") for f in GOOD_FORMULAS])
        self.assertIn('alt="a&lt;b\\&amp;c"', self.first_html)
        self.assertEqual(page.codes, [{"class": "math error", "text": BROKEN}])
        # One line on standard error for the conversion; TeX's error in the log.
        self.assertEqual(summary_lines(self.first.stderr),
                         [f"mathrast-filter: 1 of 7 formulas failed, kept as code (the first: formula 7, "
                          f"`{BROKEN}`); TeX's errors are in math/mathrast-errors.log"])
        log = self.read(self.pristine, "math/mathrast-errors.log")
        self.assertTrue(log.startswith(f"formula 7 of 7 (inline):\n{BROKEN}\nError running LaTeX\n"
                                       "! Undefined control sequence.\n"), log)

        for image in page.images:
            with self.subTest(formula=image["alt"]):
                self.assertRegex(image["src"], r"^math/[^/]+\.png$")
                path = os.path.join(self.pristine, image["src"])
                self.assertEqual(png_size(path), (int(image["width"]), int(image["height"])))
                centred = image["class"] == "math display"
                # REALS and BOLD render only with the default preamble.
                self.assert_text_sized(image, self.dpi, self.text_px, centred)
                stem = image["src"][:-len(".png")]
                self.assertEqual(image["srcset"], f"{stem}@2x.png 2x")
                self.assertEqual(png_size(os.path.join(self.pristine, f"{stem}@2x.png")),
                                 (2 * int(image["width"]), 2 * int(image["height"])))
                self.assertEqual(image["_span_style"] is not None and
                                 "text-align: center" in image["_span_style"] and
                                 "display: block" in image["_span_style"], centred)
                self.assertIsNone(image["_source"])

        squares = [i["src"] for i in page.images if i["alt"] == SQUARE]
        self.assertEqual(squares[0], squares[1])
        math_dir = os.path.join(self.pristine, "math")
        self.assertEqual(len([n for n in os.listdir(math_dir) if n.endswith(".png") and "@" not in n]), 5)
        self.assertEqual(sorted(n for n in os.listdir(math_dir) if not n.endswith(".png")),
                         ["mathrast-errors.log", "mathrast-index.json"])

    def test_maths_is_the_size_of_the_text(self):
        # A 12pt square is one em of the maths: on the page it must be one em
        # of the text, as pandoc's page sets it. Its ink area is measured in
        # the image and scaled by the size the HTML gives the image.
        rule = r"\rule{12pt}{12pt}"
        cases = [("pandoc's page", [], self.text_px),
                 ("fontsize", ["fontsize: 12pt"], 16.0),
                 ("mathrast-fontsize over fontsize", ["fontsize: 12pt", "mathrast-fontsize: 15px"], 15.0),
                 ("rem", ["mathrast-fontsize: 1.125rem"], 18.0)]
        for name, meta, text_px in cases:
            with self.subTest(case=name):
                directory = self.fresh("size-" + name.replace(" ", "-").replace("'", ""),
                                       "---\n" + "\n".join(meta + ["title: S"]) + f"\n---\nA ${rule}$ and ${SQUARE}$.\n")
                run = self.convert(directory, "m.md", "-o", "m.html")
                self.assertEqual(run.returncode, 0, run.stderr)
                dpi = round(text_px * 72 / 12)
                self.assertEqual([job["options"][:2] for c in self.calls(directory) for job in c[2]],
                                 [["-r", str(dpi)]] * 2)
                images = Page(self.read(directory, "m.html")).images
                square = images[0]
                shown = em_lengths(square["style"])["width"] * text_px / int(square["width"])
                side = math.sqrt(png_ink(os.path.join(directory, square["src"]))) * shown
                # TeX's point is 1/72.27 in, the CSS one 1/72: 0.4 % smaller.
                self.assertAlmostEqual(side, text_px * 72 / 72.27, delta=0.15)
                self.assert_text_sized(images[1], dpi, text_px)

    def test_a_rebuild_renders_only_what_is_not_in_the_cache(self):
        directory = self.copy_of_pristine("rebuild")
        math_dir = os.path.join(directory, "math")
        before = {n: os.stat(os.path.join(math_dir, n)).st_mtime_ns for n in os.listdir(math_dir)
                  if n != "mathrast-errors.log"}

        # The broken formula's failure is cached too: nothing is rendered,
        # and the page and the summary are those of the first conversion.
        again = self.convert(directory, "doc.md", "-o", "again.html")
        self.assertEqual(again.returncode, 0, again.stderr)
        self.assertEqual(self.formulas_rendered(directory), [])
        self.assertEqual(again.stderr, self.first.stderr)
        self.assertEqual(self.read(directory, "again.html"), self.first_html)

        good = self.convert(directory, "good.md", "-o", "good.html")
        self.assertEqual(good.returncode, 0, good.stderr)
        self.assertEqual(good.stderr, "")
        self.assertEqual(self.formulas_rendered(directory), [])
        self.assertEqual(len(Page(self.read(directory, "good.html")).images), 6)
        after = {n: os.stat(os.path.join(math_dir, n)).st_mtime_ns for n in os.listdir(math_dir)
                 if n != "mathrast-errors.log"}
        self.assertEqual(after, before)

    def test_what_renders_again(self):
        # (case, what changes before the second conversion, formulas it renders)
        everything = sorted(set(GOOD_FORMULAS + [BROKEN]))

        def nothing(d, env):
            pass

        def preamble(d, env):
            env["EXTRA"] = ["-M", r"mathrast-preamble=\usepackage{amsmath,amssymb,bm}"]

        def options(d, env):
            env["EXTRA"] = ["-M", "mathrast-options=-s 3"]

        def fontsize(d, env):
            env["EXTRA"] = ["-M", "fontsize=11pt"]

        def program(d, env):
            # Another build of mathrast: a recorder that differs by its label.
            env["MATHRAST"] = self.recorder(d, "another-build")

        cases = [("nothing", nothing, []),
                 ("preamble", preamble, [everything]),
                 ("options", options, [everything]),
                 ("text size", fontsize, [everything]),
                 ("mathrast program", program, [everything])]
        for name, change, rendered in cases:
            with self.subTest(case=name):
                directory = self.copy_of_pristine("again-" + name.replace(" ", "-"))
                env = dict(os.environ, MATHRAST=self.record)
                change(directory, env)
                run = self.convert(directory, *env.pop("EXTRA", []), "doc.md", "-o", "again.html", env=env)
                self.assertEqual(run.returncode, 0, run.stderr)
                self.assertEqual(self.formulas_rendered(directory), rendered)

    def test_a_changed_tex_installation_retries_failures(self):
        # A TEXMF tree of our own, searched before the system's; a package
        # installed into it (and its ls-R made again, as installers do) is
        # a changed installation, and the cached failure is tried again.
        mktexlsr = shutil.which("mktexlsr")
        if not mktexlsr:
            self.skipTest("mktexlsr is not installed")
        directory = self.fresh("tex-tree", "---\nmathrast-preamble: '\\IfFileExists{mrtest.sty}"
                               "{\\usepackage{mrtest}}{}'\n---\n"
                               f"Fails until installed: ${BROKEN}$ and ${SQUARE}$.\n")
        tree = os.path.join(directory, "texmf")
        os.makedirs(os.path.join(tree, "tex", "latex"))
        subprocess.run([mktexlsr, tree], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        env = dict(os.environ, MATHRAST=self.record, TEXMFHOME=tree, TEXMFDBS=tree + ":")

        def conversion():
            run = self.convert(directory, "m.md", "-o", "m.html", env=env)
            self.assertEqual(run.returncode, 0, run.stderr)
            return run, [c["text"] for c in Page(self.read(directory, "m.html")).codes]

        run, codes = conversion()
        self.assertEqual((codes, self.formulas_rendered(directory)), ([BROKEN], [sorted([BROKEN, SQUARE])]))
        run, codes = conversion()
        self.assertEqual((codes, self.formulas_rendered(directory)), ([BROKEN], []))
        os.makedirs(os.path.join(tree, "tex", "latex", "mrtest"))
        self.write(os.path.join(tree, "tex", "latex", "mrtest"), "mrtest.sty",
                   "\\ProvidesPackage{mrtest}\\newcommand\\nosuchmacro{\\Omega}\n")
        subprocess.run([mktexlsr, tree], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        run, codes = conversion()
        self.assertEqual((codes, self.formulas_rendered(directory)), ([], [sorted([BROKEN, SQUARE])]))
        self.assertEqual(run.stderr, "")

    def test_failures_are_summed_up(self):
        # (case, Markdown, reader, expected first line of the summary, package
        # hint or None, first line of the log)
        cases = [
            ("one broken formula", f"A $x$, a ${BROKEN}$ and $y$.\n\n$$\\frac{{a}}{{$$\n", "markdown",
             rf"2 of 4 formulas failed, kept as code \(the first: formula 2, `\{BROKEN}`\)", None,
             "formula 2 of 4 (inline):"),
            ("a formula of many lines", "Text.\n\n$$\\frac{1}{2}\n+ \\undefinedhere\n+ 1$$\n", "markdown",
             r"1 of 1 formula failed, kept as code \(the first: formula 1, `\\frac\{1\}\{2\} \+ \\undefinedhere \+ 1`\)",
             None, "formula 1 of 1 (display):"),
            ("package hints", "$\\bm{x}$ $\\begin{dcases} a \\end{dcases}$ $\\bm{x}$ $x$\n", "markdown",
             r"3 of 4 formulas failed, .*\(the first: formula 1, `\\bm\{x\}`\)",
             r"\\bm is defined by bm, \\begin\{dcases\} by mathtools: "
             r"add \\usepackage\{bm,mathtools\} to the metadata mathrast-preamble",
             "formula 1 of 4 (inline); also formula 3:"),
            ("no preamble", "---\nmathrast-preamble: false\n---\n$\\text{a}$ $\\mathbb{R}$\n"
             "$\\begin{bmatrix}1\\end{bmatrix}$ $\\lVert v \\rVert$ $\\iint$\n", "markdown",
             r"5 of 5 formulas failed,",
             r"^\\text, \\begin\{bmatrix\}, \\lVert and 1 more are defined by amsmath, \\mathbb by amssymb: "
             r"add \\usepackage\{amsmath,amssymb\} to the metadata mathrast-preamble "
             r"\(by default \\usepackage\{amsmath,amssymb\}\)$", "formula 1 of 5 (inline):"),
            ("source lines", f"# T\n\nFine $x$.\n\nBroken ${BROKEN}$ here.\n", "commonmark_x+sourcepos",
             rf"1 of 2 formulas failed, kept as code \(the first: m\.md line 5, `\{BROKEN}`\)", None,
             "formula 2 of 2 (inline), m.md line 5:"),
        ]
        for name, text, reader, first, hint, log_head in cases:
            with self.subTest(case=name):
                directory = self.fresh("failures-" + name.replace(" ", "-"), text)
                run = self.convert(directory, "-f", reader, "m.md", "-o", "m.html")
                self.assertEqual(run.returncode, 0, run.stderr)
                lines = summary_lines(run.stderr)
                self.assertEqual(len(lines), 2 if hint else 1, run.stderr)
                self.assertTrue(all(line.startswith("mathrast-filter: ") for line in lines), run.stderr)
                self.assertRegex(lines[0], "^mathrast-filter: " + first)
                self.assertTrue(lines[0].endswith("; TeX's errors are in math/mathrast-errors.log"), lines[0])
                if hint:
                    self.assertRegex(lines[1][len("mathrast-filter: "):], hint)
                log = self.read(directory, "math/mathrast-errors.log")
                self.assertEqual(log.split("\n", 1)[0], log_head)
                codes = Page(self.read(directory, "m.html")).codes
                for code in codes:
                    self.assertIn(code["text"].strip("\n") + "\nError running LaTeX\n! ", log)
                self.assertEqual(log.count("\nError running LaTeX\n! "), len({c["text"] for c in codes}))

    def test_only_lasting_failures_are_cached(self):
        # A stand-in for mathrast that fails every job with the given error:
        # TeX's errors are the formula's, a time limit says nothing about
        # the next try.
        cases = [("tex error", r"\nError running LaTeX\n! Undefined control sequence.\nl.7 \\x\n", False),
                 ("time limit", r"\nError running LaTeX\nlatex was stopped: the time limit of 30 seconds"
                                r" passed\n", True)]
        for name, error, tried_again in cases:
            with self.subTest(case=name):
                directory = self.fresh("lasting-" + name.replace(" ", "-"), "Just $z$.\n")
                failing = os.path.join(directory, "failing-mathrast")
                with open(failing, "w") as f:
                    f.write("#!/usr/bin/env python3\nimport json, sys\n"
                            "for line in sys.stdin:\n"
                            f"    print(json.dumps({{'id': json.loads(line)['id'], 'status': 1, 'error': '{error}'}}))\n"
                            "sys.exit(1)\n")
                os.chmod(failing, 0o755)
                env = dict(os.environ, MATHRAST=self.recorder(directory, "failing", failing))
                for _ in range(2):
                    run = self.convert(directory, "m.md", "-o", "m.html", env=env)
                    self.assertEqual(run.returncode, 0, run.stderr)
                    self.assertIn("1 of 1 formula failed", run.stderr)
                self.assertEqual(len(self.calls(directory)), 2 if tried_again else 1)

    def test_a_damaged_cache_costs_only_renders(self):
        page = Page(self.first_html)
        src = {i["alt"]: i["src"] for i in page.images}

        def garbage(d):
            self.write(d, "math/mathrast-index.json", '{"format": "mathrast-filter index 2", "ima')

        def foreign(d):
            self.write(d, "math/mathrast-index.json", json.dumps({"format": "another", "images": {}}))

        def earlier(d):
            self.write(d, "math/mathrast-index.json", json.dumps({"format": "mathrast-filter index 1",
                                                                  "images": {}}))

        def no_image(d):
            os.unlink(os.path.join(d, src[SQUARE]))

        def no_2x_image(d):
            os.unlink(os.path.join(d, src[EULER][:-4] + "@2x.png"))

        def other_image(d):
            shutil.copyfile(os.path.join(d, src[EULER]), os.path.join(d, src[REALS]))

        everything = sorted(set(GOOD_FORMULAS))
        cases = [("unreadable index", garbage, everything, True),
                 ("another program's index", foreign, everything, True),
                 ("an earlier filter's index", earlier, everything, False),
                 ("image removed", no_image, [SQUARE], False),
                 ("2x image removed", no_2x_image, [EULER], False),
                 ("image of another size", other_image, [REALS], False)]
        for name, damage, rendered, warned in cases:
            with self.subTest(case=name):
                directory = self.copy_of_pristine(name.replace(" ", "-").replace("'", ""))
                damage(directory)
                run = self.convert(directory, "good.md", "-o", "good.html")
                self.assertEqual(run.returncode, 0, run.stderr)
                self.assertEqual("mathrast-index.json" in run.stderr, warned, run.stderr)
                self.assertEqual(self.formulas_rendered(directory), [rendered])
                self.assertEqual(self.read(directory, "good.html"), self.html_of_good())
                # Repaired: the next run starts nothing.
                self.convert(directory, "good.md", "-o", "good.html")
                self.assertEqual(self.calls(directory), [])

    def html_of_good(self):
        if not hasattr(self, "_good_html"):
            directory = self.copy_of_pristine("good-reference")
            run = self.convert(directory, "good.md", "-o", "good.html")
            self.assertEqual(run.returncode, 0, run.stderr)
            type(self)._good_html = self.read(directory, "good.html")
        return self._good_html

    def test_files_follow_the_umask(self):
        for umask, mode in [(0o022, 0o644), (0o027, 0o640), (0o077, 0o600)]:
            with self.subTest(umask=oct(umask)):
                directory = self.fresh(f"umask-{umask:o}", f"A ${SQUARE}$ and ${BROKEN}$.\n")
                run = self.convert(directory, "m.md", "-o", "m.html", umask=umask)
                self.assertEqual(run.returncode, 0, run.stderr)
                math_dir = os.path.join(directory, "math")
                self.assertEqual({n: os.stat(os.path.join(math_dir, n)).st_mode & 0o777
                                  for n in os.listdir(math_dir)},
                                 {n: mode for n in os.listdir(math_dir)})

    def test_dark_colour_scheme(self):
        # (metadata value, ink of the dark images)
        for value, ink in [("true", "E6E6E6"), ("'#C9D1D9'", "C9D1D9")]:
            with self.subTest(value=value):
                directory = self.copy_of_pristine("dark-" + value.strip("'#"))
                self.write(directory, "dark.md", f"---\nmathrast-dark: {value}\n---\n" +
                           GOOD_DOCUMENT.split("---\n", 2)[2])
                run = self.convert(directory, "dark.md", "-M", "mathrast-scale=2", "-o", "dark.html")
                self.assertEqual(run.returncode, 0, run.stderr)
                # Only the dark images are new.
                self.assertEqual([[j["options"][-2:] for j in c[2]] for c in self.calls(directory)],
                                 [[["-c", ink]] * 5])
                images = Page(self.read(directory, "dark.html")).images
                light = {i["alt"]: i for i in Page(self.html_of_good()).images}
                self.assertEqual([i["alt"] for i in images], GOOD_FORMULAS)
                for image in images:
                    self.assertEqual({k: v for k, v in image.items() if k != "_source"},
                                     {k: v for k, v in light[image["alt"]].items() if k != "_source"})
                    source = image["_source"]
                    self.assertEqual(source["media"], "(prefers-color-scheme: dark)")
                    one, two = source["srcset"].split(", ")
                    self.assertTrue(two.endswith("@2x.png 2x"), two)
                    for candidate, scale in [(one, 1), (two[:-3], 2)]:
                        path = os.path.join(directory, candidate)
                        self.assertEqual(png_size(path), (scale * int(image["width"]), scale * int(image["height"])))
                        self.assertEqual(set(png_palette(path)), {ink})
                epub = self.convert(directory, "dark.md", "-M", "title=T", "-o", "dark.epub")
                self.assertEqual(epub.returncode, 0, epub.stderr)
                with zipfile.ZipFile(os.path.join(directory, "dark.epub")) as book:
                    text = "".join(book.read(n).decode() for n in book.namelist() if n.endswith(".xhtml"))
                self.assertNotIn("<picture", text)
                self.assertNotIn("<source", text)

    def test_lecture_notes(self):
        # Real maths written for MathJax: every formula renders with the
        # filter's defaults, and a second conversion starts no mathrast.
        if not os.path.isfile(CORPUS):
            self.skipTest(f"{CORPUS} is missing (set MATHRAST_CORPUS)")
        sys.dont_write_bytecode = True  # no __pycache__ in the source tree
        spec = importlib.util.spec_from_file_location("pandoc_bench", os.path.join(SOURCE, "bench", "pandoc_bench.py"))
        bench = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(bench)
        rows = bench.read_corpus(CORPUS)
        directory = self.fresh("lecture-notes", bench.lecture_notes_markdown(rows), "notes.md")
        pages = []
        for _ in range(2):
            run = self.convert(directory, "notes.md", "--standalone", "-o", "notes.html")
            self.assertEqual(run.returncode, 0, run.stderr)
            self.assertEqual(run.stderr, "")
            pages.append(self.read(directory, "notes.html"))
            if len(pages) == 1:
                self.assertEqual(len({j["formula"] for j in self.calls(directory)[0][2]}), len(rows))
            self.formulas_rendered(directory)
        self.assertEqual(self.calls(directory), [])
        page = Page(pages[0])
        self.assertEqual((len(page.images), page.codes), (bench.USES, []))
        self.assertEqual(pages[1], pages[0])

    def test_layout_in_chromium(self):
        # Pandoc's standalone page has its own style for maths; in a browser
        # every image must still stand on its line's baseline, lowered by the
        # depth of its report, be drawn pixel for pixel at the page's text
        # size (sharp), display images centred in their blocks; with a dark
        # colour scheme, the dark images are the ones shown.
        chromium = shutil.which("chromium")
        if not chromium:
            self.skipTest("chromium is not installed")
        directory = self.copy_of_pristine("layout")
        self.write(directory, "probe.html", PROBE)
        run = self.convert(directory, "good.md", "--standalone", "-M", "title=Layout", "-M", "mathrast-dark",
                           "--include-after-body=probe.html", "-o", "page.html")
        self.assertEqual(run.returncode, 0, run.stderr)
        for scheme in ("light", "dark"):
            with self.subTest(scheme=scheme):
                profile = os.path.join(directory, "profile-" + scheme)
                dom = subprocess.run([chromium, "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic",
                                      "--no-first-run", "--disable-background-networking",
                                      "--disable-component-update", "--disable-sync",
                                      *(["--force-dark-mode"] if scheme == "dark" else []),
                                      f"--user-data-dir={profile}", "--window-size=800,600", "--dump-dom",
                                      "file://" + os.path.join(directory, "page.html")],
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, check=True)
                found = re.search(r'<pre id="layout">(.*?)</pre>', dom.stdout, re.S)
                self.assertIsNotNone(found, dom.stdout[-2000:])
                boxes = json.loads(html.unescape(found[1]))
                self.assertEqual([b["alt"] for b in boxes], GOOD_FORMULAS)
                for box in boxes:
                    with self.subTest(formula=box["alt"]):
                        self.assertEqual(box["fontSize"], self.text_px)
                        lengths = em_lengths(box["style"])
                        self.assertAlmostEqual(box["bottom"], box["baseline"] - lengths["vertical-align"] * self.text_px,
                                               delta=0.5)
                        self.assertEqual((box["right"] - box["left"], box["bottom"] - box["top"]),
                                         (box["naturalWidth"], box["naturalHeight"]))
                        self.assertEqual("@2x" not in box["currentSrc"], True)
                        self.assertEqual(png_palette(os.path.join(directory, box["currentSrc"][len("file://"):]))[0],
                                         "E6E6E6" if scheme == "dark" else "000000")
                        if box["alt"] == EULER:
                            self.assertAlmostEqual((box["left"] + box["right"]) / 2,
                                                   (box["boxLeft"] + box["boxRight"]) / 2, delta=1)

    def test_output_formats(self):
        # (format, whether Math becomes images); other formats must come out
        # as pandoc makes them without the filter.
        cases = [("html", True), ("html4", True), ("html5", True),
                 ("native", False), ("latex", False), ("markdown", False), ("plain", False),
                 ("docx", False)]
        for output_format, images in cases:
            with self.subTest(format=output_format):
                directory = os.path.join(self.top, "format-" + output_format)
                os.mkdir(directory)
                shutil.copytree(os.path.join(self.pristine, "math"), os.path.join(directory, "math"))
                self.write(directory, "good.md", GOOD_DOCUMENT)
                # A fixed date: docx stamps the time of its making.
                env = dict(os.environ, MATHRAST=self.record, SOURCE_DATE_EPOCH="0")
                out = "out." + output_format
                run = self.convert(directory, "good.md", "-t", output_format, "-o", out, env=env)
                self.assertEqual(run.returncode, 0, run.stderr)
                self.assertEqual(self.calls(directory), [])
                with open(os.path.join(directory, out), "rb") as f:
                    produced = f.read()
                if images:
                    self.assertEqual(len(Page(produced.decode()).images), 6)
                else:
                    subprocess.run([PANDOC, "good.md", "-t", output_format, "-o", "plain"],
                                   cwd=directory, env=env, check=True)
                    with open(os.path.join(directory, "plain"), "rb") as f:
                        self.assertEqual(produced, f.read())
                    self.assertNotIn(b"<img", produced)
        native = subprocess.run([PANDOC, "--filter", FILTER, "-t", "native"], input="$x^2$",
                                stdout=subprocess.PIPE, text=True, check=True, cwd=self.top)
        self.assertIn('Math InlineMath "x^2"', native.stdout)
        self.assertFalse(os.path.exists(os.path.join(self.top, "math")))

    def test_epub_packs_the_images(self):
        directory = self.copy_of_pristine("epub")
        run = self.convert(directory, "good.md", "-M", "title=T", "-o", "book.epub")
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(self.calls(directory), [])
        with zipfile.ZipFile(os.path.join(directory, "book.epub")) as book:
            text = "".join(book.read(n).decode() for n in book.namelist() if n.endswith("ch001.xhtml"))
            images = Page(text).images
            self.assertEqual([i["alt"] for i in images], GOOD_FORMULAS)
            for image in images:
                self.assertNotIn("srcset", image)  # the 2x images are not in the book
                self.assert_text_sized(image, self.dpi, self.text_px, image["alt"] == EULER)
                data = book.read(os.path.normpath(os.path.join("EPUB/text", image["src"])))
                self.assertEqual(data[:8], b"\x89PNG\r\n\x1a\n")
                self.assertEqual((int.from_bytes(data[16:20], "big"), int.from_bytes(data[20:24], "big")),
                                 (int(image["width"]), int(image["height"])))

    def test_metadata(self):
        # (name, metadata lines, pandoc arguments, check of the one image)
        def palette(d, image):
            self.assertEqual(set(png_palette(os.path.join(d, image["src"]))), {"1F4E79"})

        def gif(d, image):
            self.assertRegex(image["src"], r"^math/[^/]+\.gif$")
            with open(os.path.join(d, image["src"]), "rb") as f:
                self.assertEqual(f.read(6), b"GIF89a")

        def nested_dir(d, image):
            self.assertRegex(image["src"], r"^img/eq/[^/]+\.png$")
            self.assertTrue(os.path.isfile(os.path.join(d, "img/eq/mathrast-index.json")))

        def triple(d, image):
            stem = image["src"][:-len(".png")]
            self.assertEqual(image["srcset"], f"{stem}@3x.png 3x")
            self.assertEqual(png_size(os.path.join(d, stem + "@3x.png")),
                             (3 * int(image["width"]), 3 * int(image["height"])))

        def resolution(d, image):
            # A -r of one's own makes denser images, still shown at the text's size.
            lone = lone_report("y", "-r", "240", "-p", DEFAULT_PREAMBLE, "-e", "math")
            self.assertEqual((image["width"], image["height"]), (lone["WIDTH"], lone["HEIGHT"]))
            self.assertAlmostEqual(em_lengths(image["style"])["width"], int(lone["WIDTH"]) / 40, delta=1e-4)

        def rendered(d, image):
            pass  # the image's being there is the check

        cases = [
            ("option list", ['mathrast-options: ["-c", "1F4E79"]'], [], palette),
            ("string from the command line", [], ["-M", "mathrast-options=-f gif"], gif),
            ("nested directory", ["mathrast-dir: img/eq"], [], nested_dir),
            ("scale 3", ["mathrast-scale: 3"], [], triple),
            ("own resolution", ["mathrast-options: -r 240"], [], resolution),
            # The formula needs the preamble, which replaces the default: the
            # quotes, made typographic by pandoc's Markdown, still make one
            # word of it, blank included.
            ("quoted words", ["mathrast-options: -c 1F4E79 -p '\\usepackage{amsmath}"
                              " \\usepackage{bm}'"], [], palette),
            # A backslash outside quotes is the TeX one, not a shell escape.
            ("bare words", ["mathrast-options: -p \\usepackage{bm}"], [], rendered),
        ]
        for name, meta, arguments, check in cases:
            with self.subTest(case=name):
                formula = r"\bm{Z}" if "words" in name else "y"
                directory = self.fresh("meta-" + name.replace(" ", "-"), "---\n" + "\n".join(meta + ["title: M"]) +
                                       f"\n---\nSee ${formula}$.\n")
                run = self.convert(directory, "m.md", *arguments, "-o", "m.html")
                self.assertEqual(run.returncode, 0, run.stderr)
                self.assertEqual(run.stderr, "")
                images = Page(self.read(directory, "m.html")).images
                self.assertEqual([i["alt"] for i in images], [formula])
                check(directory, images[0])

    def test_preamble(self):
        # (metadata lines, pandoc arguments, the -p words that reach mathrast)
        cases = [([], [], ["-p", DEFAULT_PREAMBLE]),
                 (["mathrast-preamble: '\\usepackage{bm}'"], [], ["-p", r"\usepackage{bm}"]),
                 (["mathrast-preamble: |", "  \\usepackage{amsmath}", "  \\usepackage{bm}"], [],
                  ["-p", "\\usepackage{amsmath}\n\\usepackage{bm}"]),
                 (["mathrast-preamble: false"], [], []),
                 ([], ["-M", "mathrast-preamble="], []),
                 # mathrast-options come later, and mathrast's later -p wins.
                 (["mathrast-options: -p '\\usepackage{xcolor}'"], [],
                  ["-p", DEFAULT_PREAMBLE, "-p", r"\usepackage{xcolor}"])]
        for number, (meta, arguments, expected) in enumerate(cases):
            with self.subTest(meta=meta, arguments=arguments):
                directory = self.fresh(f"preamble-{number}", "---\n" + "\n".join(meta + ["title: P"]) +
                                       "\n---\nSee $y$.\n")
                run = self.convert(directory, "m.md", *arguments, "-o", "m.html")
                self.assertEqual(run.returncode, 0, run.stderr)
                (_, _, jobs), = self.calls(directory)
                options = jobs[0]["options"]
                self.assertEqual([w for i, w in enumerate(options) if w == "-p" or options[i - 1] == "-p"],
                                 expected)

    def test_metadata_errors(self):
        # (metadata line, the one line pandoc's run ends with)
        cases = [("mathrast-preamble: true", "metadata mathrast-preamble must be LaTeX preamble text"),
                 ("fontsize: large", "metadata fontsize must be a CSS length such as 20px or 12pt, not 'large'"),
                 ("mathrast-fontsize: 20", "metadata mathrast-fontsize must be a CSS length"),
                 ("mathrast-dark: blue", "metadata mathrast-dark must be true, false or a colour"),
                 ("mathrast-scale: 0", "metadata mathrast-scale must be a positive whole number")]
        for number, (meta, expected) in enumerate(cases):
            with self.subTest(meta=meta):
                directory = self.fresh(f"bad-meta-{number}", f"---\n{meta}\n---\nSee $y$.\n")
                run = self.convert(directory, "m.md", "-o", "m.html")
                self.assertNotEqual(run.returncode, 0)
                self.assertEqual(len(re.findall("^mathrast-filter:", run.stderr, re.M)), 1, run.stderr)
                self.assertIn("mathrast-filter: " + expected, run.stderr)
                self.assertEqual(self.calls(directory), [])

    def test_which_mathrast_runs(self):
        # (MATHRAST, a mathrast on PATH, a build/mathrast in the filter's
        # tree) -> which one runs, or the error.
        cases = [("recorder", True, True, "environment"),
                 (None, True, True, "path"),
                 (None, False, True, "build"),
                 (None, False, False, "cannot find the mathrast program"),
                 ("/nonexistent/mathrast", True, True, "MATHRAST is set to '/nonexistent/mathrast'"),
                 ("/bin/false", True, True, "/bin/false -B gave no results (status 1)")]
        for number, (variable, on_path, built, expected) in enumerate(cases):
            with self.subTest(MATHRAST=variable, on_path=on_path, built=built):
                directory = os.path.join(self.top, f"lookup-{number}")
                tree = os.path.join(directory, "tree")
                filter_dir = os.path.join(tree, "integrations", "pandoc")
                bin_dir = os.path.join(directory, "bin")
                os.makedirs(filter_dir)
                os.makedirs(bin_dir)
                filter_copy = os.path.join(filter_dir, "mathrast-filter")
                shutil.copy2(FILTER, filter_copy)
                # Only pandoc and python3 on PATH, so that no installed
                # mathrast is found.
                os.symlink(PANDOC, os.path.join(bin_dir, "pandoc"))
                os.symlink(sys.executable, os.path.join(bin_dir, "python3"))
                if on_path:
                    os.rename(self.recorder(directory, "path"), os.path.join(bin_dir, "mathrast"))
                if built:
                    os.makedirs(os.path.join(tree, "build"))
                    os.rename(self.recorder(directory, "build"), os.path.join(tree, "build", "mathrast"))
                env = {k: v for k, v in os.environ.items() if k != "MATHRAST"}
                env["PATH"] = bin_dir
                if variable == "recorder":
                    env["MATHRAST"] = self.recorder(directory, "environment")
                elif variable:
                    env["MATHRAST"] = variable
                self.write(directory, "z.md", "Just $z$.\n")
                run = self.convert(directory, "z.md", "-o", "z.html", env=env, filter_path=filter_copy)
                if expected in ("environment", "path", "build"):
                    self.assertEqual(run.returncode, 0, run.stderr)
                    self.assertEqual([c[0] for c in self.calls(directory)], [expected])
                else:
                    self.assertNotEqual(run.returncode, 0)
                    self.assertIn(expected, run.stderr)
                    self.assertEqual(self.calls(directory), [])
                    self.assertEqual(len(re.findall("^mathrast-filter:", run.stderr, re.M)), 1, run.stderr)


if __name__ == "__main__":
    if not PANDOC:
        print("pandoc is not installed: skipped (scripts/install-deps.sh --tests installs it)")
        sys.exit(77)
    if not os.access(MATHRAST, os.X_OK) or not os.path.isfile(FILTER):
        print("MATHRAST_BINARY and MATHRAST_FILTER must name the program and the filter")
        sys.exit(1)
    unittest.main(verbosity=2)
