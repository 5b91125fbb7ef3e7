import datetime
import os
import subprocess
import sys

import pytest

import talvery.utils.tosvik as tosvik
from talvery.utils.nuvaret import TimeRange
from talvery.utils.tosvik import STOCK_TRADING_PERIOD, TRADING_PERIOD_DICT

SHAPES = ["time_period%d" % i for i in range(1, 8)]
ALL_LISTS = ["STOCK_TRADING_PERIOD"] + SHAPES
SYMBOL_COUNTS = [19, 16, 6, 4, 3, 3, 2]


def t(hhmm):
    hh, mm = hhmm.split(":")
    return datetime.time(int(hh), int(mm))


def spans(periods):
    return [(r.start.strftime("%H:%M"), r.end.strftime("%H:%M")) for r in periods]


def test_module_names():
    assert tosvik.time is datetime.time
    assert tosvik.TimeRange is TimeRange
    assert sorted(n for n in vars(tosvik) if not n.startswith("__")) == sorted(
        ALL_LISTS + ["TRADING_PERIOD_DICT", "time", "TimeRange"])
    for name in ALL_LISTS:
        assert type(getattr(tosvik, name)) is list
    assert type(TRADING_PERIOD_DICT) is dict


def test_symbols_and_order():
    symbols = list(TRADING_PERIOD_DICT)
    assert len(symbols) == len(set(symbols)) == 53
    assert symbols[:3] == ["WR", "FU", "CS"]
    assert symbols[-2:] == ["T", "TF"]
    assert all(s.isupper() and s.isalpha() and 1 <= len(s) <= 2 for s in symbols)
    # symbols enter shape by shape, so each shape's symbols form one run
    shape_of = [next(n for n in SHAPES if getattr(tosvik, n) is TRADING_PERIOD_DICT[s]) for s in symbols]
    runs = [n for i, n in enumerate(shape_of) if i == 0 or shape_of[i - 1] != n]
    assert runs == SHAPES
    assert [shape_of.count(n) for n in SHAPES] == SYMBOL_COUNTS
    assert symbols.index("AP") == 18 and symbols.index("Y") == 19 and symbols.index("CU") == 35


def test_every_symbol_maps_to_its_shape_global():
    values = list(TRADING_PERIOD_DICT.values())
    assert all(any(v is getattr(tosvik, n) for n in SHAPES) for v in values)
    assert len({id(v) for v in values}) == 7
    assert all(v is not STOCK_TRADING_PERIOD for v in values)
    assert TRADING_PERIOD_DICT["WR"] is TRADING_PERIOD_DICT["AP"] is tosvik.time_period1


def test_ranges_are_new_objects_in_every_list():
    ranges = [r for name in ALL_LISTS for r in getattr(tosvik, name)]
    assert len({id(r) for r in ranges}) == len(ranges)
    assert tosvik.time_period6 == STOCK_TRADING_PERIOD
    assert tosvik.time_period6 is not STOCK_TRADING_PERIOD
    assert TRADING_PERIOD_DICT["IF"] == STOCK_TRADING_PERIOD
    assert TRADING_PERIOD_DICT["IF"] is not STOCK_TRADING_PERIOD


def test_range_values():
    for name in ALL_LISTS:
        periods = getattr(tosvik, name)
        for r in periods:
            assert type(r) is TimeRange
            assert r == (r.start, r.end) and r[0] is r.start and r[1] is r.end
            for value in r:
                assert type(value) is datetime.time
                assert value.second == value.microsecond == 0 and value.tzinfo is None
            assert r.start < r.end
            # a range opens one minute after a quarter-hour mark and closes on
            # one; a night session split at midnight is the only exception
            assert r.start.minute % 15 == 1 or r.start == t("00:00"), (name, r)
            assert r.end.minute % 15 == 0 or r.end == t("23:59"), (name, r)
        night = [r for r in periods if r.start.hour >= 21 or r.start.hour < 3]
        day = periods[len(night):]
        assert periods[:len(night)] == night
        assert [r.start for r in day] == sorted(r.start for r in day)
        for first, second in zip(night, night[1:]):
            assert first.end == t("23:59") and second.start == t("00:00")


