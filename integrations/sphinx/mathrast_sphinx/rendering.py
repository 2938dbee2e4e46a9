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
import queue
import re
import shutil
import subprocess
import tempfile
import threading

# Changing what a record holds or how keys are made changes this, which
# changes every key and so leaves old records unused.
CACHE_FORMAT = "mathrast_sphinx cache 1"

REPORT_STYLE = re.compile(r'STYLE="([^"]*)"')
# \usepackage[..]{a,b}, \RequirePackage{..}, \input{..} in a preamble: the
# files they name shape every image, so their contents go into the keys.
NAMED_FILES = re.compile(r"\\(usepackage|RequirePackage|input|include)\s*(?:\[[^\]]*\])?\s*\{([^}]*)\}")


# How much lower than the build's own the priority of its mathrast runs is.
NICENESS = 10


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


class Run:
    """One `mathrast -B` process that takes jobs while it renders earlier
    ones: lines are written by a thread of their own (mathrast stops reading
    while many jobs wait, and the build must not wait with it) and results
    read by another, so that the build goes on meanwhile."""

    def __init__(self, command, cwd):
        self.program = command[0]
        self._errors = tempfile.TemporaryFile()
        # Below the build's own priority: Sphinx, which reads and writes on
        # one core, goes first, and mathrast takes what it leaves.
        nice = shutil.which("nice")
        if nice:
            command = [nice, "-n", str(NICENESS)] + command
        try:
            self.process = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                            stderr=self._errors, cwd=cwd)
        except OSError as e:
            self._errors.close()
            raise RenderError(f"cannot run {self.program}: {e.strerror}")
        self.answered = 0  # results read
        self._results = {}  # id -> result
        self._bad_line = None  # the first line that is not JSON
        self._ended = False  # the output is at its end
        self._changed = threading.Condition()
        self._lines = queue.SimpleQueue()  # bytes to write; None ends the input
        self._input_ended = False
        self._writer = threading.Thread(target=self._write, daemon=True)
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._writer.start()
        self._reader.start()

    def send(self, lines):
        self._lines.put("".join(line + "\n" for line in lines).encode("utf-8"))

    def end_input(self):
        if not self._input_ended:
            self._input_ended = True
            self._lines.put(None)

    def _write(self):
        stdin = self.process.stdin
        try:
            while True:
                data = self._lines.get()
                if data is None:
                    break
                stdin.write(data)
                stdin.flush()
        except OSError:
            pass  # mathrast ended early: what became of each job, its output says
        finally:
            try:
                stdin.close()
            except OSError:
                pass

    def _read(self):
        for raw in self.process.stdout:
            line = raw.decode("utf-8", "replace").rstrip("\n")
            try:
                result = json.loads(line)
            except ValueError:
                with self._changed:
                    if self._bad_line is None:
                        self._bad_line = line
                        self._changed.notify_all()
                continue
            key = result.get("id") if isinstance(result, dict) else None
            with self._changed:
                self.answered += 1
                if isinstance(key, str):
                    self._results[key] = result
                    self._changed.notify_all()
        with self._changed:
            self._ended = True
            self._changed.notify_all()

    def result(self, key):
        """The result of the job `key`, waiting for it; None if the output
        ended without one."""
        with self._changed:
            while key not in self._results and not self._ended and self._bad_line is None:
                self._changed.wait()
            if self._bad_line is not None:
                raise RenderError(f"{self.program} -B wrote a line that is not JSON: "
                                  f"{self._bad_line[:200]}")
            return self._results.get(key)

    def wait(self):
        """Ends the input and waits for the process; its exit status."""
        self.end_input()
        self._writer.join()
        self._reader.join()
        return self.process.wait()

    def stderr_text(self):
        self._errors.seek(0)
        return self._errors.read().decode("utf-8", "replace").strip()

    def kill(self):
        try:
            self.process.kill()
        except OSError:
            pass
        self.wait()
        self._errors.close()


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
        self.pending = {}  # key -> the Run it was sent to, for keys without an outcome yet
        self.runs = []  # every Run not yet waited for
        self.open_run = None  # the Run that takes more jobs, if any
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
        those that are neither known, cached nor on their way."""
        left = {}
        for key, job in jobs.items():
            if key in self.outcomes or key in self.pending:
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

    def start(self, jobs, more=False):
        """Sends the jobs {key: (environment, formula)} that are neither
        known, cached nor on their way to a mathrast -B run, which renders
        them while the caller goes on; outcome() waits for each. With `more`,
        the run stays open for the next start(); else its input ends.
        Returns how many jobs were sent."""
        left = self.missing(jobs)
        if left:
            if self.open_run is None:
                os.makedirs(self.cachedir, exist_ok=True)
                self.open_run = Run(self.command(), self.workdir)
                self.runs.append(self.open_run)
            self.open_run.send([json.dumps({"formula": formula,
                                            "output": os.path.join(self.cachedir, key + ".png"),
                                            "options": ["-e", environment], "id": key})
                                for key, (environment, formula) in left.items()])
            for key in left:
                self.pending[key] = self.open_run
        if not more:
            self.end_input()
        return len(left)

    def end_input(self):
        """No more jobs for the open run: it ends once they are done."""
        if self.open_run is not None:
            self.open_run.end_input()
            self.open_run = None

    def outcome(self, key):
        """The record of a key known or sent, waiting for its result if it
        is on its way, and kept in the cache."""
        if key in self.outcomes:
            return self.outcomes[key]
        run = self.pending[key]
        result = run.result(key)
        if result is None:
            status = run.wait()
            if run.answered == 0:
                # Not a formula's fault: most likely not a mathrast with -B at all.
                detail = run.stderr_text()
                raise RenderError(f"{self.program} -B gave no results (status {status})"
                                  + (f": {detail[:500]}" if detail else ""))
            # A result missing or unreadable is the run's fault, not the
            # formula's: shown as a failure, but not kept, so the next
            # build tries again.
            record = {"error": f"{os.path.basename(self.program)} -B gave no usable result "
                               f"for this formula (status {status})"}
        else:
            record = self._record(key, result)
            if record is not None:
                self._save(key, record)
            else:
                record = {"error": f"{os.path.basename(self.program)} -B gave no usable result "
                                   f"for this formula (status {run.wait()})"}
        del self.pending[key]
        self.outcomes[key] = record
        return record

    def finish(self):
        """Waits for every run: each job sent gets its outcome, kept in the cache."""
        self.end_input()
        for key in list(self.pending):
            self.outcome(key)
        for run in self.runs:
            run.wait()
        self.runs = []

    def stop(self):
        """Ends every run at once (the build failed): nothing more is kept."""
        self.open_run = None
        for run in self.runs:
            run.kill()
        self.runs = []
        self.pending = {}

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
