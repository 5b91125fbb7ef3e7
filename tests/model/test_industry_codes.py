import copy
import inspect
import pickle

import pytest

from talvery.model.instrument import IndustryCode, IndustryCodeItem, SectorCode, SectorCodeItem


def public(cls):
    return [(k, v) for k, v in vars(cls).items() if not k.startswith("_")]


def test_sector_table():
    items = public(SectorCode)
    assert [k for k, _ in items] == [
        "Energy", "Materials", "ConsumerDiscretionary", "ConsumerStaples", "HealthCare",
        "Financials", "InformationTechnology", "TelecommunicationServices", "Utilities", "Industrials"]
    for attr, item in items:
        assert type(item) is SectorCodeItem
        assert item.name == attr
    e = SectorCode.Energy
    assert (e.name, e.en, e.cn) == ("Energy", "energy", "能源")
    assert SectorCode.ConsumerDiscretionary.en == "consumer discretionary"


def test_industry_table():
    items = public(IndustryCode)
    assert len(items) == 90
    assert [int(k[1:]) for k, _ in items] == list(range(1, 91))
    sections = "A" * 5 + "B" * 7 + "C" * 31 + "DDD" + "EEEE" + "FF" + "G" * 8 + "HH" + "III" + "JJJJ" + \
        "K" + "LL" + "MMM" + "NNN" + "OOO" + "P" + "QQ" + "RRRRR" + "S"
    assert "".join(k[0] for k, _ in items) == sections
    for attr, item in items:
        assert type(item) is IndustryCodeItem
        assert item.code == attr
    assert IndustryCode.C39.name == "计算机、通信和其他电子设备制造业"
    assert IndustryCode.A05.name == "农、林、牧、渔服务业"
    assert IndustryCode.C31.name == "黑色金属冶炼及压延加工业"
    assert IndustryCode.J66.name == "货币金融服务"


def test_printed_forms():
    assert repr(SectorCode.Energy) == "Energy: energy, 能源"
    assert repr(SectorCode.HealthCare) == "HealthCare: health care, 医疗保健"
    assert repr(IndustryCode.A01) == "A01:农业"
    assert repr(IndustryCode.S90) == "S90:综合"
    assert str(IndustryCode.S90) == "S90:综合"


def test_items_private_fields_and_constructors():
    s = SectorCodeItem(cn="中", en="mid", name="Mid")
    assert vars(s) == {"_SectorCodeItem__cn": "中", "_SectorCodeItem__en": "mid", "_SectorCodeItem__name": "Mid"}
    assert list(vars(s)) == ["_SectorCodeItem__cn", "_SectorCodeItem__en", "_SectorCodeItem__name"]
    i = IndustryCodeItem("Z99", name="其他")
    assert list(vars(i).items()) == [("_IndustryCodeItem__code", "Z99"), ("_IndustryCodeItem__name", "其他")]
    with pytest.raises(TypeError):
        SectorCodeItem("a", "b")
    with pytest.raises(TypeError):
        IndustryCodeItem("a", "b", colour="c")


def test_constructor_signatures_and_argument_errors():
    assert str(inspect.signature(SectorCodeItem)) == "(cn, en, name)"
    assert str(inspect.signature(IndustryCodeItem)) == "(code, name)"
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'name'"):
        SectorCodeItem("a", "b")
    with pytest.raises(TypeError, match="unexpected keyword argument 'colour'"):
        IndustryCodeItem("a", "b", colour="c")


def test_identity_and_read_only():
    assert SectorCode.Energy is SectorCode.Energy
    twin = SectorCodeItem("能源", "energy", "Energy")
    assert twin != SectorCode.Energy
    with pytest.raises(AttributeError):
        SectorCode.Energy.name = "x"
    with pytest.raises(AttributeError):
        IndustryCode.A01.code = "x"
    with pytest.raises(AttributeError):
        IndustryCode.T91
    with pytest.raises(AttributeError):
        SectorCode.RealEstate


@pytest.mark.parametrize("proto", range(pickle.HIGHEST_PROTOCOL + 1))
def test_table_items_pickle_by_reference(proto):
    for item in (SectorCode.Energy, SectorCode.Industrials, IndustryCode.A01, IndustryCode.S90):
        assert pickle.loads(pickle.dumps(item, proto)) is item
    held = {"sector": SectorCode.Financials, "industry": [IndustryCode.J66]}
    back = pickle.loads(pickle.dumps(held, proto))
    assert back["sector"] is SectorCode.Financials and back["industry"][0] is IndustryCode.J66


def test_copies_keep_identity_and_free_items_pickle_by_value():
    assert copy.copy(SectorCode.Energy) is SectorCode.Energy
    assert copy.deepcopy(IndustryCode.C39) is IndustryCode.C39
    own = IndustryCodeItem("Z99", "其他")
    back = pickle.loads(pickle.dumps(own))
    assert back is not own and vars(back) == vars(own) and repr(back) == "Z99:其他"
    # an item that merely shares a table name is not the table's item
    fake = SectorCodeItem("能源", "energy", "Energy")
    back = pickle.loads(pickle.dumps(fake))
    assert back is not SectorCode.Energy and repr(back) == repr(SectorCode.Energy)
