"""Formulas to images through `mathrast -B`, with a cache that outlives builds.

Nothing here knows Sphinx: the extension gives jobs (environment, formula)
and gets back, per job, an image record or the error text. Records and
images live in one cache directory, named by a hash of everything that
shapes the image, so a formula seen before, with the same settings, program
and TeX installation, never starts mathrast again; a failure is kept the
same way, with its error text.
"""

import hashlib
import json
import os
import re
import shutil
import subprocess
import tempfile

# Changing what a record holds or how keys are made changes this, which
# changes every key and so leaves old records unused.
CACHE_FORMAT = "mathrast_sphinx cache 1"

REPORT_STYLE = re.compile(r'STYLE="([^"]*)"')
# \usepackage[..]{a,b}, \RequirePackage{..}, \input{..} in a preamble: the
# files they name shape every image, so their contents go into the keys.
NAMED_FILES = re.compile(r"\\(usepackage|RequirePackage|input|include)\s*(?:\[[^\]]*\])?\s*\{([^}]*)\}")


class RenderError(Exception):
    """A fault of the whole run (no program, not a mathrast): the build stops."""


def find_program(command):
    """The absolute path of the program `command` names, or RenderError."""
    found = shutil.which(command)
    if not found:
        raise RenderError(f"cannot find the mathrast program '{command}': install mathrast, "
                          "put it on PATH or name it in mathrast_command")
    return os.path.abspath(found)


def file_digest(path):
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