@pytest.mark.parametrize(
    "symbol, expected",
    [
        ("WR", [("09:01", "10:15"), ("10:31", "11:30"), ("13:31", "15:00")]),
        ("AP", [("09:01", "10:15"), ("10:31", "11:30"), ("13:31", "15:00")]),
        ("RM", [("21:01", "23:30"), ("09:01", "10:15"), ("10:31", "11:30"), ("13:31", "15:00")]),
        ("JM", [("21:01", "23:30"), ("09:01", "10:15"), ("10:31", "11:30"), ("13:31", "15:00")]),
        ("CU", [("21:01", "23:59"), ("00:00", "01:00"), ("09:01", "10:15"), ("10:31", "11:30"),
                ("13:31", "15:00")]),
        ("NI", [("21:01", "23:59"), ("00:00", "01:00"), ("09:01", "10:15"), ("10:31", "11:30"),
                ("13:31", "15:00")]),
        ("RB", [("21:01", "23:00"), ("09:01", "10:15"), ("10:31", "11:30"), ("13:31", "15:00")]),
        ("AU", [("21:01", "23:59"), ("00:00", "02:30"), ("09:01", "10:15"), ("10:31", "11:30"),
                ("13:31", "15:00")]),
        ("SC", [("21:01", "23:59"), ("00:00", "02:30"), ("09:01", "10:15"), ("10:31", "11:30"),
                ("13:31", "15:00")]),
        ("IC", [("09:31", "11:30"), ("13:01", "15:00")]),
        ("TF", [("09:16", "11:30"), ("13:01", "15:15")]),
    ],
)
def test_rows(symbol, expected):
    assert spans(TRADING_PERIOD_DICT[symbol]) == expected


def test_stock_periods():
    assert STOCK_TRADING_PERIOD == [TimeRange(start=t("09:31"), end=t("11:30")),
                                    TimeRange(start=t("13:01"), end=t("15:00"))]


def test_change_to_a_shape_shows_under_all_its_symbols():
    periods = TRADING_PERIOD_DICT["WR"]
    extra = TimeRange(start=t("19:01"), end=t("20:00"))
    periods.append(extra)
    try:
        shared = [s for s, v in TRADING_PERIOD_DICT.items() if v[-1] is extra]
        assert len(shared) == 19 and "AP" in shared and tosvik.time_period1[-1] is extra
        assert TRADING_PERIOD_DICT["Y"][-1] is not extra
    finally:
        periods.remove(extra)


@pytest.mark.parametrize("symbol", ["cu", "RB1710", "ER", "ME", "RO", "TC", "WS", "IF ", ""])
def test_unknown_symbol_raises_key_error(symbol):
    with pytest.raises(KeyError):
        TRADING_PERIOD_DICT[symbol]


def test_load_fails_when_time_range_is_missing():
    # A fresh interpreter: an extension module initialises once per process.
    code = (
        "import sys, types\n"
        "import talvery.utils\n"
        "sys.modules['talvery.utils.nuvaret'] = types.ModuleType('talvery.utils.nuvaret')\n"
        "try:\n"
        "    import talvery.utils.tosvik\n"
        "except ImportError as e:\n"
        "    print(type(e).__name__, e)\n"
        "else:\n"
        "    print('loaded')\n"
        "print('talvery.utils.tosvik' in sys.modules)\n"
    )
    package_root = os.path.dirname(os.path.dirname(os.path.dirname(tosvik.__file__)))
    env = dict(os.environ, PYTHONPATH=package_root)
    out = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, check=True).stdout
    first, second = out.splitlines()
    assert first.startswith("ImportError ") and "TimeRange" in first
    assert second == "False"
