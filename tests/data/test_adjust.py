"""Price adjustment: every adjusted window equals, bit for bit, the plain numpy
arithmetic over the same arrays; unadjusted windows are the very objects."""

import datetime

import numpy as np
import pytest

import talvery.data.adjust as adjust
from reference import adjust as reference

def assert_bits_equal(got, want):
    assert type(got) is type(want)
    assert got.dtype == want.dtype
    assert got.shape == want.shape
    for name in want.dtype.names or (None,):  # padding between fields holds no value
        a, b = (got, want) if name is None else (got[name], want[name])
        assert a.tobytes() == b.tobytes(), name


# -- fixtures -------------------------------------------------------------------------

def dt(d):
    return np.uint64(d * 1000000)


def make_bars(days, dtype=None, seed=7):
    rng = np.random.default_rng(seed)
    n = len(days)
    dtype = dtype or [("datetime", "u8"), ("open", "f8"), ("close", "f8"), ("high", "f8"), ("low", "f8"),
                      ("limit_up", "f8"), ("limit_down", "f8"), ("volume", "f8"), ("total_turnover", "f8")]
    bars = np.empty(n, dtype=dtype)
    for name in bars.dtype.names:
        if name == "datetime":
            bars[name] = np.asarray(days, dtype=np.uint64) * 1000000
        else:
            bars[name] = rng.random(n) * 37.0 + 0.01
    return bars


def make_factors(rows, dtype=(("start_date", "u8"), ("ex_cum_factor", "f8"))):
    out = np.empty(len(rows), dtype=list(dtype))
    out["start_date"] = [d * 1000000 for d, _ in rows]
    out["ex_cum_factor"] = [f for _, f in rows]
    return out


DAYS = [20160104 + i for i in range(20)]  # plain ascending integers serve as days
FACTORS = make_factors([(20160101, 1.0), (20160110, 1.173), (20160117, 1.4499), (20160117, 1.7)])
MORNING = datetime.datetime(2016, 1, 12, 9, 30)

# -- agreement with numpy -----------------------------------------------------------------


@pytest.mark.parametrize("adjust_type, orig", [
    ("post", None),
    ("pre", MORNING),                          # origin inside the window
    ("pre", datetime.date(2015, 6, 1)),        # before the first factor row: base 1
    ("pre", datetime.date(2016, 1, 17)),       # on the duplicated start date: the later row counts
    ("pre", datetime.date(2030, 1, 1)),        # after the last row
    ("something", None),                       # any other text adjusts backward
])
@pytest.mark.parametrize("fields", [None, "close", "volume", "datetime", "total_turnover", ["close"],
                                    ["volume", "datetime", "open"]])
def test_matches_numpy_bit_for_bit(adjust_type, orig, fields):
    bars = make_bars(DAYS)
    before = bars.copy()
    factors_before = FACTORS.copy()
    got = adjust.adjust_bars(bars, FACTORS, list(fields) if isinstance(fields, list) else fields,
                             adjust_type, orig)
    want = reference.adjust_bars(bars, FACTORS, fields, adjust_type, orig)
    assert_bits_equal(got, want)
    # the inputs are never changed
    assert bars.tobytes() == before.tobytes() and FACTORS.tobytes() == factors_before.tobytes()


@pytest.mark.parametrize("field_types, factor_type", [
    ({"close": "f4", "volume": "f4"}, "f8"),   # stored back as float32 after a float64 product
    ({"close": "f4", "volume": "f8"}, "f4"),   # float32 ratios
    ({"close": "f8", "volume": "f4"}, "f4"),
    ({"close": ">f8", "volume": ">f4"}, "f8"),  # swapped byte order goes through numpy itself
    ({"close": "f2", "volume": "f8"}, "f8"),   # half floats too
    ({"close": "f8", "volume": "f4"}, "f2"),   # half-float factors: ratios in half floats, as numpy makes them
    ({"close": "f4", "volume": "f2"}, ">f2"),
])
@pytest.mark.parametrize("fields", [None, "close", "volume"])
def test_result_types_follow_numpy_promotion(field_types, factor_type, fields):
    dtype = [("datetime", "u8")] + [(k, v) for k, v in field_types.items()]
    bars = make_bars(DAYS, dtype=dtype)
    factors = make_factors([(20160101, 1.0), (20160110, 1.173), (20160117, 1.4499)],
                           dtype=(("start_date", "u8"), ("ex_cum_factor", factor_type)))
    for adjust_type, orig in (("post", None), ("pre", MORNING)):
        assert_bits_equal(adjust.adjust_bars(bars, factors, fields, adjust_type, orig),
                          reference.adjust_bars(bars, factors, fields, adjust_type, orig))


