#!/usr/bin/env python3
"""check_includes.py on tiny trees: what it lets pass and what it reports."""
import pathlib
import sys
import tempfile
import unittest

sys.path.insert(0, str(pathlib.Path(__file__).parent))
import check_includes  # noqa: E402

GRAPH = """\
nfc_reader/common ->
nfc_reader -> nfc_reader/common
setup/a -> nfc_reader nfc_reader/common
setup/tray -> setup/a nfc_reader/common
"""
QT = "setup/tray\nnfc_reader/qt_messages.cpp\n"
BASE = {
    "nfc_reader/common/log.h": "#include <string>\n",
    "nfc_reader/reader.h": '#include "nfc_reader/common/log.h"\n',
    "setup/a/a.h": '#pragma once\n#include "nfc_reader/reader.h"\n',
    "setup/tray/tray.cpp": '#include "setup/a/a.h"\n#include <QWidget>\n',
}

# (what, files over BASE, lines over GRAPH, the one problem or None)
CASES = [
    ("the base tree", {}, "", None),
    ("a folder's own header, beside the file or from the root", {
        "setup/a/a.cpp": '#include "a.h"\n#include "setup/a/a.h"\n'}, "", None),
    ("a header made from a .h.in", {
        "setup/a/options.h.in": "", "setup/a/a.cpp": '#include "setup/a/options.h"\n'}, "", None),
    ("a commented-out include", {"nfc_reader/common/log.cpp": '// #include "setup/a/a.h"\n'}, "", None),
    ("an edge up the graph", {"nfc_reader/common/log.cpp": '#include <map>\n#include "nfc_reader/reader.h"\n'},
     "", 'nfc_reader/common/log.cpp:2: nfc_reader/common -> nfc_reader is not in the folder graph'),
    ("an edge across the graph", {"nfc_reader/uid.cpp": '#include "setup/a/a.h"\n'},
     "", "nfc_reader/uid.cpp:1: nfc_reader -> setup/a is not in the folder graph"),
    ("a header that is not there", {"setup/a/a.cpp": '#include "setup/a/gone.h"\n'},
     "", 'setup/a/a.cpp:1: "setup/a/gone.h" does not exist'),
    ("a folder the graph does not list", {"setup/b/b.cpp": '#include "nfc_reader/common/log.h"\n'},
     "", "setup/b/: a folder of code the folder graph does not list"),
    ("a folder the graph lists that holds no code", {}, "setup/c -> setup/a\n",
     "folder graph: setup/c holds no code"),
    ("a line that is no edge", {}, "setup/a nfc_reader\n", "`setup/a nfc_reader` is not `folder -> folders`"),
    ("Qt in the tray's subfolder and in a named file", {
        "setup/tray/texts/t.cpp": "#include <QString>\n",
        "nfc_reader/qt_messages.cpp": "#include <QtGlobal>\n"}, "setup/tray/texts ->\n", None),
    ("Qt below the tray", {"setup/a/a.cpp": '#include "setup/a/a.h"\n#include <QString>\n'},
     "", "setup/a/a.cpp:2: Qt header <QString> outside the places of ```qt-includes"),
]


def problems(files, graph):
    doc = f"# Layout\n\n```folder-graph\n{graph}```\n\n```qt-includes\n{QT}```\n"
    with tempfile.TemporaryDirectory() as root:
        for path, text in {**BASE, **files, "docs/architecture.md": doc}.items():
            (pathlib.Path(root) / path).parent.mkdir(parents=True, exist_ok=True)
            (pathlib.Path(root) / path).write_text(text, encoding="utf-8")
        return check_includes.check(root)


class CheckIncludes(unittest.TestCase):
    def test_cases(self):
        for what, files, graph, expected in CASES:
            with self.subTest(what):
                found = problems(files, GRAPH + graph)
                if expected is None:
                    self.assertEqual(found, [])
                else:
                    self.assertEqual(len(found), 1, found)
                    self.assertIn(expected, found[0])


if __name__ == "__main__":
    unittest.main()
