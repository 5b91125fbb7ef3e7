"""The yield-curve tenor table and the rule that picks the tenor of a period."""

import datetime

import pandas as pd
import pytest

from talvery.data import corrandel

D0 = datetime.date(2016, 1, 1)

EXPECTED_TENORS = [
    (0, "0S"), (30, "1M"), (60, "2M"), (90, "3M"), (180, "6M"), (270, "9M"), (365, "1Y"),
    (730, "2Y"), (1095, "3Y"), (1460, "4Y"), (1825, "5Y"), (2190, "6Y"), (2555, "7Y"),
    (2920, "8Y"), (3285, "9Y"), (3650, "10Y"), (5475, "15Y"), (7300, "20Y"), (10950, "30Y"),
    (14600, "40Y"), (18250, "50Y"),
]


def test_tables_in_order():
    assert list(corrandel.YIELD_CURVE_TENORS.items()) == EXPECTED_TENORS
    assert corrandel.YIELD_CURVE_DURATION == [d for d, _ in EXPECTED_TENORS]
    assert type(corrandel.YIELD_CURVE_DURATION) is list


@pytest.mark.parametrize("days, name", [
    (0, "0S"), (29, "0S"), (30, "1M"), (59, "1M"), (60, "2M"), (89, "2M"), (90, "3M"),
    (179, "3M"), (180, "6M"), (269, "6M"), (270, "9M"), (364, "9M"), (365, "1Y"), (366, "1Y"),
    (3650, "10Y"), (5474, "10Y"), (5475, "15Y"), (18249, "40Y"), (18250, "50Y"), (40000, "50Y"),
    (-1, "0S"), (-100000, "0S"),
])
def test_largest_tenor_not_above_duration(days, name):
    assert corrandel.get_tenor_for(D0, D0 + datetime.timedelta(days=days)) == name


@pytest.mark.parametrize("start, end, name", [
    # February of a common year: 28 days
    (datetime.date(2017, 2, 1), datetime.date(2017, 3, 1), "0S"),
    # a leap year holds 366 days
    (datetime.date(2016, 1, 1), datetime.date(2017, 1, 1), "1Y"),
    # partial days round down: 29 days 23 hours is 29 days, minus one hour is minus one day
    (datetime.datetime(2016, 1, 1, 1), datetime.datetime(2016, 1, 31, 0), "0S"),
    (datetime.datetime(2016, 1, 1, 1), datetime.datetime(2016, 1, 1, 0), "0S"),
    (pd.Timestamp("2016-01-04"), pd.Timestamp("2016-04-03"), "3M"),
    (pd.Timestamp("2016-01-04"), pd.Timestamp("2016-04-02 23:59"), "2M"),
])
def test_date_kinds(start, end, name):
    assert corrandel.get_tenor_for(start, end) == name
    assert corrandel.get_tenor_for(end_date=end, start_date=start) == name


def test_every_name_ends_in_its_unit_letter():
    assert {n[-1] for n in corrandel.YIELD_CURVE_TENORS.values()} == {"S", "M", "Y"}
    # a stored yield-curve column is the name with its unit letter moved to the front
    assert corrandel.get_tenor_for(D0, D0 + datetime.timedelta(days=3700))[-1] == "Y"


@pytest.mark.parametrize("start, end, exc", [
    ("2016-01-01", "2016-02-01", TypeError),
    (1, 40, AttributeError),
    (None, D0, TypeError),
])
def test_errors_of_the_subtraction_propagate(start, end, exc):
    with pytest.raises(exc):
        corrandel.get_tenor_for(start, end)


def test_arguments_bind_like_a_python_function():
    with pytest.raises(TypeError):
        corrandel.get_tenor_for(D0)
    with pytest.raises(TypeError):
        corrandel.get_tenor_for(D0, D0, D0)