@pytest.mark.parametrize("field_type", ["u4", "i8", "u8", "i2", "u1", "?"])
@pytest.mark.parametrize("factor_type", ["f4", "f8"])
def test_single_integer_field_promotes_like_numpy(field_type, factor_type):
    bars = make_bars(DAYS, dtype=[("datetime", "u8"), ("close", field_type), ("volume", field_type)])
    bars["close"] = np.arange(len(DAYS)) * 3 + 1
    factors = make_factors([(20160101, 1.0), (20160110, 1.173)],
                           dtype=(("start_date", "u8"), ("ex_cum_factor", factor_type)))
    for field in ("close", "volume"):
        assert_bits_equal(adjust.adjust_bars(bars, factors, field, "post", None),
                          reference.adjust_bars(bars, factors, field, "post", None))


def test_strided_and_packed_windows():
    # a window taken every other row, of a packed (unaligned) record type
    dtype = np.dtype({"names": ["datetime", "close", "volume"], "formats": ["u8", "f8", "f8"],
                      "offsets": [0, 9, 17], "itemsize": 27})
    bars = make_bars(list(range(20160101, 20160131)), dtype=dtype)[::2]
    for fields in (None, "close", "volume", ["volume", "close"]):
        assert_bits_equal(adjust.adjust_bars(bars, FACTORS, fields, "post", None),
                          reference.adjust_bars(bars, FACTORS, fields, "post", None))


@pytest.mark.parametrize("order", ["reversed", "shuffled"])
def test_bars_out_of_date_order_still_agree(order):
    bars = make_bars(list(range(20160101, 20160131)))
    bars = bars[::-1] if order == "reversed" else bars[np.random.default_rng(3).permutation(len(bars))]
    for fields in (None, "close", "volume"):
        assert_bits_equal(adjust.adjust_bars(bars, FACTORS, fields, "post", None),
                          reference.adjust_bars(bars, FACTORS, fields, "post", None))


def test_signed_start_dates_and_float32_factors_agree():
    factors = make_factors([(20160101, 1.0), (20160110, 1.173)],
                           dtype=(("start_date", "i8"), ("ex_cum_factor", "f4")))
    bars = make_bars(DAYS)
    for fields in (None, "close", "volume"):
        assert_bits_equal(adjust.adjust_bars(bars, factors, fields, "pre", MORNING),
                          reference.adjust_bars(bars, factors, fields, "pre", MORNING))


# -- what comes back unadjusted ------------------------------------------------------------

@pytest.mark.parametrize("ex_factors", [
    None,
    FACTORS[:0],                                      # an empty factor block
    make_factors([(20170101, 2.0)]),                  # every bar before the first row, "post"
])
def test_unadjusted_results_are_the_objects_themselves(ex_factors):
    bars = make_bars(DAYS)
    assert adjust.adjust_bars(bars, ex_factors, None, "post", None) is bars
    col = adjust.adjust_bars(bars, ex_factors, "close", "post", None)
    assert col.base is bars and np.array_equal(col, bars["close"])
    sub = adjust.adjust_bars(bars, ex_factors, ["close", "volume"], "post", None)
    assert sub.dtype.names == ("close", "volume") and np.shares_memory(sub, bars)


def test_empty_factor_block_does_not_need_an_origin():
    bars = make_bars(DAYS)
    assert adjust.adjust_bars(bars, FACTORS[:0], None, "pre", None) is bars


def test_empty_window_is_returned_as_is():
    bars = make_bars(DAYS)[:0]
    assert adjust.adjust_bars(bars, FACTORS, None, "pre", None) is bars
    assert adjust.adjust_bars(bars, FACTORS, "close", "pre", None).size == 0


def test_ends_at_the_base_shortcut_even_with_a_change_inside():
    factors = make_factors([(20160101, 1.0), (20160108, 2.0), (20160112, 1.0)])
    bars = make_bars(DAYS)
    assert adjust.adjust_bars(bars, factors, None, "post", None) is bars


def test_pre_window_after_last_start_date_is_unadjusted():
    bars = make_bars([20160120 + i for i in range(5)])
    assert adjust.adjust_bars(bars, FACTORS, None, "pre", datetime.date(2016, 3, 1)) is bars


def test_adjusted_values_by_hand():
    factors = make_factors([(20160105, 2.0)])
    bars = np.array([(20160104000000, 10.0, 100.0), (20160105000000, 10.0, 100.0)],
                    dtype=[("datetime", "u8"), ("close", "f8"), ("volume", "f8")])
    post = adjust.adjust_bars(bars, factors, None, "post", None)
    assert post["close"].tolist() == [10.0, 20.0] and post["volume"].tolist() == [100.0, 50.0]
    assert post["datetime"].tolist() == bars["datetime"].tolist()
    pre = adjust.adjust_bars(bars, factors, "close", "pre", datetime.date(2016, 1, 5))
    assert pre.tolist() == [5.0, 10.0]
    assert post.flags.writeable  # an adjusted window belongs to the caller


