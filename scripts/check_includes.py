#!/usr/bin/env python3
"""Fails when an include runs back up the folder order.

A file may include headers of its own folder and of folders earlier in ORDER.
Folders on one line of ORDER share a rank and may not include each other. A
folder not listed belongs to the nearest listed folder above it (so
`platform/internal/` is `platform`). Headers in an `internal/` folder are for
their parent folder only. `include/` (the C header) is for `prover/`. Tests,
benchmarks and examples may include anything.
"""

import pathlib
import re
import sys

ORDER = [
    ["platform"],
    ["field"],
    ["program"],
    ["sumcheck"],
    ["skip"],
    ["commit"],
    ["bus"],
    ["table"],
    ["commit/outer"],
    ["wire"],
    ["chiplets/hash", "chiplets/arith", "chiplets/ring", "chiplets/ring/pqc"],
    ["prover"],
]
RANK = {folder: rank for rank, line in enumerate(ORDER) for folder in line}
FREE = ("tests", "bench", "examples")
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')


def folder_of(rel):
    """The listed folder a repository-relative path belongs to, or None."""
    parts = pathlib.PurePosixPath(rel).parts[:-1]
    for n in range(len(parts), 0, -1):
        candidate = "/".join(parts[:n])
        if candidate in RANK:
            return candidate
    return None


def resolve(root, source, target):
    """The repository-relative path an include names, or None for an outside one."""
    for base in (root, root / "include", source.parent):
        path = (base / target).resolve()
        if path.is_file() and root in path.parents:
            return path.relative_to(root).as_posix()
    return None


def check(root):
    problems = []
    sources = []
    for top in sorted(root.iterdir()):
        if top.is_dir() and not top.name.startswith((".", "build")) and top.name not in FREE + ("cmake",):
            sources += [p for p in top.rglob("*") if p.suffix in (".h", ".cc") and p.is_file()]
    for source in sorted(sources):
        rel = source.relative_to(root).as_posix()
        own = folder_of(rel)
        if own is None:
            if rel.split("/")[0] != "include":
                problems.append(f"{rel}: folder not in the include order (scripts/check_includes.py)")
            continue
        for number, line in enumerate(source.read_text().splitlines(), 1):
            m = INCLUDE.match(line)
            if not m:
                continue
            target = resolve(root, source, m.group(1))
            if target is None:
                continue
            where = f"{rel}:{number}: includes {target}"
            if target.split("/")[0] == "include":
                if own != "prover":
                    problems.append(f"{where}: the C header is for prover/ only")
                continue
            theirs = folder_of(target)
            if theirs is None:
                problems.append(f"{where}: not in a folder of the include order")
                continue
            if "internal" in pathlib.PurePosixPath(target).parts[:-1]:
                parent = target.split("/internal/")[0]
                if not (rel.startswith(parent + "/") and own == theirs):
                    problems.append(f"{where}: an internal header is for {parent}/ only")
                    continue
            if theirs == own:
                continue
            if RANK[theirs] >= RANK[own]:
                problems.append(f"{where}: {theirs}/ is not below {own}/")
    return problems


def main():
    root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).parent.parent).resolve()
    problems = check(root)
    for p in problems:
        print(p, file=sys.stderr)
    if problems:
        print(f"include order: {len(problems)} include(s) run back up; see the order in README.md", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
