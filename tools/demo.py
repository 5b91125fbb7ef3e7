"""A back-test of the moving-average crossover over a data bundle.

    python tools/demo.py BUNDLE_DIR [STRATEGY.py]

Runs examples/ma_crossover.py (or STRATEGY.py) day by day over the bundle with
the host runner of ``talvery.host``: the period and starting cash, a progress
bar, the trades, the final portfolio and the fifteen risk metrics. Then it
runs the strategy again with its state persisted, stops half way, starts it
again over the persisted state and shows that the resumed run ends where the
uninterrupted one did.
"""

import os
import sys
import tempfile
import unicodedata

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
STRATEGY = os.path.join(ROOT, "examples", "ma_crossover.py")
WIDTH = 100
SHOWN_TRADES = 5


def section(title):
    print()
    print(title)
    print("-" * len(title))


def width(text):
    """Columns `text` takes on a terminal: wide (CJK) characters take two."""
    return sum(2 if unicodedata.east_asian_width(c) in "WF" else 1 for c in text)


def table(header, rows, right=()):
    """Prints rows under a header, each column as wide as its widest cell;
    the columns numbered in `right` are right-aligned."""
    cells = [list(header)] + [[str(c) for c in row] for row in rows]
    widths = [max(width(row[i]) for row in cells) for i in range(len(header))]

    def line(row):
        out = []
        for i, cell in enumerate(row):
            pad = " " * (widths[i] - width(cell))
            out.append(pad + cell if i in right else cell + pad)
        return "  " + "  ".join(out).rstrip()

    print(line(cells[0]))
    print(line(["-" * w for w in widths]))
    for row in cells[1:]:
        print(line(row))


def money(value):
    return "{:,.2f}".format(value)


class ProgressBar(object):
    """A bar redrawn in place on a terminal; elsewhere (a pipe, a log) a line at each quarter."""

    def __init__(self, stream=sys.stdout, bar=30):
        self.stream, self.bar = stream, bar
        self.live = stream.isatty()
        self.shown = 0

    def __call__(self, done, total, day, value):
        quarter = 4 * done // total
        if not self.live and quarter == self.shown and done != total:
            return
        self.shown = quarter
        filled = self.bar * done // total
        text = "  [{}{}] {:3d}%  {}  value {:>14}".format(
            "#" * filled, "." * (self.bar - filled), 100 * done // total, day, money(value))
        if self.live:
            self.stream.write("\r" + text + ("\n" if done == total else ""))
        else:
            self.stream.write(text + "\n")
        self.stream.flush()


def show_trades(trades):
    section("Trades: %d" % len(trades))
    if not trades:
        return
    rows = []
    for t in trades[:SHOWN_TRADES]:
        rows.append((t["trading_datetime"].date(), t["order_book_id"], t["side"].name.lower(),
                     "{:,}".format(int(t["last_quantity"])), "%.2f" % t["last_price"], money(t["transaction_cost"])))
    table(("day", "stock", "side", "shares", "price", "commission"), rows, right=(3, 4, 5))
    if len(trades) > SHOWN_TRADES:
        print("  ... and %d more" % (len(trades) - SHOWN_TRADES))


def show_portfolio(result):
    section("Final portfolio on %s" % result.days[-1])
    rows = [("cash", money(result.cash)), ("market value", money(result.market_value)),
            ("total value", money(result.final_value)),
            ("return", "%+.2f %%" % (100 * (result.final_value / result.starting_cash - 1)))]
    rows += [("holds " + oid, "{:,} shares".format(q)) for oid, q in sorted(result.positions.items())]
    table(("", "value"), rows, right=(1,))


def show_metrics(result):
    section("Risk metrics against %s" % result.benchmark_id)
    metrics = list(result.metrics.items())
    half = (len(metrics) + 1) // 2
    rows = []
    for i in range(half):
        row = [metrics[i][0], "%.6f" % metrics[i][1]]
        if i + half < len(metrics):
            row += ["", metrics[i + half][0], "%.6f" % metrics[i + half][1]]
        rows.append(row + [""] * (5 - len(row)))
    table(("metric", "value", "", "metric", "value"), rows, right=(1, 4))


def show_resume(backtest, strategy, bundle, full):
    section("Stopped half way, then resumed from the persisted state")
    stop = full.days[len(full.days) // 2 - 1]
    print("  (the state is written to disk after each step of a day, which takes most of these runs' time)")
    with tempfile.TemporaryDirectory(prefix="talvery-demo-") as folder:
        first = backtest.run(strategy, bundle, end_date=stop, persist_dir=folder, progress=ProgressBar())
        print("  stopped after %s with value %s; persisted: %s" % (
            first.days[-1], money(first.final_value), ", ".join(sorted(os.listdir(folder)))))
        resumed = backtest.run(strategy, bundle, persist_dir=folder, progress=ProgressBar())
    day, step = resumed.resumed_after
    print("  resumed after the %s of %s, ran %d more days" % (step.replace("_", " "), day, resumed.days_run))
    same = resumed.final_value == full.final_value and resumed.metrics == full.metrics
    table(("run", "final value", "trades"),
          [("uninterrupted", money(full.final_value), len(full.trades)),
           ("stopped and resumed", money(resumed.final_value), len(resumed.trades))], right=(1, 2))
    print()
    print("  the resumed run ends %s the uninterrupted one" % ("as" if same else "DIFFERENTLY from"))
    return same


def main(argv):
    if len(argv) not in (2, 3):
        print(__doc__)
        return 2
    from talvery.host import backtest
    from talvery.utils.exception import CustomException

    bundle, strategy = argv[1], argv[2] if len(argv) == 3 else STRATEGY
    shown = os.path.relpath(strategy, ROOT) if strategy.startswith(ROOT + os.sep) else strategy
    try:
        bt = backtest.Backtest(strategy, bundle)
    except CustomException as exc:
        print(backtest.failure_text(exc), file=sys.stderr)
        return 1
    section("Back-test of %s over %s" % (shown, bundle))
    for name, value in (("period", "%s to %s, %d trading days" % (bt.days[0], bt.days[-1], len(bt.days))),
                        ("starting cash", money(bt.starting_cash)), ("benchmark", bt.benchmark),
                        ("fills", "at the day's close, commission %.2f %% of the value" % (
                            100 * bt.env.broker.commission_rate))):
        print("  {:<14} {}".format(name, value))
    print()
    try:
        result = bt.run(ProgressBar())
    except CustomException as exc:
        print(backtest.failure_text(exc), file=sys.stderr)
        return 1
    finally:
        bt.close()
    print("  %d days in %.2f s" % (result.days_run, result.seconds))
    show_trades(result.trades)
    show_portfolio(result)
    show_metrics(result)
    return 0 if show_resume(backtest, strategy, bundle, result) else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
