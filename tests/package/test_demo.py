"""tools/demo.py, the back-test that `scripts/demo.sh` runs, over the sample bundle."""

import re
import unicodedata

import pytest

import make_sample_bundle

METRICS = ["return", "annual_return", "benchmark_return", "benchmark_annual_return", "alpha", "beta", "sharpe",
           "max_drawdown", "volatility", "annual_volatility", "information_ratio", "downside_risk", "sortino",
           "tracking_error", "calmar"]


@pytest.fixture(scope="module")
def bundle(tmp_path_factory):
    path = str(tmp_path_factory.mktemp("demo") / "bundle")
    make_sample_bundle.make_sample_bundle(path)
    return path


@pytest.fixture(scope="module")
def output(bundle, python_child):
    run = python_child("import sys, demo; sys.exit(demo.main(sys.argv))", bundle)
    assert run.returncode == 0, run.stderr
    assert run.stderr == ""
    return run.stdout


def columns(line):
    """The line as a terminal lays it out: a wide (CJK) character takes two cells."""
    return "".join(c * 2 if unicodedata.east_asian_width(c) in "WF" else c for c in line)


def value(output, label):
    return float(re.search(r"^  %s +(-?[\d,]+\.\d\d)$" % label, output, re.M).group(1).replace(",", ""))


def test_the_run_is_described_then_followed_to_its_end(output):
    assert "examples/ma_crossover.py" in output
    assert re.search(r"^  period +2016-01-04 to 2018-06-29, \d+ trading days$", output, re.M)
    assert re.search(r"^  starting cash +100,000\.00$", output, re.M)
    bars = re.findall(r"^  \[[#.]+\] +(\d+)%  (\d{4}-\d\d-\d\d)  value +[\d,.]+$", output, re.M)
    assert [int(p) for p, _ in bars[:4]] == [25, 50, 75, 100] and bars[3][1] == "2018-06-29"


def test_trades_portfolio_and_metrics(output):
    count = int(re.search(r"^Trades: (\d+)$", output, re.M).group(1))
    trades = re.findall(r"^  (\d{4}-\d\d-\d\d)  000001\.XSHE  (buy|sell) ", output, re.M)
    assert count > 5 and len(trades) == 5
    assert [side for _, side in trades] == ["buy", "sell", "buy", "sell", "buy"]
    assert "... and %d more" % (count - 5) in output
    assert value(output, "total value") == pytest.approx(value(output, "cash") + value(output, "market value"),
                                                         abs=0.011)
    shown = dict(re.findall(r"(?:^  |   )([a-z_]+) +(-?\d+\.\d{6})", output, re.M))
    assert sorted(shown) == sorted(METRICS)


def test_the_resumed_run_ends_as_the_uninterrupted_one(output):
    tail = output[output.index("Stopped half way"):]
    assert re.search(r"stopped after (\d{4}-\d\d-\d\d) .*persisted: context, progress, run, stock_account, universe",
                     tail)
    assert re.search(r"resumed after the settlement of \d{4}-\d\d-\d\d, ran \d+ more days", tail)
    (full,) = re.findall(r"^  uninterrupted +([\d,.]+) +(\d+)$", tail, re.M)
    (resumed,) = re.findall(r"^  stopped and resumed +([\d,.]+) +(\d+)$", tail, re.M)
    assert full == resumed and full[0] == "{:,.2f}".format(value(output, "total value"))
    assert "ends as the uninterrupted one" in tail


def test_table_cells_stay_in_their_columns(output):
    lines = [columns(line) for line in output.splitlines()]
    rules = [i for i, line in enumerate(lines) if re.fullmatch(r"  -+(  -*)*", line)]
    assert len(rules) >= 4  # trades, portfolio, metrics, the two runs
    for i in rules:
        gaps = [m.start() for m in re.finditer(r"(?<=-)  ", lines[i])]
        body = [lines[i - 1]]
        for line in lines[i + 1:]:
            if not line.strip() or line.startswith("  ... "):
                break
            body.append(line)
        for row in body:
            assert all(row[p:p + 2] in ("  ", " ", "") for p in gaps), (lines[i], row)
            assert len(row) <= 100, row


def test_a_failing_strategy_ends_the_demo_with_its_traceback(bundle, python_child, tmp_path):
    strategy = tmp_path / "fails.py"
    strategy.write_text("def handle_bar(context, bar_dict):\n    1 / 0\n")
    run = python_child("import sys, demo; sys.exit(demo.main(sys.argv))", bundle, str(strategy))
    assert run.returncode == 1
    assert "line 2 in handle_bar" in run.stderr and "ZeroDivisionError" in run.stderr
