"""tools/demo.py, the tour that `scripts/demo.sh` runs, over the sample bundle."""

import re
import unicodedata

import pytest

import make_sample_bundle
from package.test_modules_native import MODULES as SYSTEM_MODULES


@pytest.fixture(scope="module")
def output(tmp_path_factory, python_child):
    bundle = str(tmp_path_factory.mktemp("demo") / "bundle")
    make_sample_bundle.make_sample_bundle(bundle)
    run = python_child("import sys, demo; sys.exit(demo.main(sys.argv))", bundle)
    assert run.returncode == 0, run.stderr
    assert run.stderr == ""
    return run.stdout


def columns(line):
    """The line as a terminal lays it out: a wide (CJK) character takes two cells."""
    return "".join(c * 2 if unicodedata.east_asian_width(c) in "WF" else c for c in line)


def test_every_module_is_listed_and_the_empty_one_says_why(output):
    listed = [line.split()[0] for line in output.splitlines() if line.startswith("  talvery.")]
    assert sorted(listed) == SYSTEM_MODULES
    (wendrel,) = [line for line in output.splitlines() if line.startswith("  talvery.wendrel ")]
    assert " 0 " in wendrel and "empty" in wendrel and "strategy runtime" in wendrel


def test_table_cells_stay_in_their_columns(output):
    lines = [columns(line) for line in output.splitlines()]
    rules = [i for i, line in enumerate(lines) if re.fullmatch(r"  -+(  -*)*", line)]
    assert len(rules) >= 5  # modules, bar map, adjustment, metrics, plot points
    for i in rules:
        gaps = [m.start() for m in re.finditer(r"(?<=-)  ", lines[i])]
        body = [lines[i - 1]]
        for line in lines[i + 1:]:
            if not line.strip():
                break
            body.append(line)
        for row in body:
            assert all(row[p:p + 2] in ("  ", " ", "") for p in gaps), (lines[i], row)
            assert len(row) <= 100, row


def test_plot_series_are_shown_as_points(output):
    tail = output[output.index("plot series"):]
    points = re.findall(r"^  (\d{4}-\d\d-\d\d)  +(\d+\.\d{4})  +(\d+\.\d{4})$", tail, re.M)
    assert len(points) == 6
    assert [p[0] for p in points] == sorted(p[0] for p in points)
