import pickle

import click
import pandas as pd
import pytest
from click.testing import CliRunner

from talvery.utils.brennog import Date


def test_class_shape():
    assert issubclass(Date, click.ParamType)
    assert Date.__module__ == "talvery.utils.brennog" and Date.__qualname__ == "Date"
    prop = vars(Date)["name"]
    assert isinstance(prop, property) and prop.__doc__ is None


def test_defaults_and_name():
    d = Date()
    assert d.name == "DATE" and d.tz is None
    tz = object()
    assert Date(tz).tz is tz and Date(tz=tz).tz is tz
    with pytest.raises(AttributeError):
        d.name = "OTHER"


def test_subclass_name_follows_its_class():
    class TradingDay(Date):
        pass

    assert TradingDay().name == "TRADINGDAY"


@pytest.mark.parametrize("tz", [None, "Asia/Shanghai"])
def test_convert_ignores_tz_param_and_ctx(tz):
    value = Date(tz=tz).convert("2017-01-05", None, None)
    assert isinstance(value, pd.Timestamp)
    assert value == pd.Timestamp(2017, 1, 5) and value.tzinfo is None


def test_convert_errors_pass_through():
    with pytest.raises(ValueError):
        Date().convert("not a date", None, None)


def test_used_by_click_and_pickles():
    @click.command()
    @click.option("--start-date", type=Date())
    def cmd(start_date):
        click.echo(repr(start_date))

    result = CliRunner().invoke(cmd, ["--start-date", "2020-03-04"])
    assert result.exit_code == 0, result.output
    assert "Timestamp('2020-03-04 00:00:00')" in result.output

    restored = pickle.loads(pickle.dumps(Date(tz="UTC")))
    assert type(restored) is Date and restored.tz == "UTC"


def test_signatures_read_as_python_methods():
    import inspect
    assert str(inspect.signature(Date)) == "(tz=None)"
    assert str(inspect.signature(Date.convert)) == "(self, value, param, ctx)"
    assert Date(tz="Asia/Shanghai").tz == "Asia/Shanghai"
    with pytest.raises(TypeError, match="unexpected keyword argument 'zone'"):
        Date(zone=1)
