#!/usr/bin/env python3
"""Every repository path that a Markdown file names exists.

Usage: check_doc_paths.py <root> [<root> ...]

Each root is a checkout (or a fixture shaped like one). Every .md file below it, outside build output and
installed packages, is read; a name counts as a path when it starts with one of the root's top-level folders
("core/ssh/connection.hpp", "tests/ssh/") or, in an area's README, when it names a file beside the README
("session.cpp" in core/session/README.md). Brace lists ("tests/ssh/{a,b}.cpp") name each file; a name with a
placeholder or a wildcard ("core/<area>/", "tests/*/") is a pattern, not a path, and is left alone. Each path that
does not exist is printed as "<file>:<line>: <path> does not exist", and the exit status is 1.
"""

import os
import re
import sys

SKIPPED_DIRS = {".git", "build", "node_modules", "dist"}
# Test inputs (the fixture of this check among them) are no maps of the tree they sit in.
SKIPPED_PATHS = {os.path.join("tests", "data")}
# A name between backquotes, or the target of a link.
NAME = re.compile(r"`([^`\s]+)`|\]\(([^)\s#]+)")
# File names that an area's README names without a folder: only source and build files.
LOCAL_FILE = re.compile(r"^[A-Za-z0-9_.-]+\.(?:cpp|hpp|inc|ts|mjs|py|cmake|json|md|sh|txt)$")


def expand_braces(name):
    match = re.search(r"\{([^{}]*)\}", name)
    if not match:
        return [name]
    out = []
    for choice in match.group(1).split(","):
        out.extend(expand_braces(name[: match.start()] + choice + name[match.end() :]))
    return out


def markdown_files(root):
    for folder, dirs, files in os.walk(root):
        dirs[:] = sorted(
            d
            for d in dirs
            if d not in SKIPPED_DIRS and os.path.relpath(os.path.join(folder, d), root) not in SKIPPED_PATHS
        )
        for name in sorted(files):
            if name.endswith(".md"):
                yield os.path.join(folder, name)


def strip_code_blocks(text):
    """The text with fenced code blocks blanked (their lines kept, so line numbers stay)."""
    out, fenced = [], False
    for line in text.split("\n"):
        if line.lstrip().startswith("```"):
            fenced = not fenced
            out.append("")
        else:
            out.append("" if fenced else line)
    return out


def exists(full):
    """The path exists, or names a module by its stem ("core/agent/definitions", "bench/flood")."""
    if os.path.exists(full):
        return True
    folder, stem = os.path.split(full)
    return os.path.isdir(folder) and any(f.startswith(stem + ".") for f in os.listdir(folder))


def named_paths(line, top_level):
    """The names of paths in a line, each with how it is read: "tree" (from the root, or from a folder that holds
    the Markdown file: "tests/built.ts" in frontend/README.md), "beside" (a link, or a file beside the README)."""
    bare = re.compile(r"(?<![\w./`-])((?:" + "|".join(map(re.escape, sorted(top_level))) + r")/[^\s`'\"()\[\],;]*)")
    # A name inside backquotes is read whole below; a command line in backquotes names no path.
    quoted = [m.span() for m in re.finditer(r"`[^`]*`", line)]
    for match in bare.finditer(line):
        if not any(start <= match.start() < end for start, end in quoted):
            yield from paths_of(match.group(1), False, top_level)
    for match in NAME.finditer(line):
        yield from paths_of(match.group(1) or match.group(2), bool(match.group(2)), top_level)


def paths_of(name, link, top_level):
    name = name.rstrip(".,;:")
    # A function or member after a path ("core/model/error.hpp::Error"), a line number ("a.cpp:12").
    name = re.split(r"::|:(?=\d)", name)[0]
    if any(c in name for c in "<>*$") or "..." in name or name.startswith(("http:", "https:", "/", "~", "#")):
        return
    for path in expand_braces(name):
        path = path.removeprefix("./")
        if path.split("/")[0] in top_level and "/" in path:
            yield path, "tree"
        elif link or LOCAL_FILE.match(path):
            yield path, "beside"


def check(root):
    top_level = {d for d in os.listdir(root) if os.path.isdir(os.path.join(root, d)) and d not in SKIPPED_DIRS}
    top_level = {d for d in top_level if not d.startswith(".")}
    missing = []
    for md in markdown_files(root):
        with open(md, encoding="utf-8") as f:
            lines = strip_code_blocks(f.read())
        md_dir = os.path.dirname(md)
        folders = [md_dir]
        while folders[-1] != root:
            folders.append(os.path.dirname(folders[-1]))
        # Bare file names are read beside an area's README only; the top folder and docs/ name files in full.
        local = md_dir != root and os.path.basename(md_dir) != "docs"
        for number, line in enumerate(lines, 1):
            for path, how in named_paths(line, top_level):
                # Build output (frontend/dist, build/...) exists only once something has been built.
                if any(part in SKIPPED_DIRS for part in path.split("/")):
                    continue
                if how == "tree":
                    found = any(exists(os.path.join(folder, path)) for folder in folders)
                elif "/" in path or local:
                    found = exists(os.path.normpath(os.path.join(md_dir, path)))
                else:
                    continue
                if not found:
                    missing.append(f"{os.path.relpath(md, root)}:{number}: {path} does not exist")
    return missing


def main(argv):
    if len(argv) < 2:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    missing = [line for root in argv[1:] for line in check(os.path.abspath(root))]
    for line in missing:
        print(line)
    return 1 if missing else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
