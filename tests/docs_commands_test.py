#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""The commands that README.md and docs/*.md give, checked against the tree.

Every command of the project's own tools that the documents show, in code
blocks or inline, is looked at: the scripts it names exist and take the
options shown, every `build/...` path exists in the build, every `-D` setting
is one the build declares, every `ctest -L` label has tests. The commands
that are safe to run are run: the manual page is rendered with groff's
warnings on, the agent-alone configure line is configured in a scratch
directory, and `cmake --install build` installs into a scratch root (as
DESTDIR), where every file of the installation table must be found. Commands
that change the host (apt, systemctl, useradd, update-ca-certificates,
docker) are left alone.

    docs_commands_test.py SOURCE_DIR BUILD_DIR
"""
import json
import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile

source_dir, build_dir = sys.argv[1], sys.argv[2]
DOCS = ["README.md"] + sorted(
    os.path.join("docs", f) for f in os.listdir(os.path.join(source_dir, "docs")) if f.endswith(".md"))
OWN_TOOLS = ("scripts/", "build/", "ctest", "cmake", "cpack", "man", "ninja")
# Settings that CMake itself defines.
CMAKE_OWN = re.compile(r"^(BUILD_TESTING|CMAKE_[A-Z_]+)$")

failures = []


_labels = None


def build_labels():
    """Every label of the build's tests. ctest writes its log of the last run
    (Testing/Temporary/LastTest.log) even when it only lists tests, so it
    lists them from a copy of the build's test files in a scratch directory
    and the build's own log of its last real run stays as it was."""
    global _labels
    if _labels is None:
        _labels = set()
        with tempfile.TemporaryDirectory() as scratch:
            for top, dirs, files in os.walk(build_dir):
                dirs[:] = [d for d in dirs if d not in ("Testing", "CMakeFiles", "_deps")]
                if "CTestTestfile.cmake" in files:
                    target = os.path.join(scratch, os.path.relpath(top, build_dir))
                    os.makedirs(target, exist_ok=True)
                    shutil.copy(os.path.join(top, "CTestTestfile.cmake"), target)
            listed = subprocess.run(["ctest", "--test-dir", scratch, "--show-only=json-v1"],
                                    capture_output=True, text=True, check=True).stdout
        for test in json.loads(listed).get("tests", []):
            for prop in test.get("properties", []):
                if prop.get("name") == "LABELS":
                    _labels.update(prop.get("value", []))
    return _labels


def fail(doc, command, why):
    failures.append(f"{doc}: `{command}`: {why}")


def commands(doc):
    """Command lines of a document: indented and fenced code (not JSON),
    continuation lines joined, comments cut; and inline code spans."""
    text = open(os.path.join(source_dir, doc), encoding="utf-8").read()
    lines = text.split("\n")
    found, fence, pending = [], None, ""
    for i, line in enumerate(lines):
        if line.startswith("```"):
            fence = None if fence is not None else line[3:].strip()
            continue
        code = None
        if fence is not None:
            code = line if fence not in ("json",) else None
        elif line.startswith("    ") and (i == 0 or lines[i - 1].strip() == "" or pending or
                                         lines[i - 1].startswith("    ")):
            code = line[4:]
        if code is None:
            continue
        code = pending + code.strip()
        if code.endswith("\\"):
            pending = code[:-1] + " "
            continue
        pending = ""
        code = re.sub(r"\s+#.*$", "", code)
        if code:
            found.append(code)
    # Inline spans may be broken over two lines of prose.
    found += [re.sub(r"\s+", " ", span) for span in re.findall(r"(?<!`)`([^`]{1,200})`(?!`)", text)]
    return found


def words_of(command):
    try:
        words = shlex.split(command)
    except ValueError:
        return None
    env = {}
    while words and re.match(r"^[A-Z_]+=", words[0]):
        name, _, value = words.pop(0).partition("=")
        env[name] = value
    return env, words


def in_build(path):
    return os.path.join(build_dir, path[len("build/"):])


