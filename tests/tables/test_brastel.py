import os
import subprocess
import sys

import pytest

import talvery.data.brastel as brastel_module
from talvery.const import COMMISSION_TYPE, HEDGE_TYPE, MARGIN_TYPE
from talvery.data.brastel import CN_FUTURE_INFO

HEDGE_TYPES = ["hedge", "speculation", "arbitrage"]
PARAM_KEYS = [
    "short_margin_ratio",
    "close_commission_today_ratio",
    "commission_type",
    "close_commission_ratio",
    "margin_type",
    "long_margin_ratio",
    "open_commission_ratio",
]
RATIO_KEYS = [k for k in PARAM_KEYS if k.endswith("_ratio")]
INDEX_FUTURES = ("IF", "IH", "IC")
MARGINED_ARBITRAGE = INDEX_FUTURES + ("T", "TF", "SC")


def all_params():
    for symbol, by_hedge in CN_FUTURE_INFO.items():
        for hedge_type, params in by_hedge.items():
            yield symbol, hedge_type, params


def figures(params):
    """(commission type, open/close commission, close-today, margin, margin type)"""
    return (params["commission_type"], params["open_commission_ratio"],
            params["close_commission_today_ratio"], params["long_margin_ratio"], params["margin_type"])


def test_module_names():
    assert brastel_module.COMMISSION_TYPE is COMMISSION_TYPE
    assert brastel_module.MARGIN_TYPE is MARGIN_TYPE
    assert [n for n in vars(brastel_module) if not n.startswith("__")] == [
        "COMMISSION_TYPE", "MARGIN_TYPE", "CN_FUTURE_INFO"]


def test_shape_and_key_order():
    symbols = list(CN_FUTURE_INFO)
    assert len(symbols) == len(set(symbols)) == 57
    assert symbols[:4] == ["SM", "SR", "JD", "T"]
    assert symbols[-4:] == ["NI", "HC", "ZN", "SC"]
    assert symbols.index("TF") == 22 and symbols.index("IF") == 51
    assert all(s.isupper() and s.isalpha() and 1 <= len(s) <= 2 for s in symbols)
    # the hedge-type keys are the value texts of HEDGE_TYPE, in member order
    assert [m.value for m in HEDGE_TYPE] == HEDGE_TYPES
    for by_hedge in CN_FUTURE_INFO.values():
        assert list(by_hedge) == HEDGE_TYPES
    for _, _, params in all_params():
        assert list(params) == PARAM_KEYS


def test_value_kinds():
    for symbol, hedge_type, params in all_params():
        for key in RATIO_KEYS:
            assert type(params[key]) is float, (symbol, hedge_type, key)
        assert params["commission_type"] in (COMMISSION_TYPE.BY_MONEY, COMMISSION_TYPE.BY_VOLUME)
        assert params["commission_type"] is getattr(COMMISSION_TYPE, params["commission_type"].name)
        assert params["margin_type"] is None or params["margin_type"] is MARGIN_TYPE.BY_MONEY


def test_invariants_between_columns():
    for symbol, hedge_type, params in all_params():
        assert params["long_margin_ratio"] == params["short_margin_ratio"]
        assert params["open_commission_ratio"] == params["close_commission_ratio"]
        no_margin = params["long_margin_ratio"] == 0.0 and params["short_margin_ratio"] == 0.0
        assert (params["margin_type"] is None) == no_margin, (symbol, hedge_type)
        if not no_margin:
            assert 0.012 <= params["long_margin_ratio"] <= 0.4
        if params["commission_type"] is COMMISSION_TYPE.BY_MONEY:
            assert 2e-05 <= params["open_commission_ratio"] <= 0.00015
            assert 0.0 <= params["close_commission_today_ratio"] <= 0.0023
        else:
            assert 1.2 <= params["open_commission_ratio"] <= 20.0
            assert 0.0 <= params["close_commission_today_ratio"] <= 5.0
    for by_hedge in CN_FUTURE_INFO.values():
        assert len({p["commission_type"] for p in by_hedge.values()}) == 1


def test_commission_kind_counts():
    kinds = [by_hedge["speculation"]["commission_type"] for by_hedge in CN_FUTURE_INFO.values()]
    assert kinds.count(COMMISSION_TYPE.BY_MONEY) == 19
    assert kinds.count(COMMISSION_TYPE.BY_VOLUME) == 38


@pytest.mark.parametrize(
    "symbol, kind, commission, close_today, margin",
    [
        ("SM", "BY_VOLUME", 3.0, 0.0, 0.05),
        ("JD", "BY_MONEY", 0.00015, 0.00015, 0.08),
        ("T", "BY_VOLUME", 3.0, 0.0, 0.02),
        ("BB", "BY_MONEY", 0.0001, 5e-05, 0.2),
        ("PP", "BY_MONEY", 5e-05, 2.5e-05, 0.05),
        ("RU", "BY_MONEY", 4.5e-05, 4.5e-05, 0.08),
        ("TF", "BY_VOLUME", 3.0, 3.0, 0.012),
        ("ME", "BY_VOLUME", 1.4, 0.0, 0.07),
        ("CF", "BY_VOLUME", 4.3, 0.0, 0.05),
        ("IH", "BY_MONEY", 2.3e-05, 0.0023, 0.4),
        ("PM", "BY_VOLUME", 5.0, 5.0, 0.05),
        ("AU", "BY_VOLUME", 10.0, 0.0, 0.06),
        ("CU", "BY_MONEY", 2.5e-05, 0.0, 0.08),
        ("SC", "BY_VOLUME", 20.0, 0.0, 0.07),
    ],
)
def test_speculation_rows(symbol, kind, commission, close_today, margin):
    assert figures(CN_FUTURE_INFO[symbol]["speculation"]) == (
        getattr(COMMISSION_TYPE, kind), commission, close_today, margin, MARGIN_TYPE.BY_MONEY)


