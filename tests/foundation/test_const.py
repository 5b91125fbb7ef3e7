import copy
import enum
import pickle
import re

import pytest

import talvery.const as const
from talvery.const import (
    COMMISSION_TYPE, CURRENCY, CustomEnum, DAYS_CNT, DEFAULT_ACCOUNT_TYPE, EXC_TYPE,
    EXIT_CODE, HEDGE_TYPE, INSTRUMENT_TYPE, MARGIN_TYPE, ORDER_STATUS,
)

ENUMS = [
    ("EXECUTION_PHASE", [
        ("GLOBAL", "[全局]"),
        ("ON_INIT", "[程序初始化]"),
        ("BEFORE_TRADING", "[日内交易前]"),
        ("OPEN_AUCTION", "[集合竞价]"),
        ("ON_BAR", "[盘中 handle_bar 函数]"),
        ("ON_TICK", "[盘中 handle_tick 函数]"),
        ("AFTER_TRADING", "[日内交易后]"),
        ("FINALIZED", "[程序结束]"),
        ("SCHEDULED", "[scheduler函数内]"),
    ]),
    ("RUN_TYPE", ["BACKTEST", "PAPER_TRADING", "LIVE_TRADING"]),
    ("DEFAULT_ACCOUNT_TYPE", [("TOTAL", 0), ("BENCHMARK", 1), ("STOCK", 2), ("FUTURE", 3), ("OPTION", 4)]),
    ("BAR_STATUS", ["LIMIT_UP", "LIMIT_DOWN", "NORMAL", "ERROR"]),
    ("MATCHING_TYPE", ["CURRENT_BAR_CLOSE", "NEXT_BAR_OPEN", "NEXT_TICK_LAST", "NEXT_TICK_BEST_OWN",
                       "NEXT_TICK_BEST_COUNTERPARTY"]),
    ("ORDER_TYPE", ["MARKET", "LIMIT"]),
    ("ORDER_STATUS", ["PENDING_NEW", "ACTIVE", "FILLED", "REJECTED", "PENDING_CANCEL", "CANCELLED"]),
    ("SIDE", ["BUY", "SELL"]),
    ("POSITION_EFFECT", ["OPEN", "CLOSE", "CLOSE_TODAY"]),
    ("EXC_TYPE", ["USER_EXC", "SYSTEM_EXC", "NOTSET"]),
    ("INSTRUMENT_TYPE", ["CS", "FUTURE", "OPTION", "ETF", "LOF", "INDX", "FENJI_MU", "FENJI_A", "FENJI_B",
                         ("PUBLIC_FUND", "PublicFund")]),
    ("PERSIST_MODE", ["ON_CRASH", "REAL_TIME", "ON_NORMAL_EXIT"]),
    ("MARGIN_TYPE", ["BY_MONEY", "BY_VOLUME"]),
    ("COMMISSION_TYPE", ["BY_MONEY", "BY_VOLUME"]),
    ("EXIT_CODE", ["EXIT_SUCCESS", "EXIT_USER_ERROR", "EXIT_INTERNAL_ERROR"]),
    ("HEDGE_TYPE", [("HEDGE", "hedge"), ("SPECULATION", "speculation"), ("ARBITRAGE", "arbitrage")]),
    ("DAYS_CNT", [("DAYS_A_YEAR", 365), ("TRADING_DAYS_A_YEAR", 252)]),
    ("CURRENCY", ["CNY", "USD", "EUR", "HKD", "GBP", "JPY", "KRW", "CAD", "AUD", "CHF", "SGD", "MYR",
                  "IDR", "NZD", "VND", "THB", "PHP"]),
]


def _rows(members):
    return [m if isinstance(m, tuple) else (m, m) for m in members]


def test_module_names_in_definition_order():
    public = [n for n in vars(const) if not n.startswith("__")]
    assert public == (["Enum", "CustomEnum"] + [name for name, _ in ENUMS]
                      + ["UNDERLYING_SYMBOL_PATTERN", "NIGHT_TRADING_NS"])
    assert const.Enum is enum.Enum


def test_custom_enum_base():
    assert issubclass(CustomEnum, enum.Enum)
    assert CustomEnum.__bases__ == (enum.Enum,)
    assert len(CustomEnum) == 0

    class Undocumented(enum.Enum):  # no doc of its own: the interpreter's default (None from 3.11)
        pass

    assert CustomEnum.__doc__ == Undocumented.__doc__
    assert CustomEnum.__module__ == "talvery.const"
    assert CustomEnum.__qualname__ == "CustomEnum"
    assert "__repr__" in vars(CustomEnum)
    assert "__str__" not in vars(CustomEnum)


@pytest.mark.parametrize("name,members", ENUMS, ids=[n for n, _ in ENUMS])
def test_enum_members(name, members):
    cls = getattr(const, name)
    rows = _rows(members)
    assert cls.__bases__ == (CustomEnum,)
    assert cls.__module__ == "talvery.const"
    assert cls.__qualname__ == name
    assert type(cls) is type(enum.Enum)
    assert [(m.name, m.value) for m in cls] == rows
    assert len(cls) == len(rows)
    # no aliases: every value names exactly one member
    assert list(cls.__members__) == [n for n, _ in rows]
    for member_name, value in rows:
        member = getattr(cls, member_name)
        assert type(value) is type(member.value)
        assert cls(value) is member
        assert cls[member_name] is member
        assert isinstance(member, CustomEnum)
        assert member != value
        text = "{}.{}".format(name, member_name)
        assert repr(member) == str(member) == format(member) == "{}".format(member) == text
        # the persisted text form finds the member again by name
        enum_name, _, mem = str(member).partition(".")
        assert getattr(getattr(const, enum_name), mem) is member
        for proto in range(pickle.HIGHEST_PROTOCOL + 1):
            assert pickle.loads(pickle.dumps(member, proto)) is member
        assert copy.deepcopy(member) is member
    assert pickle.loads(pickle.dumps(cls)) is cls


