"""Sphinx extension: the maths of HTML builds as mathrast images.

    extensions = ["mathrast_sphinx"]

Replaces sphinx.ext.imgmath. Every formula of a build is rendered by one
`mathrast -B` run, fed as the documents are read, so that its images are
made while Sphinx reads and writes, each image with its report
line's size and baseline, a high-density companion in srcset, and a cache
that survives `sphinx-build -E`. Settings: mathrast_preamble,
mathrast_resolution, mathrast_hidpi, mathrast_command (see README.md).
"""

import html
import os
import re

from docutils import nodes

from sphinx.errors import ConfigError, ExtensionError
from sphinx.locale import _
from sphinx.util import logging
from sphinx.util.math import get_node_equation_number

from .rendering import Renderer, RenderError, find_program

__version__ = "1.0.0"

logger = logging.getLogger(__name__)

DEFAULT_PREAMBLE = r"\usepackage{amsmath}\usepackage{amssymb}"
# Alabaster, Sphinx's default theme, sets body text at 17px. mathrast sets
# maths at 12pt, and 12pt is 12/72.27 inch, so 17px needs
# 17 * 72.27 / 12 = 102.4 dots per inch: 102.
DEFAULT_RESOLUTION = 102
DEFAULT_HIDPI = 2

# Environments a `nowrap` block may be written in whole; the block is then
# rendered in that environment, as mathrast's own.
DISPLAY_ENVIRONMENTS = ("equation", "equation*", "align", "align*", "gather", "gather*",
                        "multline", "multline*", "flalign", "flalign*", "eqnarray", "eqnarray*",
                        "displaymath")
# A `nowrap` block that is not one of them is text, set in this environment.
TEXT_ENVIRONMENT = "flushleft"


# --- what each node is rendered as ------------------------------------------------

def has_rows(formula):
    """Whether `formula` has & or \\\\ outside any group or environment: then
    it needs the alignment that Sphinx's `split` wrapper gives it."""
    depth = 0
    i = 0
    while i < len(formula):
        c = formula[i]
        if c == "%":
            end = formula.find("\n", i)
            i = len(formula) if end < 0 else end
        elif c == "{":
            depth += 1
        elif c == "}":
            depth -= 1
        elif c == "&" and depth <= 0:
            return True
        elif c == "\\":
            word = re.match(r"\\([A-Za-z]+|.?)", formula[i:])[1]
            if word == "\\" and depth <= 0:
                return True
            if word in ("begin", "left"):
                depth += 1
            elif word in ("end", "right"):
                depth -= 1
            i += len(word)
        i += 1
    return False


def nowrap_job(text):
    text = text.strip()
    begin = re.match(r"\\begin\{([^}]*)\}", text)
    if begin and begin[1] in DISPLAY_ENVIRONMENTS:
        end = "\\end{" + begin[1] + "}"
        inner = text[begin.end():len(text) - len(end)]
        if text.endswith(end) and end not in inner:
            return begin[1], inner
    for opening, closing in (("\\[", "\\]"), ("$$", "$$")):
        inner = text[len(opening):len(text) - len(closing)]
        if text.startswith(opening) and text.endswith(closing) and len(text) >= 4 \
                and closing not in inner and opening not in inner:
            return "displaymath", inner
    return TEXT_ENVIRONMENT, text


def display_job(node):
    """(environment, formula) for a math_block, set as Sphinx sets it for
    imgmath: one part in `split` (here `aligned`, which a formula may share
    a display with), several parts as the rows of an `aligned` in `align*`."""
    if node.get("nowrap"):
        return nowrap_job(node.astext())
    parts = [part for part in node.astext().split("\n\n") if part.strip()]
    if not parts:
        return None
    if len(parts) == 1:
        if has_rows(parts[0]):
            return "displaymath", "\\begin{aligned}" + parts[0] + "\\end{aligned}"
        return "displaymath", parts[0]
    rows = "".join(part.strip() + "\\\\\n" for part in parts)
    return "align*", "\\!\\begin{aligned}" + rows + "\\end{aligned}"


def job_of(node):
    if isinstance(node, nodes.math_block):
        return display_job(node)
    return "math", node.astext()


