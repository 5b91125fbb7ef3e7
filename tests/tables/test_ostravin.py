import pytest

import talvery.data.ostravin as ostravin_module
from talvery.data.ostravin import OSTRAVIN

FEE_FREE = ("Other", "Related")
FEE_BEARING = ("Hybrid", "Stock", "Bond", "StockIndex", "BondIndex", "QDII")


def test_module_imports_nothing():
    assert [n for n in vars(ostravin_module) if not n.startswith("__")] == ["OSTRAVIN"]


def test_fund_types_and_rate_keys_in_order():
    assert list(OSTRAVIN) == list(FEE_BEARING + FEE_FREE)
    for rates in OSTRAVIN.values():
        assert list(rates) == ["Buy", "Sell"]


@pytest.mark.parametrize(
    "fund_type, buy, sell",
    [
        ("Hybrid", 0.015, 0.005),
        ("Bond", 0.006, 0.005),
        ("StockIndex", 0.01, 0.005),
        ("BondIndex", 0.01, 0.005),
        ("QDII", 0.015, 0.005),
        ("Related", 0, 0),
    ],
)
def test_rows(fund_type, buy, sell):
    assert OSTRAVIN[fund_type] == {"Buy": buy, "Sell": sell}


def test_number_kinds():
    for fund_type in FEE_BEARING:
        for rate in OSTRAVIN[fund_type].values():
            assert type(rate) is float
        assert OSTRAVIN[fund_type]["Sell"] == 0.005
    # the fee-free types hold the integer zero, not 0.0 and not False
    for fund_type in FEE_FREE:
        for rate in OSTRAVIN[fund_type].values():
            assert type(rate) is int and rate == 0


def test_rate_dicts_are_distinct():
    assert len({id(rates) for rates in OSTRAVIN.values()}) == len(OSTRAVIN) == 8
    # Stock and Hybrid hold equal rates in dicts of their own
    assert OSTRAVIN["Stock"] == OSTRAVIN["Hybrid"]
    assert OSTRAVIN["Stock"] is not OSTRAVIN["Hybrid"]


@pytest.mark.parametrize("fund_type", ["stock", "qdii", "QDII ", "Money", ""])
def test_unknown_fund_type_raises_key_error(fund_type):
    with pytest.raises(KeyError):
        OSTRAVIN[fund_type]


@pytest.mark.parametrize("rate_key", ["buy", "SELL", "Fee"])
def test_unknown_rate_key_raises_key_error(rate_key):
    with pytest.raises(KeyError):
        OSTRAVIN["Bond"][rate_key]
