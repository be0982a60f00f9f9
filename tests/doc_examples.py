"""Runs the examples of the documentation as they are written.

Markdown (README.md, doc/*.md): every fenced code block whose language is
python, sh or c is an example. Each runs in a folder of its own, after the
shell command of an `<!-- example setup: ... -->` comment on the line just
before the fence, if there is one (it makes the files the example names):
python blocks as a script file (so that what needs a __main__ guard gets
tested as a pasted script), sh blocks with bash -e -o pipefail, c blocks
compiled (and run when they have a main). Blocks of other languages, or
none, are shown only (transcripts, build lines, CMake).

Manual pages (man/*.1): the commands of the EXAMPLES section (each .TP
followed by a .B line) run in order in one folder, after the page's
`.\\" example setup: ...` comment; a command after a `.\\" not run: ...`
comment is left out (the reason says why).

A Python example whose import fails for a module the machine lacks (Dask,
pandas, fsspec) is reported as skipped; anything else that fails fails the
test.

usage: doc_examples.py SOURCE_DIR PROGRAM_DIR PACKAGE_PARENT LIBKARDO PYTHON
(PROGRAM_DIR holds kardo, krd and krdcat; PACKAGE_PARENT the package kardo;
LIBKARDO is the shared library the C examples link.)
"""

import os
import re
import subprocess
import sys
import tempfile
from pathlib import Path

OPTIONAL_MODULES = ("dask", "distributed", "pandas", "fsspec")
RUN_LANGUAGES = ("python", "sh", "c")
TIMEOUT = 120


def markdown_examples(path):
    """(line, language, setup, code) of each runnable fenced block."""
    lines = path.read_text(encoding="utf-8").split("\n")
    i = 0
    while i < len(lines):
        fence = re.match(r"^(```+)\s*(\S*)", lines[i])
        if not fence:
            i += 1
            continue
        start, language = i, fence.group(2)
        end = start + 1
        while end < len(lines) and not lines[end].startswith(fence.group(1)):
            end += 1
        setup = re.match(r"^<!-- example setup: (.*) -->$", lines[start - 1]) if start else None
        if language in RUN_LANGUAGES:
            yield start + 1, language, setup.group(1) if setup else "", "\n".join(lines[start + 1 : end]) + "\n"
        i = end + 1


def unroff(text):
    return text.replace("\\-", "-").replace("\\(aq", "'").replace("\\&", "").replace('\\"', '"')


def man_examples(path):
    """(setup, [(line, command)]) of a page's EXAMPLES section."""
    lines = path.read_text(encoding="utf-8").split("\n")
    setup, commands, inside, skip = "", [], False, False
    for n, line in enumerate(lines, 1):
        if m := re.match(r'^\.\\" example setup: (.*)$', line):
            setup = m.group(1)
        if line.startswith(".SH"):
            inside = line.strip() == ".SH EXAMPLES"
            continue
        if not inside:
            continue
        if line.startswith('.\\" not run:'):
            skip = True
        elif line.startswith(".B ") and lines[n - 2] in (".TP", ".TQ"):
            if not skip:
                commands.append((n, unroff(line[3:])))
            skip = False
    return setup, commands


def run(cmd, cwd, env, **kw):
    return subprocess.run(cmd, cwd=cwd, env=env, capture_output=True, text=True, timeout=TIMEOUT, **kw)


def main():
    source, programs, package, library = (Path(a).resolve() for a in sys.argv[1:5])
    python = sys.argv[5]
    env = dict(os.environ)
    env["PATH"] = f"{programs}:{env.get('PATH', '/usr/bin:/bin')}"
    env["PYTHONPATH"] = str(package)
    env["PYTHONDONTWRITEBYTECODE"] = "1"
    include = source / "src" / "capi" / "include"

    failed, ran, skipped = [], 0, 0

    def report(where, result, skip_reason=None):
        nonlocal ran, skipped
        if skip_reason:
            skipped += 1
            print(f"{where}: skipped ({skip_reason})")
        elif result.returncode == 0:
            ran += 1
            print(f"{where}: ok")
        else:
            failed.append(where)
            print(f"{where}: FAILED (status {result.returncode})\n{result.stdout}{result.stderr}")

    pages = [source / "README.md"] + sorted((source / "doc").glob("*.md"))
    for page in pages:
        for line, language, setup, code in markdown_examples(page):
            where = f"{page.relative_to(source)}:{line} ({language})"
            with tempfile.TemporaryDirectory() as scratch:
                if setup:
                    prepared = run(["bash", "-e", "-o", "pipefail", "-c", setup], scratch, env)
                    if prepared.returncode != 0:
                        report(where + " setup", prepared)
                        continue
                if language == "python":
                    Path(scratch, "example.py").write_text(code)
                    try:
                        result = run([python, "example.py"], scratch, env)
                    except subprocess.TimeoutExpired:
                        failed.append(where)
                        print(f"{where}: FAILED (still running after {TIMEOUT} s)")
                        continue
                    missing = re.search(r"ModuleNotFoundError: No module named '([^'.]+)", result.stderr)
                    reason = None
                    if result.returncode != 0 and missing and missing.group(1) in OPTIONAL_MODULES:
                        reason = f"no module {missing.group(1)}"
                    report(where, result, reason)
                elif language == "sh":
                    report(where, run(["bash", "-e", "-o", "pipefail", "-c", code], scratch, env))
                else:
                    Path(scratch, "example.c").write_text(code)
                    flags = ["-std=c99", "-Wall", "-Wextra", "-Werror", f"-I{include}"]
                    if re.search(r"\bint main\s*\(", code):
                        built = run(["cc", *flags, "example.c", "-o", "example", str(library)], scratch, env)
                        result = run(["./example"], scratch, env) if built.returncode == 0 else built
                    else:
                        result = run(["cc", *flags, "-c", "example.c"], scratch, env)
                    report(where, result)

    for page in sorted((source / "man").glob("*.1")):
        setup, commands = man_examples(page)
        with tempfile.TemporaryDirectory() as scratch:
            if setup:
                prepared = run(["bash", "-e", "-o", "pipefail", "-c", setup], scratch, env)
                if prepared.returncode != 0:
                    report(f"{page.relative_to(source)} setup", prepared)
                    continue
            for line, command in commands:
                where = f"{page.relative_to(source)}:{line} ({command})"
                report(where, run(["bash", "-e", "-o", "pipefail", "-c", command], scratch, env))

    print(f"{ran} examples ran, {skipped} skipped, {len(failed)} failed")
    if ran == 0:
        print("no example ran")
        return 1
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
