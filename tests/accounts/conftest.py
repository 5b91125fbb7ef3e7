"""The market the account tests run in: an environment that knows three
stocks and their last prices, one of them de-listed on 2016-01-05."""

import pytest

from accounts_market import DE_LISTED, LISTED, PRICES, SECOND


@pytest.fixture
def market(make_env, make_instrument):
    instruments = {
        LISTED: make_instrument(LISTED, real=True),
        SECOND: make_instrument(SECOND, real=True),
        DE_LISTED: make_instrument(DE_LISTED, real=True, de_listed_date="2016-01-05"),
    }
    return make_env(instruments=instruments, last_prices=PRICES)


@pytest.fixture
def account_cls(market):
    from account_hosts import StockAccount
    return StockAccount


@pytest.fixture
def position_cls(market):
    from account_hosts import StockPosition
    return StockPosition


@pytest.fixture
def trade_ids():
    """Trade, with its id iterator put back as it was found after the test."""
    from talvery.model.trade import Trade
    missing = object()
    saved = vars(Trade).get("_trade_id_gen", missing)
    yield Trade
    if saved is not missing:
        Trade._trade_id_gen = saved
    elif "_trade_id_gen" in vars(Trade):
        del Trade._trade_id_gen