def math_nodes(doctree):
    # findall is docutils 0.18 and later; traverse before it.
    walk = getattr(doctree, "findall", None) or doctree.traverse
    return list(walk(lambda n: isinstance(n, (nodes.math, nodes.math_block))))


# --- the build --------------------------------------------------------------------

def active(app):
    return getattr(app.builder, "math_renderer_name", None) == "mathrast"


def renderer_of(app):
    """This build's Renderer, made on first use."""
    renderer = getattr(app.builder, "_mathrast_renderer", None)
    if renderer is None:
        config = app.config
        hidpi = config.mathrast_hidpi
        if not isinstance(hidpi, int) or not 1 <= hidpi <= 4:
            raise ConfigError(f"mathrast_sphinx: mathrast_hidpi must be 1 (no high-density image), "
                              f"2, 3 or 4, not {hidpi!r}")
        resolution = config.mathrast_resolution
        if not isinstance(resolution, int) or resolution <= 0:
            raise ConfigError(f"mathrast_sphinx: mathrast_resolution must be a positive whole number "
                              f"of dots per inch, not {resolution!r}")
        try:
            program = find_program(config.mathrast_command)
            # In the configuration directory, so that a preamble may name a
            # notation package beside conf.py; the images go to the cache by
            # absolute path.
            renderer = Renderer(program, config.mathrast_preamble, resolution, hidpi,
                                app.confdir or app.srcdir,
                                os.path.join(app.doctreedir, "mathrast"))
        except (RenderError, OSError) as e:
            raise ExtensionError(f"mathrast_sphinx: {e}")
        renderer.image_dir = os.path.join(app.builder.outdir, app.builder.imagedir, "math")
        renderer.published = set()
        app.builder._mathrast_renderer = renderer
    return renderer


def keyed(renderer, jobs):
    return {renderer.key(*job): job for job in sorted(jobs)}


def streams(app):
    """Whether jobs go to mathrast as documents are read, for images that
    are made while Sphinx reads and writes: in a serial build only (a
    parallel one reads and writes in processes of its own)."""
    return active(app) and app.parallel <= 1


def start(app, jobs, more=False):
    renderer = renderer_of(app)
    try:
        return renderer.start(keyed(renderer, jobs), more)
    except (RenderError, OSError) as e:
        raise ExtensionError(f"mathrast_sphinx: {e}")


def collect(app, doctree):
    """Keeps the jobs of a document just read and, in a serial build, sends
    them to mathrast at once: it renders while Sphinx reads the rest."""
    jobs = {job for job in map(job_of, math_nodes(doctree)) if job is not None}
    if not hasattr(app.env, "mathrast_jobs"):
        app.env.mathrast_jobs = {}
    if jobs:
        app.env.mathrast_jobs[app.env.docname] = jobs
    else:
        app.env.mathrast_jobs.pop(app.env.docname, None)
    if jobs and streams(app):
        sent = start(app, jobs, more=True)
        app.builder._mathrast_sent = getattr(app.builder, "_mathrast_sent", 0) + sent


def purge(app, env, docname):
    getattr(env, "mathrast_jobs", {}).pop(docname, None)


def merge(app, env, docnames, other):
    if not hasattr(env, "mathrast_jobs"):
        env.mathrast_jobs = {}
    for docname in docnames:
        if docname in getattr(other, "mathrast_jobs", {}):
            env.mathrast_jobs[docname] = other.mathrast_jobs[docname]


def render_all(app, env):
    """Between reading and writing: every formula of every document not yet
    sent goes to mathrast (those of documents not read again, or read in
    parallel), and its input ends. A serial build writes while the images
    are made, each page waiting only for its own; a parallel one waits here."""
    if not active(app):
        return
    everything = set().union(*getattr(env, "mathrast_jobs", {}).values())
    if not everything:
        return
    sent = getattr(app.builder, "_mathrast_sent", 0) + start(app, everything)
    if sent:
        logger.info(f"mathrast: rendering {sent} of {len(everything)} formulas")
    if not streams(app):
        finish(app)


def finish(app):
    renderer = getattr(app.builder, "_mathrast_renderer", None)
    if renderer is not None:
        try:
            renderer.finish()
        except (RenderError, OSError) as e:
            raise ExtensionError(f"mathrast_sphinx: {e}")


