"""Bar converters: how the stored columns of the day-bar tables become bar fields.

A day-bar table of the bundle (``stocks.bcolz``, ``indexes.bcolz``,
``futures.bcolz``, ``funds.bcolz``, ``public_funds.bcolz``) stores prices as
scaled integers. The day-bar store reads a table through the converter of its
instrument class and relies on exactly two operations of it:

``field_type(field, dtype)``
    ``field`` is a column name, ``dtype`` the numpy dtype of the stored column.
    Returns the numpy dtype of that field in the bar array: ``float64`` for
    every field the converter knows (prices, volumes, turnover, open
    interest, rates), the stored ``dtype`` itself for any other column.

``convert(field, raw)``
    ``field`` is a column name, ``raw`` a numpy array of stored values (a row
    slice of that column; it may be empty). Returns a new one-dimensional
    array of ``len(raw)`` values in natural units: for a known field a
    ``float64`` array, ``raw / scale`` for an integer column and the values
    unscaled for a floating-point column; for any other column ``raw``
    itself, unchanged. The whole column is converted in one vectorised step.

Neither operation keeps state, so one converter object serves every table
of its kind. ``date`` is never converted: the store turns it into the bar
time itself.

Stored scales (value stored = natural value x scale, as an integer):

==================  =======  ===============  ================================
field               scale    stored as        natural unit
==================  =======  ===============  ================================
open, close, high,  10000    uint32 (stocks,  yuan (index points for indexes),
low, limit_up,               indexes, funds,  4 decimal places
limit_down                   public funds);
                             int64 (futures)
settlement,         10000    int64            yuan (futures)
prev_settlement
unit_net_value,     10000    uint32           yuan per fund share
acc_net_value,
adjusted_net_value
discount_rate       1000000  int32            fraction (0.0523 is 5.23 %)
volume              1        uint64           shares, contracts or fund units
total_turnover      1        uint64           yuan, whole
open_interest       1        uint64           contracts
==================  =======  ===============  ================================

Dividing by an integer power of ten gives the double nearest the decimal
value, so a stored 123456 reads back exactly as the float 12.3456.

A column of a known field that is stored as floating point is taken as
already in natural units and only cast to ``float64``: tables written with
plain float prices read the same way. A known field stored as anything but
a number (text, booleans, objects) raises ``TypeError``.

``BarConverter.scale(field)`` tells the scale of a field (``None`` for a
column the converter passes through); bundle writers use it to encode.
"""

import numpy as np

__all__ = [
    "BarConverter",
    "StockBarConverter",
    "IndexBarConverter",
    "FutureDayBarConverter",
    "FundDayBarConverter",
    "PublicFundDayBarConverter",
]

_FLOAT64 = np.dtype(np.float64)

PRICE_SCALE = 10000
RATE_SCALE = 1000000


class BarConverter(object):
    """Converts the stored columns of one kind of day-bar table.

    ``scales`` maps each known field name to its integer scale (1 for a
    field stored in natural units, such as volume).
    """

    __slots__ = ("_name", "_scales")

    def __init__(self, name, scales):
        for field, scale in scales.items():
            if not isinstance(scale, int) or isinstance(scale, bool) or scale < 1:
                raise ValueError("scale of {!r} must be a positive int, got {!r}".format(field, scale))
        self._name = name
        self._scales = dict(scales)

    @property
    def name(self):
        return self._name

    @property
    def fields(self):
        """Names of the fields this converter knows, in definition order."""
        return tuple(self._scales)

    def scale(self, field):
        """Stored scale of ``field``, or None for a column passed through."""
        return self._scales.get(field)

    def field_type(self, field, dtype):
        if field in self._scales:
            return _FLOAT64
        return np.dtype(dtype)

    def convert(self, field, raw):
        scale = self._scales.get(field)
        if scale is None:
            return raw
        raw = np.asarray(raw)
        kind = raw.dtype.kind
        if kind in "iu":
            if scale == 1:
                return raw.astype(_FLOAT64)
            return np.true_divide(raw, scale, dtype=_FLOAT64)
        if kind == "f":
            return raw.astype(_FLOAT64)
        raise TypeError("column {!r} of {} bars is stored as {}, not as a number".format(
            field, self._name, raw.dtype))

    def __repr__(self):
        return "{}({!r})".format(type(self).__name__, self._name)


_PRICES = {f: PRICE_SCALE for f in ("open", "close", "high", "low", "limit_up", "limit_down")}
_TRADING = {"volume": 1, "total_turnover": 1}
_NAV = {f: PRICE_SCALE for f in ("unit_net_value", "acc_net_value", "adjusted_net_value")}

StockBarConverter = BarConverter("stock", dict(_PRICES, **_TRADING))

IndexBarConverter = BarConverter("index", dict(_PRICES, **_TRADING))

FutureDayBarConverter = BarConverter("future", dict(
    _PRICES, settlement=PRICE_SCALE, prev_settlement=PRICE_SCALE, open_interest=1, **_TRADING))

FundDayBarConverter = BarConverter("fund", dict(
    _PRICES, discount_rate=RATE_SCALE, **dict(_NAV, **_TRADING)))

PublicFundDayBarConverter = BarConverter("public fund", dict(
    _PRICES, discount_rate=RATE_SCALE, **dict(_NAV, **_TRADING)))
