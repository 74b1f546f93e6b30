#!/usr/bin/env python3
"""Holds the product code to the folder graph of docs/architecture.md.

    check_includes.py [ROOT]

Reads every #include of nfc_reader/ and setup/ (.h, .cpp, .inc) and reports,
by file and line, an include across an edge the ```folder-graph block does
not allow, an include of a file that is not there, and a Qt header (<Q...>)
outside the places the ```qt-includes block names; and a folder of code the
graph does not list, or one it lists that holds no code.
"""
import pathlib
import re
import sys

PRODUCT = ("nfc_reader", "setup")
SOURCES = {".h", ".cpp", ".inc"}
INCLUDE = re.compile(r'\s*#\s*include\s*([<"])([^>"]+)[>"]')


def block(doc, name):
    """The lines of every ```name block of doc, without comments and blanks."""
    lines, inside = [], False
    for line in doc.splitlines():
        if inside and line.startswith("```"):
            inside = False
        elif inside and line.split("#")[0].strip():
            lines.append(line.split("#")[0].strip())
        elif line.strip() == "```" + name:
            inside = True
    return lines


def graph(lines, problems):
    """{folder: folders it may include} from lines `folder -> a b c`."""
    edges = {}
    for line in lines:
        folder, arrow, allowed = line.partition("->")
        if not arrow:
            problems.append(f"folder graph: `{line}` is not `folder -> folders`")
            continue
        edges.setdefault(folder.strip(), set()).update(allowed.split())
    return edges


def folder_of(path, root):
    return path.parent.relative_to(root).as_posix()


def resolve(root, source, name):
    """The file a quoted include names, as the compiler looks: beside the
    including file, then from the root; a generated header by its .in."""
    for base in (source.parent, root):
        path = (base / name).resolve()
        if path.is_file() or path.with_name(path.name + ".in").is_file():
            return path
    return None


def check(root):
    """The problems of the tree at root."""
    root = pathlib.Path(root).resolve()
    doc = (root / "docs" / "architecture.md").read_text(encoding="utf-8")
    problems = []
    allowed = graph(block(doc, "folder-graph"), problems)
    qt_places = block(doc, "qt-includes")
    sources = sorted(p for top in PRODUCT for p in (root / top).rglob("*")
                     if p.suffix in SOURCES and p.is_file())
    folders = {folder_of(p, root) for p in sources}

    for folder in sorted(folders - allowed.keys()):
        problems.append(f"{folder}/: a folder of code the folder graph does not list")
    named = set(allowed) | set().union(*allowed.values())
    for folder in sorted(named - folders):
        problems.append(f"folder graph: {folder} holds no code")

    for source in sources:
        here = folder_of(source, root)
        rel = source.relative_to(root).as_posix()
        lines = source.read_text(encoding="utf-8").splitlines()
        for number, line in enumerate(lines, 1):
            match = INCLUDE.match(line)
            if not match:
                continue
            kind, name = match.groups()
            where = f"{rel}:{number}"
            if kind == "<":
                if name.startswith("Q") and not any(
                        rel == place or rel.startswith(place + "/") for place in qt_places):
                    problems.append(f"{where}: Qt header <{name}> outside the places of ```qt-includes")
                continue
            target = resolve(root, source, name)
            if target is None:
                problems.append(f'{where}: "{name}" does not exist')
                continue
            there = folder_of(target, root) if target.is_relative_to(root) else str(target.parent)
            # An unlisted folder is reported once above, not at each of its edges.
            if there == here or there in allowed.get(here, ()) or here not in allowed:
                continue
            problems.append(f'{where}: {here} -> {there} is not in the folder graph ("{name}")')
    return problems


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).parents[2]
    problems = check(root)
    for line in problems:
        print(line)
    if problems:
        print(f"{len(problems)} problem(s) with the folder graph of docs/architecture.md")
        return 1
    print("folder graph: every include allowed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
