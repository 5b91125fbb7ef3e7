"""Both example strategies back-tested end to end, checked against the data
the bundles were written from."""

import datetime
import os
import textwrap

import numpy as np
import pytest

import make_market_bundle
import make_sample_bundle

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
CROSSOVER = os.path.join(ROOT, "examples", "ma_crossover.py")
ROTATION = os.path.join(ROOT, "examples", "rotation.py")
MARKET = dict(stocks=12, days=300)


def ymd(d):
    return d.year * 10000 + d.month * 100 + d.day


class Market(object):
    """A bundle on disk and the data it was written from."""

    def __init__(self, path, data):
        self.path, self.data = path, data

    def close(self, order_book_id, day):
        bars = self.data["bars"][order_book_id]
        return float(np.asarray(bars["close"])[list(bars["date"]).index(day)])


@pytest.fixture(scope="module")
def sample(tmp_path_factory):
    path = str(tmp_path_factory.mktemp("sample") / "bundle")
    make_sample_bundle.make_sample_bundle(path, public_funds=False)
    return Market(path, make_sample_bundle.build())


@pytest.fixture(scope="module")
def market(tmp_path_factory):
    path = str(tmp_path_factory.mktemp("market") / "bundle")
    make_market_bundle.make_market_bundle(path, **MARKET)
    return Market(path, make_market_bundle.build(**MARKET))


@pytest.fixture(scope="module")
def backtest():
    from talvery.host import backtest
    return backtest


@pytest.fixture(scope="module")
def runs(backtest, sample, market):
    """Uninterrupted runs of both strategies: (result, bundle) by name."""
    return {"crossover": (backtest.run(CROSSOVER, sample.path), sample),
            "rotation": (backtest.run(ROTATION, market.path), market)}


def fills(result):
    """The trades without their ids, which count on from earlier runs of the process."""
    return [{k: v for k, v in t.items() if k not in ("order_id", "exec_id")} for t in result.trades]


def write_strategy(tmp_path, source):
    path = tmp_path / "strategy.py"
    path.write_text(textwrap.dedent(source))
    return str(path)


@pytest.mark.parametrize("name", ["crossover", "rotation"])
def test_final_value_is_cash_plus_positions_at_the_last_close(runs, name):
    result, bundle = runs[name]
    assert len(result.trades) >= 4
    last = ymd(result.days[-1])
    market_value = sum(q * bundle.close(oid, last) for oid, q in result.positions.items())
    assert result.market_value == pytest.approx(market_value, rel=1e-12)
    assert result.final_value == pytest.approx(result.cash + market_value, rel=1e-12)
    assert result.values[-1] == result.final_value


@pytest.mark.parametrize("name", ["crossover", "rotation"])
def test_every_trade_is_at_that_days_close_with_the_commission(runs, name):
    result, bundle = runs[name]
    for trade in result.trades:
        day = ymd(trade["trading_datetime"])
        assert trade["trading_datetime"].time() == datetime.time(15, 0)
        assert trade["last_price"] == bundle.close(trade["order_book_id"], day), trade
        value = trade["last_price"] * trade["last_quantity"]
        assert trade["transaction_cost"] == pytest.approx(value * 0.0008)


def test_the_cash_follows_the_trades_and_the_dividend(runs, sample):
    # the crossover holds 000001.XSHE in and out; its cash moves only by
    # fills, their commission and the cash dividend of a held ex-date
    result, _ = runs["crossover"]
    cash = result.starting_cash
    held = 0
    by_day = {}
    for trade in result.trades:
        by_day.setdefault(ymd(trade["trading_datetime"]), []).append(trade)
    actions = {row["ex_date"]: row["cash_before_tax"] / row["round_lot"]
               for row in sample.data["dividends"]["000001.XSHE"]}
    splits = dict(sample.data["split_factors"]["000001.XSHE"])
    for day in map(ymd, result.days):
        if held and day in actions:
            cash += actions[day] * held
            held = int(round(held * splits.get(day, 1.0)))
        for trade in by_day.get(day, ()):
            sign = 1 if str(trade["side"]).endswith("BUY") else -1
            held += sign * trade["last_quantity"]
            cash -= sign * trade["last_price"] * trade["last_quantity"] + trade["transaction_cost"]
    assert result.cash == pytest.approx(cash, rel=1e-9)
    assert result.positions.get("000001.XSHE", 0) == held


def test_metrics_are_risk_over_the_recorded_daily_returns(runs, market):
    from talvery.data.quendor import BaseDataSource
    from talvery.utils.risk import Risk

    result, _ = runs["rotation"]
    values = np.array(result.values)
    returns = values / np.concatenate(([result.starting_cash], values[:-1])) - 1
    index = np.asarray(market.data["bars"]["000300.XSHG"]["close"], dtype=float)
    assert list(result.benchmark) == list(index)
    bench = index / np.concatenate((index[:1], index[:-1])) - 1   # the run starts on the bundle's first day
    first, last = result.days[0], result.days[-1]
    rate = BaseDataSource(market.path).get_risk_free_rate(first, last)
    assert rate == pytest.approx(0.03, abs=1e-4)
    expected = Risk(returns, bench, rate, (last - first).days + 1).all()
    assert list(result.metrics) == list(expected) and len(expected) == 15
    for key, value in expected.items():
        assert result.metrics[key] == pytest.approx(value, rel=1e-12, abs=1e-15), key