def test_read_only_windows_are_adjusted_into_new_arrays():
    bars = make_bars(DAYS)
    bars.flags.writeable = False
    out = adjust.adjust_bars(bars, FACTORS, None, "post", None)
    assert out.flags.writeable and out is not bars


# -- errors ------------------------------------------------------------------------------

def test_pre_without_origin_fails_before_reading_the_bars():
    with pytest.raises(AttributeError):
        adjust.adjust_bars(make_bars(DAYS), FACTORS, None, "pre", None)


@pytest.mark.parametrize("ex_factors", [None, FACTORS])
@pytest.mark.parametrize("fields", ["nope", ["close", "nope"]])
def test_missing_field_is_numpys_error(ex_factors, fields):
    bars = make_bars(DAYS)
    with pytest.raises((KeyError, ValueError)) as want:
        reference.adjust_bars(bars, ex_factors, fields, "post", None)
    with pytest.raises(want.type):
        adjust.adjust_bars(bars, ex_factors, fields, "post", None)


def test_empty_field_list_fails_like_numpy():
    # bars[[]] selects no rows, which cannot take the window's ratios
    with pytest.raises(ValueError):
        adjust.adjust_bars(make_bars(DAYS), FACTORS, [], "post", None)


@pytest.mark.parametrize("bad, error", [
    (np.zeros(2, dtype=[("start_date", "f8"), ("ex_cum_factor", "f8")]), TypeError),
    (np.zeros(2, dtype=[("start_date", "u8"), ("ex_cum_factor", "i8")]), TypeError),
    (np.zeros(2, dtype=[("start_date", "u8")]), ValueError),
    ({"start_date": np.zeros(3, "u8"), "ex_cum_factor": np.ones(2)}, ValueError),
])
def test_malformed_factor_rows_raise(bad, error):
    with pytest.raises(error):
        adjust.adjust_bars(make_bars(DAYS), bad, None, "post", None)


def test_integer_record_fields_fail_like_numpy():
    bars = make_bars(DAYS, dtype=[("datetime", "u8"), ("close", "f8"), ("volume", "u8")])
    with pytest.raises(TypeError):
        adjust.adjust_bars(bars, FACTORS, None, "post", None)


def test_bars_that_are_not_a_record_array():
    with pytest.raises(TypeError):
        adjust.adjust_bars([1, 2, 3], FACTORS, None, "post", None)


def test_arguments_by_name_and_count():
    bars = make_bars(DAYS)
    out = adjust.adjust_bars(bars=bars, ex_factors=None, fields=None, adjust_type="post", adjust_orig=None)
    assert out is bars
    with pytest.raises(TypeError):
        adjust.adjust_bars(bars, None, None, "post")


# -- module contents ---------------------------------------------------------------------

def test_field_sets_and_factor_lookup():
    assert adjust.PRICE_FIELDS == reference.PRICE_FIELDS
    assert adjust.FIELDS_REQUIRE_ADJUSTMENT == reference.PRICE_FIELDS | {"volume"}
    dates, factors = FACTORS["start_date"], FACTORS["ex_cum_factor"]
    assert adjust._factor_for_date(dates, factors, dt(20151231)) == 1
    assert adjust._factor_for_date(dates, factors, dt(20160110)) == 1.173
    assert adjust._factor_for_date(dates, factors, dt(20160117)) == 1.7
    assert adjust._factor_for_date(dates, factors, dt(20990101)) == 1.7
    for no_dates in (dates[:0], [], np.zeros(0)):  # dates[0] of any empty sequence, as Python indexes it
        with pytest.raises(IndexError):
            adjust._factor_for_date(no_dates, factors[:0], dt(20160101))


def test_long_double_factors_scale_as_numpy_does():
    factors = make_factors([(20160101, 1.0), (20160110, 1.173), (20160117, 1.4499)],
                           dtype=(("start_date", "u8"), ("ex_cum_factor", np.longdouble)))
    bars = make_bars(DAYS)
    for fields in (None, "close", "volume", ["close", "volume"]):
        got, want = (f(bars, factors, fields, "pre", MORNING) for f in (adjust.adjust_bars, reference.adjust_bars))
        assert got.dtype == want.dtype  # the padding of long doubles holds no value: compare values
        for name in want.dtype.names or (None,):
            a, b = (got, want) if name is None else (got[name], want[name])
            assert np.array_equal(a, b)