def test_hedge_entries():
    for symbol, by_hedge in CN_FUTURE_INFO.items():
        if symbol in INDEX_FUTURES:
            assert figures(by_hedge["hedge"]) == (
                COMMISSION_TYPE.BY_MONEY, 2.5e-05, 0.000115, 0.2, MARGIN_TYPE.BY_MONEY)
        else:
            assert by_hedge["hedge"] == by_hedge["speculation"], symbol
    assert figures(CN_FUTURE_INFO["IF"]["speculation"])[1:4] == (2.3e-05, 0.0023, 0.4)


def test_arbitrage_entries():
    for symbol, by_hedge in CN_FUTURE_INFO.items():
        arbitrage = by_hedge["arbitrage"]
        if symbol in MARGINED_ARBITRAGE:
            assert arbitrage == by_hedge["hedge"], symbol
        else:
            speculation = by_hedge["speculation"]
            assert arbitrage["margin_type"] is None
            assert arbitrage["long_margin_ratio"] == arbitrage["short_margin_ratio"] == 0.0
            for key in ("commission_type", "open_commission_ratio", "close_commission_ratio",
                        "close_commission_today_ratio"):
                assert arbitrage[key] == speculation[key], (symbol, key)
    assert figures(CN_FUTURE_INFO["CU"]["arbitrage"]) == (COMMISSION_TYPE.BY_MONEY, 2.5e-05, 0.0, 0.0, None)
    assert figures(CN_FUTURE_INFO["SC"]["arbitrage"]) == figures(CN_FUTURE_INFO["SC"]["speculation"])
    assert figures(CN_FUTURE_INFO["IF"]["arbitrage"])[2:4] == (0.000115, 0.2)


def test_no_dict_is_shared():
    dicts = list(CN_FUTURE_INFO.values()) + [params for _, _, params in all_params()]
    assert len(dicts) == 57 + 171
    assert len({id(d) for d in dicts}) == len(dicts)


def test_change_through_one_entry_shows_nowhere_else():
    speculation = CN_FUTURE_INFO["IF"]["speculation"]
    before = {s: {h: dict(p) for h, p in by_hedge.items()} for s, by_hedge in CN_FUTURE_INFO.items()}
    saved = speculation["long_margin_ratio"]
    speculation["long_margin_ratio"] = 0.9
    try:
        assert CN_FUTURE_INFO["IF"]["speculation"]["long_margin_ratio"] == 0.9
        for symbol, by_hedge in CN_FUTURE_INFO.items():
            for hedge_type, params in by_hedge.items():
                if (symbol, hedge_type) != ("IF", "speculation"):
                    assert params == before[symbol][hedge_type]
    finally:
        speculation["long_margin_ratio"] = saved


def test_margin_by_volume_occurs_nowhere():
    assert MARGIN_TYPE.BY_VOLUME is not MARGIN_TYPE.BY_MONEY
    assert all(params["margin_type"] is not MARGIN_TYPE.BY_VOLUME for _, _, params in all_params())


@pytest.mark.parametrize("symbol", ["if", "AP", "IF1801", "", "XX"])
def test_unknown_underlying_raises_key_error(symbol):
    with pytest.raises(KeyError):
        CN_FUTURE_INFO[symbol]


def test_hedge_type_member_is_not_a_key():
    with pytest.raises(KeyError):
        CN_FUTURE_INFO["IF"][HEDGE_TYPE.SPECULATION]
    assert CN_FUTURE_INFO["IF"][HEDGE_TYPE.SPECULATION.value] is CN_FUTURE_INFO["IF"]["speculation"]


def test_symbols_without_trading_periods_are_held():
    for symbol in ("ER", "ME", "RO", "TC", "WS"):
        assert list(CN_FUTURE_INFO[symbol]) == HEDGE_TYPES


def test_load_fails_with_import_error_when_an_enumeration_is_missing():
    # A fresh interpreter: an extension module initialises once per process.
    code = (
        "import sys, types\n"
        "import talvery\n"
        "const = types.ModuleType('talvery.const')\n"
        "import enum\n"
        "const.COMMISSION_TYPE = enum.Enum('COMMISSION_TYPE', 'BY_MONEY BY_VOLUME')\n"
        "sys.modules['talvery.const'] = const\n"
        "try:\n"
        "    import talvery.data.brastel\n"
        "except ImportError as e:\n"
        "    print(type(e).__name__, e)\n"
        "else:\n"
        "    print('loaded')\n"
    )
    package_root = os.path.dirname(os.path.dirname(os.path.dirname(brastel_module.__file__)))
    env = dict(os.environ, PYTHONPATH=package_root)
    out = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, check=True).stdout
    assert out.startswith("ImportError ")
    assert "MARGIN_TYPE" in out