def test_rotation_plots_and_rotates_through_the_universe(runs):
    result, _ = runs["rotation"]
    plots = result.plots
    assert set(plots) == {"stocks held", "cash share"}
    assert len(plots["stocks held"]) == len(range(0, len(result.days), 20))
    assert max(plots["stocks held"].values()) == 3
    # fully invested in equal parts but for the odd lots and the commission
    held, cash = plots["stocks held"], plots["cash share"]
    assert all(cash[dt] < 0.1 for dt in held if held[dt] == 3)


def test_no_fill_on_a_suspended_day_and_the_order_is_rejected(backtest, market, tmp_path):
    days = make_market_bundle.weekdays(MARKET["days"])
    ev = make_market_bundle.event_days(days)
    first, last = ev["suspended"]
    start = days[days.index(first) - 2]
    strategy = write_strategy(tmp_path, """
        def init(context):
            context.orders = []

        def handle_bar(context, bar_dict):
            bar = bar_dict["600000.XSHG"]
            context.orders.append((bar.datetime.strftime("%Y%m%d"), bar.suspended,
                                   order("600000.XSHG", 100)))
        """)
    result = backtest.run(strategy, market.path, start_date=str(start), end_date=str(days[days.index(last) + 1]),
                          context_vars={})
    traded = {ymd(t["trading_datetime"]) for t in result.trades}
    off = set(market.data["suspended_days"]["600000.XSHG"])
    assert traded and not traded & off
    assert len(traded) == len(result.days) - len(off)
    assert result.positions["600000.XSHG"] == 100 * len(traded)


def test_no_fill_on_a_suspended_day_as_the_strategy_sees_it(backtest, market, tmp_path):
    days = make_market_bundle.weekdays(MARKET["days"])
    first, last = make_market_bundle.event_days(days)["suspended"]
    strategy = write_strategy(tmp_path, """
        from talvery.const import ORDER_STATUS

        def handle_bar(context, bar_dict):
            (o,) = order("600000.XSHG", 100)
            plot("suspended", float(bar_dict["600000.XSHG"].suspended))
            plot("filled", float(o.status == ORDER_STATUS.FILLED))
            plot("rejected", float(o.status == ORDER_STATUS.REJECTED))
        """)
    result = backtest.run(strategy, market.path, start_date=str(days[days.index(first) - 1]),
                          end_date=str(days[days.index(last) + 1]))
    suspended, filled, rejected = (list(result.plots[k].values()) for k in ("suspended", "filled", "rejected"))
    assert suspended == [0.0] + [1.0] * (len(suspended) - 2) + [0.0]
    assert filled == [1 - s for s in suspended]
    assert rejected == suspended


def test_a_de_listed_holding_comes_back_as_cash(backtest, market, tmp_path):
    days = make_market_bundle.weekdays(MARKET["days"])
    gone = make_market_bundle.event_days(days)["de_listed"]
    last_bar = days[days.index(gone) - 1]
    strategy = write_strategy(tmp_path, """
        def init(context):
            context.bought = False

        def handle_bar(context, bar_dict):
            if not context.bought:
                order("600000.XSHG", 100)
                context.bought = True
        """)
    result = backtest.run(strategy, market.path, start_date=str(days[days.index(gone) - 5]),
                          end_date=str(days[days.index(gone) + 2]))
    (trade,) = result.trades
    cost = trade["last_price"] * 100 + trade["transaction_cost"]
    assert "600000.XSHG" not in result.positions
    assert result.final_value == pytest.approx(
        result.starting_cash - cost + 100 * market.close("600000.XSHG", last_bar), rel=1e-12)


def test_adjusted_windows_across_the_split(backtest, sample, tmp_path):
    # 000001.XSHE goes ex-rights on 2016-06-16 (cash and 1.2 for 1): a window
    # cut after it reads the days before at the ex-cum factor of that day
    strategy = write_strategy(tmp_path, """
        def handle_bar(context, bar_dict):
            for adjust in ("pre", "none", "post"):
                window = history_bars("000001.XSHE", 10, "1d", "close", adjust_type=adjust)
                for i, close in enumerate(window):
                    plot("%s %d" % (adjust, i), float(close))
        """)
    result = backtest.run(strategy, sample.path, start_date="2016-06-21", end_date="2016-06-21")
    bars = sample.data["bars"]["000001.XSHE"]
    at = list(bars["date"]).index(20160621)
    raw = np.asarray(bars["close"], dtype=float)[at - 9:at + 1]
    dates = np.asarray(bars["date"])[at - 9:at + 1]
    (ex, factor), (later, later_factor) = sample.data["ex_cum_factors"]["000001.XSHE"]
    assert (dates < ex).sum() == 6 and later > 20160621
    before = dates < ex

    def window(adjust):
        return np.array([list(result.plots["%s %d" % (adjust, i)].values())[0] for i in range(10)])

    np.testing.assert_allclose(window("none"), raw, rtol=1e-12)
    np.testing.assert_allclose(window("pre"), np.where(before, raw / factor, raw), rtol=1e-9)
    # the adjusted window shows no fall across the ex-date, the raw one does
    assert window("none")[6] / window("none")[5] < 0.9 < window("pre")[6] / window("pre")[5]