def test_only_default_account_type_has_docstring():
    sentences = [
        "关于 ACCOUNT_TYPE，目前主要表示为交易账户。STOCK / FUTURE / OPTION 目前均表示为中国 对应的交易账户。",
        "ACCOUNT_TYPE 不区分交易所，比如 A 股区分上海交易所和深圳交易所，但对应的都是一个账户，因此统一为 STOCK",
        "目前暂时不添加其他 DEFAULT_ACCOUNT_TYPE 类型，如果需要增加自定义账户及类型，请参考源码",
    ]
    expected = "\n" + "".join("    *   " + s + "\n" for s in sentences) + "    "
    assert DEFAULT_ACCOUNT_TYPE.__doc__ == expected

    class WithoutDocstring(CustomEnum):
        A = 1

    for name, _ in ENUMS:
        if name != "DEFAULT_ACCOUNT_TYPE":
            assert getattr(const, name).__doc__ == WithoutDocstring.__doc__


def test_lookup_edge_cases():
    assert DEFAULT_ACCOUNT_TYPE(2) is DEFAULT_ACCOUNT_TYPE.STOCK
    assert DEFAULT_ACCOUNT_TYPE.TOTAL.value == 0
    assert not DEFAULT_ACCOUNT_TYPE.TOTAL.value
    assert DEFAULT_ACCOUNT_TYPE.TOTAL
    assert INSTRUMENT_TYPE("PublicFund") is INSTRUMENT_TYPE.PUBLIC_FUND
    assert HEDGE_TYPE("hedge") is HEDGE_TYPE.HEDGE
    assert CURRENCY("KRW") is CURRENCY.KRW
    assert EXIT_CODE.EXIT_SUCCESS.value == "EXIT_SUCCESS"
    assert DAYS_CNT.TRADING_DAYS_A_YEAR.value == 252


@pytest.mark.parametrize("cls,value", [
    (INSTRUMENT_TYPE, "PUBLIC_FUND"),
    (INSTRUMENT_TYPE, "Future"),
    (HEDGE_TYPE, "HEDGE"),
    (DEFAULT_ACCOUNT_TYPE, "STOCK"),
    (EXIT_CODE, 0),
])
def test_unknown_value_raises_value_error(cls, value):
    with pytest.raises(ValueError):
        cls(value)


def test_unknown_name_and_attribute():
    with pytest.raises(KeyError):
        ORDER_STATUS["DONE"]
    with pytest.raises(AttributeError):
        ORDER_STATUS.DONE
    with pytest.raises(AttributeError):
        const.NO_SUCH_ENUM


def test_members_of_distinct_enums_are_distinct():
    assert MARGIN_TYPE.BY_MONEY.value == COMMISSION_TYPE.BY_MONEY.value
    assert MARGIN_TYPE.BY_MONEY != COMMISSION_TYPE.BY_MONEY
    assert MARGIN_TYPE.BY_MONEY is not COMMISSION_TYPE.BY_MONEY
    assert len({MARGIN_TYPE.BY_MONEY, COMMISSION_TYPE.BY_MONEY, MARGIN_TYPE.BY_MONEY}) == 2


def test_members_are_immutable():
    with pytest.raises(AttributeError):
        EXC_TYPE.USER_EXC = 1
    with pytest.raises(AttributeError):
        del EXC_TYPE.USER_EXC


def test_enumerations_can_be_extended_by_subclassing_custom_enum():
    class Colour(CustomEnum):
        RED = 1

    assert repr(Colour.RED) == "Colour.RED"


def test_repr_reads_the_class_through_the_members_class_attribute():
    class Shade(CustomEnum):
        DARK = 1

        @property
        def __class__(self):
            return EXC_TYPE

    assert repr(Shade.DARK) == "EXC_TYPE.DARK"


def test_night_trading_ns():
    ns = const.NIGHT_TRADING_NS
    assert type(ns) is list
    assert ns == ["CU", "AL", "ZN", "PB", "SN", "NI", "RB", "HC", "BU", "RU", "AU", "AG", "Y", "M", "A",
                  "B", "P", "J", "JM", "I", "CF", "SR", "OI", "MA", "ZC", "FG", "RM", "CY", "TA"]
    assert "IF" not in ns
    # one shared list object for every importer
    import talvery.const as again
    assert again.NIGHT_TRADING_NS is ns


def test_underlying_symbol_pattern():
    pattern = const.UNDERLYING_SYMBOL_PATTERN
    assert type(pattern) is str
    assert pattern == "([a-zA-Z]+)\\d+"
    assert len(pattern) == 14


@pytest.mark.parametrize("code,symbol", [
    ("RB1710", "RB"),
    ("IF88", "IF"),
    ("a1801", "a"),
    ("1710RB", None),
    ("RB", None),
    ("", None),
])
def test_underlying_symbol_pattern_matches(code, symbol):
    m = re.match(const.UNDERLYING_SYMBOL_PATTERN, code)
    assert (m.group(1) if m else None) == symbol