def render_missing(app, doctree, docname):
    """Formulas that no reading saw (added by a later transform, or read
    before this extension was loaded): one more run for this document."""
    if not active(app):
        return
    jobs = {job for job in map(job_of, math_nodes(doctree)) if job is not None}
    if jobs:
        start(app, jobs)


def finished(app, error):
    """The build's end: every run waited for, its outcomes kept; after a
    failed build, stopped."""
    renderer = getattr(app.builder, "_mathrast_renderer", None) if app.builder else None
    if renderer is None:
        return
    if error is not None:
        renderer.stop()
        return
    finish(app)
    failed = sum(1 for record in renderer.outcomes.values() if "error" in record)
    if failed:
        logger.info(f"mathrast: {failed} of {len(renderer.outcomes)} formulas failed")


# --- HTML ---------------------------------------------------------------------------

def outcome_of(translator, node):
    job = job_of(node)
    if job is None:
        return None
    app = translator.builder.app
    renderer = renderer_of(app)
    key = renderer.key(*job)
    start(app, {job})
    try:
        record = renderer.outcome(key)
    except (RenderError, OSError) as e:
        raise ExtensionError(f"mathrast_sphinx: {e}")
    if "error" not in record and key not in renderer.published:
        os.makedirs(renderer.image_dir, exist_ok=True)
        renderer.publish(key, renderer.image_dir)
        renderer.published.add(key)
    return key, record


def image_tag(translator, node, key, record, classes):
    renderer = translator.builder._mathrast_renderer
    base = translator.builder.imgpath + "/math/"
    tag = f'<img{classes} src="{base}{renderer.image_name(key)}"'
    tag += f' alt="{translator.encode(node.astext()).strip()}"'
    tag += f' width="{record["width"]}" height="{record["height"]}"'
    tag += f' style="{html.escape(record["style"])}"'
    if renderer.hidpi > 1:
        tag += f' srcset="{base}{renderer.image_name(key, renderer.hidpi)} {renderer.hidpi}x"'
    return tag + "/>"


def failure(translator, node, record, kind):
    logger.warning(f"mathrast cannot render this {kind} formula, shown as its TeX source: "
                   f"{node.astext().strip()}\n{record['error']}",
                   location=node, type="mathrast", subtype="formula")
    return '<code class="math error">' + translator.encode(node.astext().strip()) + "</code>"


def visit_math(self, node):
    key, record = outcome_of(self, node)
    if "error" in record:
        self.body.append(failure(self, node, record, "inline"))
    else:
        self.body.append(image_tag(self, node, key, record, ' class="math"'))
    raise nodes.SkipNode


def visit_displaymath(self, node):
    found = outcome_of(self, node)
    # The structure of Sphinx's own maths blocks: the number floats right,
    # with its permalink; the image is centred by the theme's
    # `div.math p { text-align: center }`.
    self.body.append(self.starttag(node, "div", CLASS="math"))
    self.body.append("<p>")
    if node["number"]:
        number = get_node_equation_number(self, node)
        self.body.append('<span class="eqno">(%s)' % number)
        self.add_permalink_ref(node, _("Permalink to this equation"))
        self.body.append("</span>")
    if found is not None:
        key, record = found
        if "error" in record:
            self.body.append(failure(self, node, record, "display"))
        else:
            self.body.append(image_tag(self, node, key, record, ""))
    self.body.append("</p>\n</div>")
    raise nodes.SkipNode


def setup(app):
    app.add_html_math_renderer("mathrast", (visit_math, None), (visit_displaymath, None))
    app.add_config_value("mathrast_preamble", DEFAULT_PREAMBLE, "html", [str])
    app.add_config_value("mathrast_resolution", DEFAULT_RESOLUTION, "html", [int])
    app.add_config_value("mathrast_hidpi", DEFAULT_HIDPI, "html", [int])
    app.add_config_value("mathrast_command", "mathrast", "html", [str])
    app.connect("doctree-read", collect)
    app.connect("env-purge-doc", purge)
    app.connect("env-merge-info", merge)
    app.connect("env-updated", render_all)
    app.connect("doctree-resolved", render_missing)
    app.connect("build-finished", finished)
    return {"version": __version__, "env_version": 1,
            "parallel_read_safe": True, "parallel_write_safe": True}