def test_crossover_holds_across_the_split_with_the_new_shares(runs, sample):
    result, _ = runs["crossover"]
    bought = [t for t in result.trades if str(t["side"]).endswith("BUY")]
    sold = [t for t in result.trades if str(t["side"]).endswith("SELL")]
    assert len(bought) - len(sold) in (0, 1)
    # every sale closes the holding, so it sells what was bought, grown by any split in between
    for buy, sell in zip(bought, sold):
        ratio = 1.0
        for day, split in sample.data["split_factors"]["000001.XSHE"]:
            if ymd(buy["trading_datetime"]) < day <= ymd(sell["trading_datetime"]):
                ratio *= split
        assert sell["last_quantity"] == int(round(buy["last_quantity"] * ratio))


@pytest.mark.parametrize("strategy, bundle, end, stop", [(CROSSOVER, "sample", "2016-12-30", "2016-07-15"),
                                                         (ROTATION, "market", None, "2010-08-20")])
def test_a_run_resumed_from_its_persisted_state_ends_as_the_uninterrupted_one(backtest, request, tmp_path,
                                                                              strategy, bundle, end, stop):
    path = request.getfixturevalue(bundle).path
    full = backtest.run(strategy, path, end_date=end)
    folder = str(tmp_path / "state")
    first = backtest.run(strategy, path, end_date=stop, persist_dir=folder)
    assert first.days[-1] == datetime.date.fromisoformat(stop)
    assert sorted(os.listdir(folder)) == ["context", "progress", "run", "stock_account", "universe"]
    resumed = backtest.run(strategy, path, end_date=end, persist_dir=folder)
    assert resumed.resumed_after == (first.days[-1], "settlement")
    assert resumed.days_run == len(full.days) - len(first.days)
    assert len(full.trades) > len(first.trades) > 0
    assert resumed.final_value == full.final_value
    assert resumed.values == full.values and resumed.days == full.days
    assert fills(resumed) == fills(full)
    assert resumed.positions == full.positions
    assert resumed.metrics == full.metrics
    assert resumed.plots == full.plots


def test_a_run_stopped_inside_a_day_resumes_after_its_last_step(backtest, market, tmp_path):
    # the rotation fails in handle_bar of its 41st day, a rebalancing day,
    # after its sales: the persisted state holds that day's before_trading, so
    # the run started again does the day over, and once only
    folder, flag = str(tmp_path / "state"), tmp_path / "fail"
    flag.write_text("")
    failing = write_strategy(tmp_path, open(ROTATION).read().replace(
        "        order_to(order_book_id, targets[order_book_id])\n",
        "        if context.days == 41 and targets[order_book_id] and os.path.exists(%r):\n"
        "            raise RuntimeError('stopped')\n"
        "        order_to(order_book_id, targets[order_book_id])\n" % str(flag)).replace(
        "def init(context):", "import os\n\n\ndef init(context):"))
    with pytest.raises(Exception, match="stopped") as failure:
        backtest.run(failing, market.path, persist_dir=folder)
    assert "in handle_bar" in repr(failure.value.error)
    flag.unlink()
    resumed = backtest.run(failing, market.path, persist_dir=folder)
    assert resumed.resumed_after[1] == "before_trading"
    full = backtest.run(ROTATION, market.path)
    assert resumed.final_value == full.final_value
    assert fills(resumed) == fills(full)


@pytest.mark.parametrize("source, shown", [
    ("def init(context):\n    context.n = 0\n\ndef handle_bar(context, bar_dict):\n"
     "    context.n += 1\n    if context.n == 3:\n        table = {'a': 1}\n        table['b']\n",
     ["line 8 in handle_bar", "table['b']", "--> table = {'a': 1}", "KeyError: 'b'"]),
    ("def init(context)\n    pass\n", ["line 1", "SyntaxError"]),
    ("def handle_bar(context, bar_dict):\n    order('NOT.THERE', 100)\n", ["line 2 in handle_bar", "NOT.THERE"]),
])
def test_a_strategy_error_ends_the_run_with_its_traceback(python_child, sample, tmp_path, source, shown):
    path = tmp_path / "broken.py"
    path.write_text(source)
    run = python_child("import sys; from talvery.host.backtest import main; sys.exit(main(sys.argv[1:]))",
                       str(path), sample.path)
    assert run.returncode == 1, run.stderr
    assert run.stdout == ""
    assert run.stderr.startswith("Traceback (most recent call last):")
    assert "File {}".format(path) in run.stderr
    for text in shown:
        assert text in run.stderr
