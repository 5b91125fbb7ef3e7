import inspect

import pytest

from talvery.utils import id_gen, instrument_type_str2enum, to_industry_code, to_sector_name, unwrapper


def test_id_gen_never_repeats_across_iterators():
    a, b = id_gen(), id_gen()
    drawn = [next(a), next(b), next(a), next(id_gen()), next(b)]
    assert len(set(drawn)) == len(drawn)
    assert drawn == sorted(drawn)
    high = next(id_gen(start=drawn[-1] + 1000))
    assert high >= drawn[-1] + 1000
    assert next(a) > high


def test_unwrapper_reaches_the_body(host_decorator):
    def body(order_book_id, start_date, *args, **kwargs):
        pass

    wrapped = host_decorator(host_decorator(host_decorator(body)))
    assert unwrapper(wrapped) is body
    assert unwrapper(body) is body
    inspect.getcallargs(unwrapper(wrapped), "a", "b", 1, x=2)
    with pytest.raises(TypeError):
        inspect.getcallargs(unwrapper(wrapped), "a")


def test_unwrapper_refuses_a_loop(host_decorator, wrapper_loop):
    f, g = wrapper_loop
    with pytest.raises(ValueError, match="wrapper loop when unwrapping.*f"):
        unwrapper(f)
    h = host_decorator(f)
    h.__wrapped__ = h
    with pytest.raises(ValueError, match="wrapper loop"):
        unwrapper(h)


def test_unwrapper_refuses_an_endless_chain(endless_wrapped):
    with pytest.raises(ValueError, match="wrapper loop"):
        unwrapper(endless_wrapped)


@pytest.mark.parametrize("text, name", [
    ("CS", "CS"), ("Future", "FUTURE"), ("FenjiMu", "FENJI_MU"), ("FenjiA", "FENJI_A"),
    ("FenjiB", "FENJI_B"), ("PublicFund", "PUBLIC_FUND"), ("ETF", "ETF"), ("LOF", "LOF"), ("INDX", "INDX"),
])
def test_instrument_type_str2enum(text, name):
    import talvery.const as const
    assert instrument_type_str2enum(text) is const.INSTRUMENT_TYPE[name]


def test_instrument_type_str2enum_unknown():
    with pytest.raises(ValueError, match="Stock"):
        instrument_type_str2enum("Stock")


def test_code_items_give_their_own_value():
    class Sector(object):
        name = "Energy"

    class Industry(object):
        code = "C39"

    assert to_sector_name(Sector()) == "Energy"
    assert to_industry_code(Industry()) == "C39"


@pytest.mark.parametrize("text, name", [
    ("Energy", "Energy"), ("energy", "Energy"), ("能源", "Energy"), ("health care", "HealthCare"),
    ("unknown", "unknown"),
])
def test_to_sector_name(text, name):
    import talvery.model.instrument as ins
    assert to_sector_name(text) == name
    assert to_sector_name(ins.SectorCode.Energy) == "Energy"


@pytest.mark.parametrize("text, code", [
    ("C39", "C39"), ("c39", "C39"), ("计算机、通信和其他电子设备制造业", "C39"), ("农业", "A01"), ("T91", "T91"),
])
def test_to_industry_code(text, code):
    import talvery.model.instrument as ins
    assert to_industry_code(text) == code
    assert to_industry_code(ins.IndustryCode.S90) == "S90"