def declared_settings():
    names = set()
    for root, _, files in os.walk(source_dir):
        if "/build" in root[len(source_dir):] or "/.git" in root:
            continue
        for f in files:
            if f == "CMakeLists.txt":
                text = open(os.path.join(root, f), encoding="utf-8").read()
                names |= set(re.findall(r"option\((\w+)", text))
                names |= set(re.findall(r"set\((\w+)[^)]*CACHE", text))
    return names


settings = declared_settings()
checked = 0
for doc in DOCS:
    for command in commands(doc):
        parsed = words_of(command)
        if not parsed or not parsed[1]:
            continue
        env, words = parsed
        program = words[0]
        if not program.startswith(("scripts/", "build/")) and program not in OWN_TOOLS:
            continue
        checked += 1
        print(f"{doc}: {command}")
        if program.endswith("/") and len(words) == 1:  # a directory named in passing
            if not os.path.isdir(os.path.join(source_dir, program)):
                fail(doc, command, f"no directory {program}")
            continue
        if program.startswith("scripts/"):
            script = os.path.join(source_dir, program)
            if not os.access(script, os.X_OK):
                fail(doc, command, f"{program} is not an executable script")
            else:
                body = open(script, encoding="utf-8").read()
                for w in words[1:]:
                    if w.startswith("--") and w not in body:
                        fail(doc, command, f"{program} does not take {w}")
                for name in env:
                    if name not in body:
                        fail(doc, command, f"{program} does not read {name}")
        for w in words:
            for part in w.split("="):
                if part.startswith("build/") and not os.path.exists(in_build(part)):
                    fail(doc, command, f"{part} is not in the build")
        for w in words:
            m = re.match(r"^-D(\w+)=", w)
            if m and not CMAKE_OWN.match(m.group(1)) and m.group(1) not in settings:
                fail(doc, command, f"no setting {m.group(1)} in the build")
        if program == "ctest" and "-L" in words:
            label = words[words.index("-L") + 1]
            if not any(re.search(label, have) for have in build_labels()):
                fail(doc, command, f"no test has the label {label}")
        if program == "man" and words[1:2] == ["-l"]:
            run = subprocess.run(["man", "--warnings", "-l", in_build(words[2])], capture_output=True,
                                 text=True, env=dict(os.environ, MANPAGER="cat", MANWIDTH="80"))
            unfilled = re.findall(r"@[A-Z_]+@", run.stdout)
            if run.returncode != 0 or run.stderr.strip() or unfilled:
                fail(doc, command, f"renders with status {run.returncode}, warnings {run.stderr.strip()!r}, "
                     f"unfilled {unfilled}")
        if program == "cmake" and "-S" in words and "-B" in words:
            with tempfile.TemporaryDirectory() as scratch:
                line = [w if w != "build" else os.path.join(scratch, "b") for w in words]
                line[line.index("-S") + 1] = source_dir
                run = subprocess.run(line, capture_output=True, text=True, cwd=source_dir)
                if run.returncode != 0:
                    fail(doc, command, "does not configure:\n" + run.stdout[-2000:] + run.stderr[-2000:])
        # Always into a scratch root, whatever DESTDIR the document shows.
        if program == "cmake" and words[1:3] == ["--install", "build"]:
            with tempfile.TemporaryDirectory() as stage:
                run = subprocess.run(["cmake", "--install", build_dir], capture_output=True, text=True,
                                     env=dict(os.environ, DESTDIR=stage))
                if run.returncode != 0:
                    fail(doc, command, "does not install:\n" + run.stderr[-2000:])
                table = open(os.path.join(source_dir, doc), encoding="utf-8").read()
                for path in re.findall(r"^\| `(/[^`]+)` \|", table, re.M):
                    if not os.path.lexists(stage + path):
                        fail(doc, command, f"the table lists {path}, which is not installed")

if checked < 10:
    failures.append(f"only {checked} commands found in {DOCS}: the extraction is broken")
for f in failures:
    print("FAIL:", f)
print(f"{checked} commands checked, {len(failures)} failures")
sys.exit(1 if failures else 0)
