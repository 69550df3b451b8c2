#!/usr/bin/env python3
"""Runs the command blocks of README.md, so that the README cannot drift.

    tests/readme_test.py BUILD_DIR

Every ```sh block runs in bash (-e, -u, pipefail) and every ```python block
in one interpreter, in the order of the README, in a scratch folder that
looks like the source tree: `build/release` is BUILD_DIR, the tree's
folders are linked in (`doc` is an empty one of its own, so that nothing
is written into the tree), and the files the examples name are there:
`build/sample/noisy.wav` and `denoised.wav` (as scripts/setup.sh leaves
them), `noisy.wav` and `in.wav` (the noisy sample) and `my-model.qxm` (the
built-in model's blob). HOME is a folder of its own
and DESTDIR is set, so that an installation lands in the scratch folder. Python blocks start with `np`,
`quelnix`, `audio` (a second of noise at 16 kHz) and `blocks` (it in pieces)
defined. Blocks in other languages are code, not commands, and are not run.

A block that cannot run here (it needs a microphone, installs into the
system, changes the user's session) is marked on the line before its fence:

    <!-- skip: needs a microphone -->

Each command (a line, with its continuations) must succeed, and each file
it names that did not exist before it must exist afterwards and not be
empty: a host that exits 0 without writing its output fails too.

QUELNIX_HOST_PRELOAD, when set, is preloaded into every command (the
sanitizer runtime of a sanitizer build).
"""
import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile

SOURCE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
FENCE = re.compile(r"^```(\w*)\s*$")
SKIP = re.compile(r"^<!--\s*skip:\s*(.+?)\s*-->\s*$")
# Names of the files a command reads or writes.
FILE = re.compile(r"[\w./~-]+\.(?:wav|flac|ogg|csv|qxm|raw|png)\b")
LINKED = ["contrib", "include", "models", "python", "scripts", "src", "tests", "tools"]
PYTHON_PRELUDE = """
import numpy as np
import quelnix
audio = (np.random.default_rng(1).standard_normal(16000) * 0.1).astype(np.float32)
blocks = np.array_split(audio, 7)
"""


def blocks(readme):
    """Yields (line number, language, text, skip reason or None)."""
    lines = open(readme, encoding="utf-8").read().split("\n")
    i = 0
    while i < len(lines):
        m = FENCE.match(lines[i])
        if not m:
            i += 1
            continue
        start, language = i, m.group(1)
        i += 1
        body = []
        while i < len(lines) and not lines[i].startswith("```"):
            body.append(lines[i])
            i += 1
        i += 1
        before = next((lines[k] for k in range(start - 1, -1, -1) if lines[k].strip()), "")
        skip = SKIP.match(before)
        yield start + 1, language, "\n".join(body), skip.group(1) if skip else None


def commands(text):
    """Splits a shell block into commands: a line with the lines it continues
    (a trailing backslash or pipe); comments and blank lines dropped."""
    out, current = [], ""
    for line in text.split("\n"):
        if not current and (not line.strip() or line.lstrip().startswith("#")):
            continue
        current += line + "\n"
        if not re.search(r"(\\|\|)\s*(#.*)?$", line.rstrip()):
            out.append(current)
            current = ""
    if current:
        out.append(current)
    return out


def new_files(text, work):
    return {f for f in FILE.findall(text) if not os.path.lexists(os.path.join(work, os.path.expanduser(f)))}


# The shell's side: the check after each command, and the command that failed.
WRITTEN = """trap 'echo "failed: $BASH_COMMAND"' ERR
written() { for f; do [ -s "$f" ] || { echo "'$f' was not written"; exit 1; }; done; }
"""


def check_written(names, work, where):
    for name in sorted(names):
        path = os.path.join(work, os.path.expanduser(name))
        if not os.path.exists(path) or os.path.getsize(path) == 0:
            return f"{where}: '{name}' was not written"
    return None


def main():
    build = os.path.abspath(sys.argv[1])
    work = tempfile.mkdtemp(prefix="readme.")
    try:
        os.makedirs(os.path.join(work, "build"))
        os.symlink(build, os.path.join(work, "build", "release"))
        for name in LINKED:
            os.symlink(os.path.join(SOURCE, name), os.path.join(work, name))
        os.makedirs(os.path.join(work, "doc"))
        sample = os.path.join(work, "build", "sample")
        subprocess.run([os.path.join(SOURCE, "scripts", "make_sample.sh"), sample], check=True,
                       stdout=subprocess.DEVNULL)
        subprocess.run([os.path.join(build, "quelnix-denoise"), "-q", os.path.join(sample, "noisy.wav"),
                        os.path.join(sample, "denoised.wav")], check=True)
        shutil.copy(os.path.join(sample, "noisy.wav"), os.path.join(work, "noisy.wav"))
        shutil.copy(os.path.join(sample, "noisy.wav"), os.path.join(work, "in.wav"))
        shutil.copy(os.path.join(SOURCE, "models", "quelnix.qxm"), os.path.join(work, "my-model.qxm"))

        # A home of its own, `python3` the interpreter running this (Debian's,
        # with numpy), and installations staged in the scratch folder.
        env = dict(os.environ, HOME=os.path.join(work, "home"), DESTDIR=os.path.join(work, "stage"),
                   PATH=os.path.dirname(sys.executable) + os.pathsep + os.environ.get("PATH", ""))
        preload = os.environ.get("QUELNIX_HOST_PRELOAD")
        if preload:
            env.update(LD_PRELOAD=preload, ASAN_OPTIONS="detect_leaks=0")
        python_env = dict(env, PYTHONPATH=os.path.join(work, "python"),
                          QUELNIX_LIBRARY=os.path.join(work, "build", "release", "libtalvoren-quelnix.so"))

        failures, ran, skipped = [], 0, 0
        python_blocks = []
        for line, language, text, skip in blocks(os.path.join(SOURCE, "README.md")):
            if language not in ("sh", "python"):
                continue
            if skip:
                print(f"README.md:{line}: not run ({skip})")
                skipped += 1
                continue
            if language == "python":
                python_blocks.append((line, text))
                continue
            ran += 1
            # One shell per block, so that an export holds for the rest of
            # it; after each command, the files it was to write are checked.
            script = WRITTEN
            for command in commands(text):
                names = " ".join(shlex.quote(n) for n in sorted(new_files(command, work)))
                script += command + (f"written {names}\n" if names else "")
            result = subprocess.run(["bash", "-euo", "pipefail", "-c", script], cwd=work, env=env,
                                    stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
            if result.returncode != 0:
                failures.append(f"README.md:{line}: the block exited {result.returncode}:\n{result.stdout[-2000:]}")

        if python_blocks:
            ran += len(python_blocks)
            names = set()
            program = PYTHON_PRELUDE
            for line, text in python_blocks:
                names |= new_files(text, work)
                program += f"print('#block {line}', flush=True)\n" + text + "\n"
            result = subprocess.run([sys.executable, "-c", program], cwd=work, env=python_env,
                                    stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
            if result.returncode != 0:
                failures.append(f"README.md: a Python block failed:\n{result.stdout[-1500:]}")
            else:
                why = check_written(names, work, "README.md: the Python blocks")
                if why:
                    failures.append(why)

        for failure in failures:
            print("FAIL:", failure)
        if failures:
            return 1
        print(f"{ran} README blocks ran, {skipped} marked and skipped")
        return 0
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