def tex_installation():
    """What changes when TeX packages are installed or removed: the ls-R
    databases of the TEXMF trees and the latex format, by path, size and
    modification time (each installation rewrites them)."""
    try:
        run = subprocess.run(["kpsewhich", "-all", "-engine=pdftex", "ls-R", "latex.fmt"],
                             stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        paths = run.stdout.split()
    except OSError:
        return ["no kpsewhich"]
    facts = []
    for path in paths:
        try:
            info = os.stat(path)
            facts.append([path, info.st_size, info.st_mtime_ns])
        except OSError:
            facts.append([path, None, None])
    return facts


def preamble_files(preamble, base):
    """[path, digest] of each file the preamble names that exists, absolute
    or relative to `base` (tried as named, then with .sty and .tex)."""
    found = []
    for command, names in NAMED_FILES.findall(preamble):
        for name in names.split(","):
            name = name.strip()
            if not name:
                continue
            suffixes = [".sty", ""] if command in ("usepackage", "RequirePackage") else ["", ".tex"]
            for suffix in suffixes:
                path = os.path.join(base, name + suffix)
                if os.path.isfile(path):
                    try:
                        found.append([path, file_digest(path)])
                    except OSError:
                        pass
                    break
    return found


def png_size(path):
    try:
        with open(path, "rb") as f:
            head = f.read(24)
    except OSError:
        return None
    if head[:8] != b"\x89PNG\r\n\x1a\n" or head[12:16] != b"IHDR":
        return None
    return int.from_bytes(head[16:20], "big"), int.from_bytes(head[20:24], "big")


class Renderer:
    """One build's settings, cache directory and outcomes.

    `program`: path of mathrast; `workdir`: the directory mathrast runs in
    (the project's configuration directory, against which a preamble's
    relative file names are read); `cachedir`: records and images.
    """

    def __init__(self, program, preamble, resolution, hidpi, workdir, cachedir):
        self.program = program
        self.preamble = preamble
        self.resolution = resolution
        self.hidpi = hidpi
        self.workdir = workdir
        self.cachedir = cachedir
        self.outcomes = {}  # key -> record dict, with "error" for a failure
        self.fingerprint = hashlib.sha256(json.dumps([
            CACHE_FORMAT, preamble, resolution, hidpi, file_digest(program),
            tex_installation(), preamble_files(preamble, workdir)]).encode("utf-8")).hexdigest()

    def key(self, environment, formula):
        text = json.dumps([self.fingerprint, environment, formula])
        return hashlib.sha256(text.encode("utf-8")).hexdigest()[:32]

    def image_name(self, key, scale=1):
        return f"{key}.png" if scale == 1 else f"{key}@{scale}x.png"

    def _load(self, key):
        """The cached record of `key` if it and its images are whole."""
        try:
            with open(os.path.join(self.cachedir, key + ".json"), encoding="utf-8") as f:
                record = json.load(f)
        except (OSError, ValueError):
            return None
        if not isinstance(record, dict):
            return None
        if isinstance(record.get("error"), str):
            return record
        width, height = record.get("width"), record.get("height")
        if not (isinstance(width, int) and isinstance(height, int) and
                isinstance(record.get("style"), str)):
            return None
        for scale in {1, self.hidpi}:
            if png_size(os.path.join(self.cachedir, self.image_name(key, scale))) != \
                    (width * scale, height * scale):
                return None
        return record

    def _save(self, key, record):
        fd, temporary = tempfile.mkstemp(prefix=".record-", suffix=".json", dir=self.cachedir)
        try:
            with os.fdopen(fd, "w", encoding="utf-8") as f:
                json.dump(record, f)
            os.replace(temporary, os.path.join(self.cachedir, key + ".json"))
        except BaseException:
            os.unlink(temporary)
            raise

    def missing(self, jobs):
        """Looks up jobs {key: (environment, formula)} in the cache; returns
        those that are neither known nor cached."""
        left = {}
        for key, job in jobs.items():
            if key in self.outcomes:
                continue
            record = self._load(key)
            if record is None:
                left[key] = job
            else:
                self.outcomes[key] = record
        return left

    def command(self):
        words = [self.program, "-B", "-r", str(self.resolution)]
        if self.preamble:
            words += ["-p", self.preamble]
        if self.hidpi > 1:
            words += ["-x", str(self.hidpi)]
        return words

    def render(self, jobs):
        """Renders jobs {key: (environment, formula)} in one mathrast -B run
        and keeps each formula's outcome, success or failure, in the cache."""
        if not jobs:
            return
        os.makedirs(self.cachedir, exist_ok=True)
        lines = [json.dumps({"formula": formula, "output": os.path.join(self.cachedir, key + ".png"),
                             "options": ["-e", environment], "id": key})
                 for key, (environment, formula) in jobs.items()]
        try:
            run = subprocess.run(self.command(), input=("\n".join(lines) + "\n").encode("utf-8"),
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, cwd=self.workdir)
        except OSError as e:
            raise RenderError(f"cannot run {self.program}: {e.strerror}")
        got = 0
        for line in run.stdout.decode("utf-8", "replace").splitlines():
            try:
                result = json.loads(line)
            except ValueError:
                raise RenderError(f"{self.program} -B wrote a line that is not JSON: {line[:200]}")
            key = result.get("id") if isinstance(result, dict) else None
            if not isinstance(key, str) or key not in jobs:
                continue
            got += 1
            self.outcomes[key] = record = self._record(key, result)
            if record is not None:
                self._save(key, record)
        if got == 0:
            # Not a formula's fault: most likely not a mathrast with -B at all.
            detail = run.stderr.decode("utf-8", "replace").strip()
            raise RenderError(f"{self.program} -B gave no results (status {run.returncode})"
                              + (f": {detail[:500]}" if detail else ""))
        # A result missing or unreadable is the run's fault, not the
        # formula's: shown as a failure, but not kept, so the next build
        # tries again.
        for key in jobs:
            if self.outcomes.get(key) is None:
                self.outcomes[key] = {"error": f"{os.path.basename(self.program)} -B gave no "
                                      f"usable result for this formula (status {run.returncode})"}

    def _record(self, key, result):
        """The record of a result: the image's attributes, or the error; None
        for a result that is neither."""
        report = result.get("report")
        style = REPORT_STYLE.search(report) if result.get("status") == 0 and isinstance(report, str) else None
        if style and isinstance(result.get("width"), int) and isinstance(result.get("height"), int):
            return {"width": result["width"], "height": result["height"], "style": style[1]}
        # The error is shown and kept; a log or DVI file kept beside the
        # image's name would only pile up under hashed names.
        for kept in (".log", ".dvi"):
            try:
                os.unlink(os.path.join(self.cachedir, key + kept))
            except OSError:
                pass
        error = result.get("error")
        if result.get("status") != 1 or not isinstance(error, str) or not error.strip():
            return None
        return {"error": error.strip("\n")}

    def publish(self, key, directory):
        """Links (or copies) the images of a rendered key into `directory`."""
        for scale in {1, self.hidpi}:
            name = self.image_name(key, scale)
            source, target = os.path.join(self.cachedir, name), os.path.join(directory, name)
            try:
                if os.stat(target).st_size == os.stat(source).st_size:
                    continue
            except OSError:
                pass
            temporary = f"{target}.{os.getpid()}.tmp"
            try:
                os.link(source, temporary)
            except OSError:
                shutil.copyfile(source, temporary)
            os.replace(temporary, target)
