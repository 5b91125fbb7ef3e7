"""Fixtures of the strategy API tests.

- ``lorvane`` / ``ferrask``: the two API modules.
- ``proxy``: the recording data proxy holding a few instruments (two stocks,
  an ETF, an index and a future), by id and by symbol.
- ``api``: the environment over that proxy, inside the ON_BAR phase for the
  duration of the test (``api.phase(...)`` enters another one).
- ``tag(exc)``: the error tag an exception carries (NOTSET when none).
"""

import pytest

INSTRUMENTS = [
    ("000001.XSHE", "PAYH", "CS"),
    ("000024.XSHE", "ZSDC", "CS"),
    ("510050.XSHG", "50ETF", "ETF"),
    ("000300.XSHG", "HS300", "INDX"),
    ("IF1701", "IF1701", "Future"),
]


@pytest.fixture
def lorvane():
    import talvery.api.lorvane as mod
    return mod


@pytest.fixture
def ferrask():
    import talvery.api.ferrask as mod
    return mod


@pytest.fixture
def proxy(data_proxy, make_instrument):
    for oid, symbol, type_ in INSTRUMENTS:
        data_proxy.add_instrument(make_instrument(oid, symbol=symbol, type=type_, real=True))
    return data_proxy


class Api(object):
    def __init__(self, env, proxy, phase):
        self.env = env
        self.proxy = proxy
        self.phase = phase

    def ins(self, order_book_id):
        return self.proxy._by_id[order_book_id]


@pytest.fixture
def api(lorvane, env, proxy, phase):
    with phase("ON_BAR"):
        yield Api(env, proxy, phase)


def _tag(exc):
    from talvery.utils.exception import get_exc_from_type
    return get_exc_from_type(exc)


@pytest.fixture
def tag():
    return _tag


@pytest.fixture
def EXC_TYPE():
    from talvery.const import EXC_TYPE
    return EXC_TYPE
