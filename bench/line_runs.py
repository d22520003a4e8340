"""Shared parts of the line measurements: the simulated unit and the
controller as processes, their standard error read line by line as it comes,
with the moment each line arrived."""
import json
import os
import re
import shutil
import subprocess
import tempfile
import threading
import time

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
BUILD = os.path.join(ROOT, "build")
DONE = re.compile(r"cycle (\d+) done")


def say(text):
    print(text, flush=True)


class Program:
    """A program whose standard error is collected as (moment, line)."""

    def __init__(self, argv, cwd=None, first_line=False):
        self.argv = argv
        self.process = subprocess.Popen(argv, cwd=cwd, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, text=True)
        self.lines = []
        self.first = self.process.stdout.readline().strip() if first_line else ""
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        for line in self.process.stderr:
            self.lines.append((time.monotonic(), line.rstrip("\n")))

    def matching(self, pattern):
        return [(at, line) for at, line in list(self.lines) if re.search(pattern, line)]

    def signal(self, number):
        if self.process.poll() is None:
            self.process.send_signal(number)

    def wait(self, timeout=30):
        try:
            status = self.process.wait(timeout)
        except subprocess.TimeoutExpired:
            self.process.kill()
            status = self.process.wait()
        self._reader.join(5)
        return status


def simulator(options):
    sim = Program([os.path.join(BUILD, "kivrel-sim")] + options, first_line=True)
    if not sim.first:
        raise SystemExit("the simulated unit did not start: " + " ".join(sim.argv))
    return sim


def run_directory():
    """A fresh working directory with the sample rule file under ini/."""
    directory = tempfile.mkdtemp(prefix="kivrel-bench-")
    os.makedirs(os.path.join(directory, "ini", "unicom"))
    shutil.copy(os.path.join(ROOT, "examples", "ini", "unicom", "kivrel.yaml"),
                os.path.join(directory, "ini", "unicom"))
    return directory


def controller(options, cwd):
    """The controller with its cycles logged ("cycle N done" is a debug line)."""
    argv = [os.path.join(BUILD, "kivrel-host"), "--verbose", "--config",
            os.path.join(ROOT, "examples", "kivrel.json")] + options
    return Program(argv, cwd=cwd)


def controller_has(option):
    out = subprocess.run([os.path.join(BUILD, "kivrel-host"), "--help"],
                         capture_output=True, text=True).stdout
    return re.search(r"(^|\s)" + re.escape(option) + r"\b", out) is not None


def stored_blocks(history):
    """Every stored block, oldest first, as bytes, read back by the
    controller's own history command."""
    out = subprocess.run([os.path.join(BUILD, "kivrel-host"), "history", history, "--json"],
                         capture_output=True, text=True, check=True).stdout
    return [bytes.fromhex(record["block"]) for record in map(json.loads, out.splitlines())
            if record.get("kind") == "block" and "block" in record]


def numbers_named(document, *words):
    """The first whole number anywhere in a JSON document whose key holds
    every one of the words."""
    if isinstance(document, dict):
        for key, value in document.items():
            if isinstance(value, int) and all(w in key.lower() for w in words):
                return value
            found = numbers_named(value, *words)
            if found is not None:
                return found
    if isinstance(document, list):
        for value in document:
            found = numbers_named(value, *words)
            if found is not None:
                return found
    return None
