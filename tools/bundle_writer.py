"""Writers for the files of a talvery data bundle, with real bcolz.

Every function takes plain Python / numpy data and writes one file of the
bundle directory in the layout the data source reads. The tests find it on
pytest's path (``pythonpath`` in pyproject.toml), the benchmarks through
``bench/_paths.py``, and import it to write tiny bundles::

    import bundle_writer as bw

    bw.write_bundle(
        tmp_path,
        instruments=[bw.stock_record("000001.XSHE", "平安银行"),
                     bw.index_record("000001.XSHG", "上证指数", listed_date="1991-07-15")],
        bars={"000001.XSHE": {"date": [20160104, 20160105], "close": [10.1, 10.2],
                              "volume": [5000, 0]},
              "000001.XSHG": {"date": [20160104, 20160105], "close": [3296.2579, 3287.71],
                              "volume": [2.1e10, 1.9e10]}},
        suspended_days={"000001.XSHE": [20160105]},
        chunklen=1)

or write single files with ``write_day_bars``, ``write_date_set``,
``write_dividends``, ``write_ex_cum_factors``, ``write_split_factors``,
``write_trading_dates``, ``write_yield_curve`` and ``write_instruments``.

A day-bar table may hold any columns after ``date`` (the same for all its
instruments); ``DAY_BAR_COLUMNS`` lists the standard ones the sample bundle
writes.

Conventions shared by all writers:

* A *per-instrument* argument is a mapping ``order_book_id -> rows``. Blocks
  are written in the mapping's iteration order and the table gets
  ``attrs['line_map'] = {order_book_id: [start, end]}`` (end exclusive). An id
  mapped to no rows gets an empty block ``[n, n]``.
* A *date* may be an int YYYYMMDD, an int YYYYMMDDHHMMSS (the time is
  dropped), a text "2016-01-04" or "20160104", or anything with ``year``,
  ``month`` and ``day`` (date, datetime, pandas Timestamp, numpy
  datetime64 scalar).
* ``chunklen`` (default: bcolz's own choice) is the bcolz chunk length of
  every column written; small values make reads cross chunk boundaries.
* An existing file or directory of the same name is replaced.
* Values are given in natural units (yuan, shares, fractions); the writers
  apply the stored scales themselves. The day-bar scales are those of the
  table's converter in ``talvery.data.converter``.

Stored layout (what the readers expect):

=============================  =======  ========================================
file                           kind     columns (stored dtype)
=============================  =======  ========================================
stocks/indexes/futures/funds/  ctable   ``date`` (uint32 YYYYMMDD) first, then the
public_funds.bcolz                      bar fields (``DAY_BAR_COLUMNS``), line_map
original_dividends.bcolz,      ctable   announcement_date, closure_date, ex_date,
public_fund_dividends.bcolz             payable_date (uint32 YYYYMMDD),
                                        cash_before_tax (int64, yuan x 10000),
                                        round_lot (uint32); line_map
ex_cum_factor.bcolz            ctable   start_date (uint64 YYYYMMDD000000),
                                        ex_cum_factor (float64); line_map
split_factor.bcolz             ctable   ex_date (uint64 YYYYMMDD000000),
                                        split_factor (float64); line_map
trading_dates.bcolz            carray   uint32 YYYYMMDD, ascending
yield_curve.bcolz              ctable   date (uint32), S0, M1, ... Y50 (float64)
st_stock_days, suspended_days, carray   uint32 YYYYMMDD; line_map
non_subscribable_days,
non_redeemable_days.bcolz
instruments.pk                 pickle   list of dicts of plain values
=============================  =======  ========================================
"""

import datetime
import numbers
import os
import pickle
import shutil
import sys

import bcolz
import numpy as np

try:
    from talvery.data import converter as _converter
except ImportError:  # running from a checkout without talvery installed
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "python"))
    from talvery.data import converter as _converter

__all__ = [
    "REQUIRED_FILES", "PUBLIC_FUND_FILES", "DAY_BAR_TABLES", "DAY_BAR_COLUMNS", "TABLE_OF_TYPE",
    "INSTRUMENT_TYPES", "TENORS", "STORED_TENORS", "SECTOR_CODES", "INDUSTRY_CODES", "FUND_TYPES",
    "to_date_int", "to_date_ints", "date_text",
    "write_day_bars", "write_date_set", "write_dividends", "write_ex_cum_factors",
    "write_split_factors", "write_trading_dates", "write_yield_curve", "flat_yield_curve",
    "write_instruments", "write_bundle",
    "stock_record", "index_record", "future_record", "fund_record", "public_fund_record",
]

REQUIRED_FILES = (
    "stocks.bcolz", "indexes.bcolz", "futures.bcolz", "funds.bcolz", "instruments.pk",
    "original_dividends.bcolz", "trading_dates.bcolz", "yield_curve.bcolz", "split_factor.bcolz",
    "ex_cum_factor.bcolz", "st_stock_days.bcolz", "suspended_days.bcolz",
)
PUBLIC_FUND_FILES = (
    "public_funds.bcolz", "public_fund_dividends.bcolz", "non_subscribable_days.bcolz",
    "non_redeemable_days.bcolz",
)

# table name -> (file name, converter)
DAY_BAR_TABLES = {
    "stocks": ("stocks.bcolz", _converter.StockBarConverter),
    "indexes": ("indexes.bcolz", _converter.IndexBarConverter),
    "futures": ("futures.bcolz", _converter.FutureDayBarConverter),
    "funds": ("funds.bcolz", _converter.FundDayBarConverter),
    "public_funds": ("public_funds.bcolz", _converter.PublicFundDayBarConverter),
}

_P32, _P64 = "uint32", "int64"
# table name -> the standard columns, in stored order, with their stored dtypes
DAY_BAR_COLUMNS = {
    "stocks": (("date", "uint32"), ("open", _P32), ("close", _P32), ("high", _P32), ("low", _P32),
               ("limit_up", _P32), ("limit_down", _P32), ("volume", "uint64"),
               ("total_turnover", "uint64")),
    "indexes": (("date", "uint32"), ("open", _P32), ("close", _P32), ("high", _P32), ("low", _P32),
                ("volume", "uint64"), ("total_turnover", "uint64")),
    "futures": (("date", "uint32"), ("open", _P64), ("close", _P64), ("high", _P64), ("low", _P64),
                ("limit_up", _P64), ("limit_down", _P64), ("settlement", _P64),
                ("prev_settlement", _P64), ("open_interest", "uint64"), ("volume", "uint64"),
                ("total_turnover", "uint64")),
    "funds": (("date", "uint32"), ("open", _P32), ("close", _P32), ("high", _P32), ("low", _P32),
              ("limit_up", _P32), ("limit_down", _P32), ("volume", "uint64"),
              ("total_turnover", "uint64"), ("acc_net_value", _P32), ("unit_net_value", _P32),
              ("discount_rate", "int32")),
    # a public fund trades at its unit net value, which ``close`` repeats
    "public_funds": (("date", "uint32"), ("close", _P32), ("unit_net_value", _P32),
                     ("acc_net_value", _P32)),
}
# further fields a caller may add, with their stored dtypes
_EXTRA_DTYPES = {"adjusted_net_value": _P32, "discount_rate": "int32", "settlement": _P64,
                 "prev_settlement": _P64, "open_interest": "uint64"}

TABLE_OF_TYPE = {"CS": "stocks", "INDX": "indexes", "Future": "futures", "ETF": "funds",
                 "LOF": "funds", "FenjiA": "funds", "FenjiB": "funds", "FenjiMu": "funds",
                 "PublicFund": "public_funds"}
INSTRUMENT_TYPES = tuple(TABLE_OF_TYPE)

TENORS = ("0S", "1M", "2M", "3M", "6M", "9M", "1Y", "2Y", "3Y", "4Y", "5Y", "6Y", "7Y", "8Y", "9Y",
          "10Y", "15Y", "20Y", "30Y", "40Y", "50Y")
STORED_TENORS = tuple(t[-1] + t[:-1] for t in TENORS)

SECTOR_CODES = {
    "Energy": "能源", "Materials": "原材料", "ConsumerDiscretionary": "非必需消费品",
    "ConsumerStaples": "必需消费品", "HealthCare": "医疗保健", "Financials": "金融",
    "InformationTechnology": "信息技术", "TelecommunicationServices": "电信服务",
    "Utilities": "公共服务", "Industrials": "工业",
}
_INDUSTRY_RANGES = (("A", 1, 5), ("B", 6, 12), ("C", 13, 43), ("D", 44, 46), ("E", 47, 50),
                    ("F", 51, 52), ("G", 53, 60), ("H", 61, 62), ("I", 63, 65), ("J", 66, 69),
                    ("K", 70, 70), ("L", 71, 72), ("M", 73, 75), ("N", 76, 78), ("O", 79, 81),
                    ("P", 82, 82), ("Q", 83, 84), ("R", 85, 89), ("S", 90, 90))
INDUSTRY_CODES = tuple("%s%02d" % (letter, n) for letter, lo, hi in _INDUSTRY_RANGES
                       for n in range(lo, hi + 1))
_INDUSTRY_NAMES = {
    "C26": "化学原料及化学制品制造业", "C31": "黑色金属冶炼及压延加工业", "C27": "医药制造业", "C36": "汽车制造业",
    "C39": "计算机、通信和其他电子设备制造业", "D44": "电力、热力生产和供应业",
    "I63": "电信、广播电视和卫星传输服务", "I64": "互联网和相关服务", "I65": "软件和信息技术服务业",
    "J66": "货币金融服务", "J67": "资本市场服务", "J68": "保险业", "K70": "房地产业",
    "C15": "酒、饮料和精制茶制造业", "B06": "煤炭开采和洗选业",
}
FUND_TYPES = ("Hybrid", "Stock", "Bond", "StockIndex", "BondIndex", "QDII", "Other", "Related")

_EXCHANGES = {"XSHG": "XSHG", "XSHE": "XSHE"}


# -- dates -------------------------------------------------------------------

def to_date_int(value):
    """One date (any form of the module docstring) as the int YYYYMMDD."""
    if isinstance(value, (bool, np.bool_)):
        raise TypeError("a date cannot be a bool: {!r}".format(value))
    if isinstance(value, numbers.Integral):
        v = int(value)
        return v // 1000000 if v > 100000000 else v
    if isinstance(value, np.datetime64):
        value = value.astype("datetime64[D]").item()
    if isinstance(value, str):
        text = value.strip()
        digits = text.replace("-", "")
        if len(digits) != 8 or not digits.isdigit() or (text != digits and len(text) != 10):
            raise ValueError("not a date text: {!r}".format(value))
        value = datetime.date(int(digits[:4]), int(digits[4:6]), int(digits[6:]))
    try:
        return value.year * 10000 + value.month * 100 + value.day
    except AttributeError:
        raise TypeError("not a date: {!r}".format(value))


def to_date_ints(values):
    """A sequence of dates as a uint32 array of YYYYMMDD."""
    arr = np.asarray(values) if not isinstance(values, np.ndarray) else values
    if arr.dtype.kind in "iu":
        arr = arr.astype(np.int64)
        arr = np.where(arr > 100000000, arr // 1000000, arr)
        if arr.size and (arr.min() < 0 or arr.max() > 99991231):
            raise ValueError("date integers out of range")
        return arr.astype(np.uint32)
    if arr.dtype.kind == "M":
        days = arr.astype("datetime64[D]")
        return np.array([to_date_int(d) for d in days.tolist()], dtype=np.uint32)
    return np.array([to_date_int(v) for v in list(values)], dtype=np.uint32)


def weekdays(n, start):
    """The first ``n`` weekdays from the date ``start`` on, as YYYYMMDD ints: a calendar without holidays."""
    out, d = [], start
    while len(out) < n:
        if d.weekday() < 5:
            out.append(d.year * 10000 + d.month * 100 + d.day)
        d += datetime.timedelta(days=1)
    return out


def date_text(value):
    """A date as the record text "YYYY-MM-DD"; None and "0000-00-00" give "0000-00-00"."""
    if value is None or value == "0000-00-00":
        return "0000-00-00"
    d = to_date_int(value)
    return "%04d-%02d-%02d" % (d // 10000, d // 100 % 100, d % 100)


# -- bcolz helpers -----------------------------------------------------------

def _clear(path):
    if os.path.isdir(path) and not os.path.islink(path):
        shutil.rmtree(path)
    elif os.path.lexists(path):
        os.remove(path)


def _kw(chunklen):
    if chunklen is None:
        return {}
    if not isinstance(chunklen, numbers.Integral) or chunklen < 1:
        raise ValueError("chunklen must be a positive int, got {!r}".format(chunklen))
    return {"chunklen": int(chunklen)}


def _write_ctable(path, names, arrays, line_map, chunklen):
    path = os.fspath(path)
    _clear(path)
    n = len(arrays[0]) if arrays else 0
    table = bcolz.ctable(columns=list(arrays), names=list(names), rootdir=path, mode="w",
                         expectedlen=max(n, 1), **_kw(chunklen))
    if line_map is not None:
        table.attrs["line_map"] = line_map
    table.flush()
    return path


def write_table(path, columns, line_map=None, chunklen=None):
    """A ctable of the given columns exactly as passed (a mapping of name to
    values, in its order), with `line_map` when given: for tables a reader
    must refuse or read as stored, with no scaling or checks."""
    names = list(columns)
    return _write_ctable(path, names, [np.asarray(columns[n]) for n in names], line_map, chunklen)


def _write_carray(path, array, line_map, chunklen):
    path = os.fspath(path)
    _clear(path)
    arr = bcolz.carray(array, rootdir=path, mode="w", expectedlen=max(len(array), 1), **_kw(chunklen))
    if line_map is not None:
        arr.attrs["line_map"] = line_map
    arr.flush()
    return path


def _blocks(per_id, to_rows):
    """Concatenates per-instrument blocks; returns (list of row blocks, line_map)."""
    if not hasattr(per_id, "items"):
        raise TypeError("expected a mapping order_book_id -> rows, got {}".format(type(per_id).__name__))
    blocks, line_map, start = [], {}, 0
    for oid, rows in per_id.items():
        if not isinstance(oid, str):
            raise TypeError("order_book_id must be text, got {!r}".format(oid))
        block = to_rows(oid, rows)
        n = _len(block)
        line_map[oid] = [start, start + n]
        start += n
        blocks.append(block)
    return blocks, line_map


def _len(block):
    if isinstance(block, dict):
        return len(next(iter(block.values()))) if block else 0
    return len(block)


def _check_ascending(oid, what, values, strict=True):
    if len(values) > 1:
        d = np.diff(values.astype(np.int64))
        if (d <= 0).any() if strict else (d < 0).any():
            raise ValueError("{} of {} are not in ascending order".format(what, oid))


def _encode(field, values, dtype, scale, oid):
    """Natural values -> stored column of ``dtype`` (scaled when integer)."""
    dtype = np.dtype(dtype)
    values = np.asarray(values)
    if dtype.kind == "f" or scale is None:
        if dtype.kind in "iuf" and values.dtype.kind not in "iufb":
            raise TypeError("column {!r} of {} is not numeric".format(field, oid))
        if dtype.kind in "iu" and values.dtype.kind == "f" and len(values) and \
                not (np.isfinite(values).all() and (values == np.round(values)).all()):
            raise ValueError("column {!r} of {} holds values that {} cannot store".format(field, oid, dtype))
        return values.astype(dtype)
    if dtype.kind not in "iu":
        raise TypeError("column {!r}: a scaled field needs a numeric dtype, not {}".format(field, dtype))
    if values.dtype.kind not in "iuf":
        raise TypeError("column {!r} of {} is not numeric".format(field, oid))
    if values.dtype.kind == "f":
        if not np.isfinite(values).all():
            raise ValueError("column {!r} of {} holds NaN or infinity, which a scaled integer "
                             "column cannot store (store it as float64)".format(field, oid))
        scaled = np.rint(values.astype(np.float64) * scale)
    else:
        scaled = values.astype(np.float64) * scale if scale != 1 else values
    info = np.iinfo(dtype)
    if len(scaled) and (scaled.min() < info.min or scaled.max() > info.max):
        raise ValueError("column {!r} of {} does not fit {} at scale {}".format(field, oid, dtype, scale))
    return scaled.astype(dtype)


def _columns_of(rows):
    if isinstance(rows, np.ndarray) and rows.dtype.names:
        return list(rows.dtype.names)
    if hasattr(rows, "columns"):  # pandas DataFrame
        return [str(c) for c in rows.columns]
    if hasattr(rows, "keys"):
        return list(rows.keys())
    raise TypeError("bars of an instrument must be a mapping of columns, a structured array "
                    "or a DataFrame, got {}".format(type(rows).__name__))


# -- day bars ----------------------------------------------------------------

def write_day_bars(path, table, bars, columns=None, dtypes=None, raw=False, chunklen=None):
    """Writes a day-bar table (``stocks.bcolz``, ``futures.bcolz``, ...).

    ``table`` is a key of ``DAY_BAR_TABLES`` ("stocks", "indexes", "futures",
    "funds", "public_funds"); it picks the converter whose scales encode the
    values. ``bars`` maps each ``order_book_id`` to its columns: a dict of
    column -> sequence, a structured array or a DataFrame, with ``date`` and
    the same set of columns for every instrument; dates strictly ascending.

    ``columns``: the stored column order, ``date`` first (default: the order
    of the first instrument's columns, or ``DAY_BAR_COLUMNS[table]`` when
    ``bars`` is empty). ``dtypes``: stored dtype per column, overriding the
    standard ones (a float dtype stores that field unscaled). Columns the
    converter does not know are stored as given. ``raw=True`` stores every
    value as given, already scaled.
    """
    if table not in DAY_BAR_TABLES:
        raise ValueError("unknown day-bar table {!r}; one of {}".format(table, sorted(DAY_BAR_TABLES)))
    conv = DAY_BAR_TABLES[table][1]
    std = dict(DAY_BAR_COLUMNS[table])
    dtypes = dict(dtypes or {})

    if columns is None:
        first = next(iter(bars.values()), None) if hasattr(bars, "values") else None
        columns = _columns_of(first) if first is not None else [c for c, _ in DAY_BAR_COLUMNS[table]]
    columns = list(columns)
    if not columns or columns[0] != "date" or len(set(columns)) != len(columns):
        raise ValueError("columns must start with 'date' and hold no name twice: {}".format(columns))

    def to_rows(oid, rows):
        have = _columns_of(rows)
        if set(have) != set(columns):
            raise ValueError("{} has columns {}, expected {}".format(oid, sorted(have), sorted(columns)))
        out = {}
        for c in columns:
            values = np.asarray(rows[c])
            if c == "date":
                out[c] = to_date_ints(values) if not raw else values
                if not raw:
                    _check_ascending(oid, "dates", out[c])
                if dtypes.get("date"):
                    out[c] = out[c].astype(dtypes["date"])
                continue
            if raw:
                out[c] = values.astype(dtypes[c]) if c in dtypes else values
                continue
            scale = conv.scale(c)
            if c in dtypes:
                dtype = dtypes[c]
            elif scale is not None:
                dtype = std.get(c) or _EXTRA_DTYPES.get(c) or "int64"
            else:  # a column the converter hands out as stored
                dtype = None
            out[c] = values if dtype is None else _encode(c, values, dtype, scale, oid)
        lengths = {len(v) for v in out.values()}
        if len(lengths) > 1:
            raise ValueError("columns of {} differ in length".format(oid))
        return out

    blocks, line_map = _blocks(bars, to_rows)
    arrays = []
    for c in columns:
        if blocks:
            arrays.append(np.concatenate([b[c] for b in blocks]))
        else:
            arrays.append(np.zeros(0, dtype=dtypes.get(c) or std.get(c) or _EXTRA_DTYPES.get(c)
                                   or "float64"))
    return _write_ctable(path, columns, arrays, line_map, chunklen)


# -- per-instrument day sets ---------------------------------------------------

def write_date_set(path, days, chunklen=None):
    """Writes a day set (``st_stock_days.bcolz``, ``suspended_days.bcolz``, ...).

    ``days`` maps each ``order_book_id`` to an iterable of dates, stored in
    the order given as uint32 YYYYMMDD.
    """
    blocks, line_map = _blocks(days, lambda oid, ds: to_date_ints(list(ds)))
    array = np.concatenate(blocks) if blocks else np.zeros(0, dtype=np.uint32)
    return _write_carray(path, array.astype(np.uint32), line_map, chunklen)


# -- dividends -----------------------------------------------------------------

_DIVIDEND_ALIASES = {"book_closure_date": "closure_date", "ex_dividend_date": "ex_date",
                     "dividend_cash_before_tax": "cash_before_tax"}
_DIVIDEND_COLUMNS = (("announcement_date", "uint32"), ("closure_date", "uint32"),
                     ("ex_date", "uint32"), ("payable_date", "uint32"),
                     ("cash_before_tax", "int64"), ("round_lot", "uint32"))


def write_dividends(path, dividends, chunklen=None):
    """Writes a dividend table (``original_dividends.bcolz``, ``public_fund_dividends.bcolz``).

    ``dividends`` maps each ``order_book_id`` to a sequence of dicts with the
    keys ``announcement_date``, ``closure_date``, ``ex_date``,
    ``payable_date`` (dates), ``cash_before_tax`` (cash in yuan per
    ``round_lot`` shares, before tax; stored x 10000) and ``round_lot``. The
    names the reader hands out (``book_closure_date``, ``ex_dividend_date``,
    ``dividend_cash_before_tax``) are accepted as well. Stored in the order given.
    """
    def to_rows(oid, records):
        cols = {c: [] for c, _ in _DIVIDEND_COLUMNS}
        for rec in records:
            rec = {_DIVIDEND_ALIASES.get(k, k): v for k, v in dict(rec).items()}
            missing = [c for c in cols if c not in rec]
            if missing:
                raise ValueError("dividend of {} lacks {}".format(oid, missing))
            for c in cols:
                cols[c].append(rec[c])
        out = {}
        for c, dtype in _DIVIDEND_COLUMNS:
            if c == "cash_before_tax":
                out[c] = _encode(c, np.asarray(cols[c], dtype=np.float64), dtype, 10000, oid)
            elif c == "round_lot":
                out[c] = _encode(c, np.asarray(cols[c], dtype=np.int64), dtype, None, oid)
            else:
                out[c] = to_date_ints(cols[c])
        return out

    blocks, line_map = _blocks(dividends, to_rows)
    names = [c for c, _ in _DIVIDEND_COLUMNS]
    arrays = [np.concatenate([b[c] for b in blocks]) if blocks else np.zeros(0, dtype=d)
              for c, d in _DIVIDEND_COLUMNS]
    return _write_ctable(path, names, arrays, line_map, chunklen)


# -- factor tables ---------------------------------------------------------------

def _write_factor_table(path, factors, date_name, value_name, chunklen):
    def to_rows(oid, rows):
        dates, values = [], []
        for row in rows:
            if isinstance(row, dict):
                d, v = row[date_name], row[value_name]
            else:
                d, v = row
            dates.append(d)
            values.append(v)
        d = to_date_ints(dates).astype(np.uint64) * np.uint64(1000000)
        _check_ascending(oid, date_name, d)
        v = np.asarray(values, dtype=np.float64)
        if not np.isfinite(v).all() or (v <= 0).any():
            raise ValueError("{} of {} must be finite and positive".format(value_name, oid))
        return {date_name: d, value_name: v}

    blocks, line_map = _blocks(factors, to_rows)
    arrays = [np.concatenate([b[date_name] for b in blocks]) if blocks else np.zeros(0, np.uint64),
              np.concatenate([b[value_name] for b in blocks]) if blocks else np.zeros(0, np.float64)]
    return _write_ctable(path, [date_name, value_name], arrays, line_map, chunklen)


def write_ex_cum_factors(path, factors, chunklen=None):
    """Writes ``ex_cum_factor.bcolz``.

    ``factors`` maps each ``order_book_id`` to a sequence of
    ``(start_date, ex_cum_factor)`` pairs (or dicts with those keys), with
    ascending start dates: the cumulative factor in force from that day on
    (1 before the first row). ``start_date`` is stored as uint64
    YYYYMMDD000000, the factor as float64.
    """
    return _write_factor_table(path, factors, "start_date", "ex_cum_factor", chunklen)


def write_split_factors(path, factors, chunklen=None):
    """Writes ``split_factor.bcolz``.

    ``factors`` maps each ``order_book_id`` to a sequence of
    ``(ex_date, split_factor)`` pairs (or dicts): the number of shares one
    share becomes on that day (1.2 for a bonus of 2 shares per 10). Stored as
    uint64 YYYYMMDD000000 and float64.
    """
    return _write_factor_table(path, factors, "ex_date", "split_factor", chunklen)


# -- calendar and yield curve ------------------------------------------------------

def write_trading_dates(path, dates, chunklen=None):
    """Writes ``trading_dates.bcolz``: the dates, in the order given, as uint32 YYYYMMDD."""
    return _write_carray(path, to_date_ints(list(dates)), None, chunklen)


def _stored_tenor(name):
    if name in STORED_TENORS:
        return name
    if name in TENORS:
        return name[-1] + name[:-1]
    raise ValueError("unknown tenor {!r}; one of {}".format(name, TENORS))


def write_yield_curve(path, dates, rates, chunklen=None):
    """Writes ``yield_curve.bcolz``.

    ``dates``: the curve days, strictly ascending. ``rates``: a mapping of
    tenor (display name "3M" or stored name "M3") -> sequence of fractions
    (0.0279 for 2.79 %), one per day, NaN where there is no rate; or an
    array of shape (len(dates), 21) in ``TENORS`` order. Tenors not given are
    NaN. All 21 columns are stored, S0 first and Y50 last, as float64.
    """
    d = to_date_ints(list(dates))
    _check_ascending("the yield curve", "dates", d)
    n = len(d)
    cols = {t: np.full(n, np.nan) for t in STORED_TENORS}
    if hasattr(rates, "items"):
        for name, values in rates.items():
            v = np.asarray(values, dtype=np.float64)
            if v.shape != (n,):
                raise ValueError("tenor {} has {} values for {} dates".format(name, v.shape, n))
            cols[_stored_tenor(name)] = v
    else:
        a = np.asarray(rates, dtype=np.float64)
        if a.shape != (n, len(TENORS)):
            raise ValueError("rates must have shape ({}, {}), got {}".format(n, len(TENORS), a.shape))
        for i, t in enumerate(STORED_TENORS):
            cols[t] = a[:, i].copy()
    return _write_ctable(path, ["date"] + list(STORED_TENORS), [d] + [cols[t] for t in STORED_TENORS],
                         None, chunklen)


def flat_yield_curve(dates, rate=0.03):
    """Rates of a flat curve for ``write_yield_curve``: every tenor at ``rate`` on every day."""
    n = len(list(dates))
    return {t: np.full(n, float(rate)) for t in TENORS}


# -- instruments -------------------------------------------------------------------

def _plain(value, where):
    """``value`` with numpy scalars made builtin; rejects anything but plain data."""
    if isinstance(value, np.generic):
        return value.item()
    if value is None or isinstance(value, (str, bytes, bool, int, float)):
        return value
    if isinstance(value, dict):
        return {_plain(k, where): _plain(v, where) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return type(value)(_plain(v, where) for v in value)
    raise TypeError("{}: {!r} is not plain data".format(where, value))


def _check_date_text(rec, key):
    value = rec[key]
    if not isinstance(value, str):
        raise TypeError("{} of {} must be date text, got {!r}".format(key, rec.get("order_book_id"), value))
    if value != "0000-00-00":
        parts = value.split("-")
        if len(parts) != 3:
            raise ValueError("{} of {} is not a date text: {!r}".format(key, rec.get("order_book_id"), value))
        datetime.date(*(int(p) for p in parts))


def write_instruments(path, records, protocol=4):
    """Writes ``instruments.pk``: the list of instrument records, in the order given.

    Each record is a dict with text keys and plain values (see the
    ``*_record`` builders); it needs ``order_book_id``, ``symbol`` and a
    ``type`` of ``INSTRUMENT_TYPES``. Date keys (``listed_date``,
    ``de_listed_date``, ``maturity_date``) must be date text or "0000-00-00".
    """
    out = []
    for rec in records:
        if not isinstance(rec, dict):
            raise TypeError("an instrument record must be a dict, got {}".format(type(rec).__name__))
        rec = _plain(rec, "instrument record")
        for key in ("order_book_id", "symbol", "type"):
            if not isinstance(rec.get(key), str):
                raise ValueError("instrument record lacks text {!r}: {!r}".format(key, rec))
        if rec["type"] not in TABLE_OF_TYPE:
            raise ValueError("unknown instrument type {!r} of {}".format(rec["type"], rec["order_book_id"]))
        for key in ("listed_date", "de_listed_date", "maturity_date"):
            if key in rec:
                _check_date_text(rec, key)
        out.append(rec)
    path = os.fspath(path)
    _clear(path)
    with open(path, "wb") as f:
        pickle.dump(out, f, protocol=protocol)
    return path


def _exchange(order_book_id):
    suffix = order_book_id.rsplit(".", 1)[-1]
    if suffix not in _EXCHANGES:
        raise ValueError("{} has no exchange suffix XSHG or XSHE".format(order_book_id))
    return _EXCHANGES[suffix]


def stock_record(order_book_id, symbol, sector_code="Financials", industry_code="J66",
                 listed_date="1991-04-03", de_listed_date="0000-00-00", abbrev_symbol=None,
                 industry_name=None, round_lot=100, special_type="Normal", status="Active", **extra):
    """A full record of an A-share stock ("CS"), with a valid sector and industry code."""
    if sector_code not in SECTOR_CODES:
        raise ValueError("unknown sector code {!r}".format(sector_code))
    if industry_code not in INDUSTRY_CODES:
        raise ValueError("unknown industry code {!r}".format(industry_code))
    code = order_book_id.split(".")[0]
    board = "GEM" if code.startswith("300") else "SMEBoard" if code.startswith("002") else "MainBoard"
    rec = {
        "order_book_id": order_book_id, "symbol": symbol,
        "abbrev_symbol": abbrev_symbol if abbrev_symbol is not None else symbol,
        "round_lot": round_lot, "sector_code": sector_code, "sector_code_name": SECTOR_CODES[sector_code],
        "industry_code": industry_code,
        "industry_name": industry_name if industry_name is not None else _INDUSTRY_NAMES.get(industry_code, ""),
        "listed_date": date_text(listed_date), "de_listed_date": date_text(de_listed_date),
        "type": "CS", "exchange": _exchange(order_book_id), "board_type": board,
        "special_type": special_type, "status": status,
    }
    rec.update(extra)
    return rec


def index_record(order_book_id, symbol, listed_date="2005-04-08", de_listed_date="0000-00-00",
                 abbrev_symbol=None, **extra):
    """A full record of an index ("INDX")."""
    rec = {
        "order_book_id": order_book_id, "symbol": symbol,
        "abbrev_symbol": abbrev_symbol if abbrev_symbol is not None else symbol,
        "round_lot": 1, "listed_date": date_text(listed_date), "de_listed_date": date_text(de_listed_date),
        "type": "INDX", "exchange": _exchange(order_book_id), "status": "Active",
    }
    rec.update(extra)
    return rec


def future_record(order_book_id, symbol, underlying_symbol, listed_date, de_listed_date="0000-00-00",
                  maturity_date="0000-00-00", contract_multiplier=300, margin_rate=0.2,
                  exchange="CCFX", product="Index", underlying_order_book_id="null", abbrev_symbol=None,
                  **extra):
    """A full record of a futures contract ("Future"); continuous "88"/"99" codes keep
    "0000-00-00" as de-listing and maturity dates."""
    rec = {
        "order_book_id": order_book_id, "symbol": symbol,
        "abbrev_symbol": abbrev_symbol if abbrev_symbol is not None else symbol,
        "round_lot": 1, "contract_multiplier": contract_multiplier, "margin_rate": margin_rate,
        "listed_date": date_text(listed_date), "de_listed_date": date_text(de_listed_date),
        "maturity_date": date_text(maturity_date), "underlying_symbol": underlying_symbol,
        "underlying_order_book_id": underlying_order_book_id, "type": "Future", "exchange": exchange,
        "product": product,
    }
    rec.update(extra)
    return rec


def fund_record(order_book_id, symbol, type="ETF", listed_date="2005-02-23", de_listed_date="0000-00-00",
                abbrev_symbol=None, round_lot=100, **extra):
    """A full record of a listed fund: "ETF", "LOF", "FenjiA", "FenjiB" or "FenjiMu"."""
    if type not in ("ETF", "LOF", "FenjiA", "FenjiB", "FenjiMu"):
        raise ValueError("not a listed-fund type: {!r}".format(type))
    rec = {
        "order_book_id": order_book_id, "symbol": symbol,
        "abbrev_symbol": abbrev_symbol if abbrev_symbol is not None else symbol,
        "round_lot": round_lot, "listed_date": date_text(listed_date),
        "de_listed_date": date_text(de_listed_date), "type": type,
        "exchange": _exchange(order_book_id), "status": "Active",
    }
    rec.update(extra)
    return rec


def public_fund_record(order_book_id, symbol, fund_type="Stock", listed_date="2010-08-20",
                       de_listed_date="0000-00-00", abbrev_symbol=None, fund_manager="", **extra):
    """A full record of a public (open-end) fund ("PublicFund"); ``fund_type`` is a fee-table key."""
    if fund_type not in FUND_TYPES:
        raise ValueError("unknown fund type {!r}; one of {}".format(fund_type, FUND_TYPES))
    rec = {
        "order_book_id": order_book_id, "symbol": symbol,
        "abbrev_symbol": abbrev_symbol if abbrev_symbol is not None else symbol,
        "round_lot": 1, "fund_type": fund_type, "fund_manager": fund_manager,
        "listed_date": date_text(listed_date), "de_listed_date": date_text(de_listed_date),
        "type": "PublicFund",
    }
    rec.update(extra)
    return rec


# -- whole bundle --------------------------------------------------------------------

def write_bundle(path, instruments, bars=None, trading_dates=None, yield_curve=None, dividends=None,
                 split_factors=None, ex_cum_factors=None, st_days=None, suspended_days=None,
                 public_funds=None, public_fund_dividends=None, non_subscribable_days=None,
                 non_redeemable_days=None, dtypes=None, chunklen=None):
    """Writes a complete bundle directory; returns its path.

    ``instruments``: the records for ``instruments.pk``. ``bars``: mapping
    ``order_book_id`` -> columns (as for ``write_day_bars``); each instrument
    goes to the table of its record's type. An instrument type whose table
    gets no bars has an empty table with the standard columns.
    ``trading_dates``: default, every bar date of the bundle, sorted.
    ``yield_curve``: ``(dates, rates)`` as for ``write_yield_curve``; default an
    empty curve. The per-instrument tables default to empty. ``dtypes``:
    ``{table: {column: dtype}}`` overrides for ``write_day_bars``.

    The public-fund group (``public_funds.bcolz`` and its three companions) is
    written when ``public_funds`` is true, or when any public-fund bars or
    public-fund tables are given.
    """
    path = os.fspath(path)
    os.makedirs(path, exist_ok=True)
    bars = dict(bars or {})
    dtypes = dict(dtypes or {})
    types = {rec["order_book_id"]: rec["type"] for rec in instruments}
    grouped = {t: {} for t in DAY_BAR_TABLES}
    for oid, rows in bars.items():
        if oid not in types:
            raise ValueError("bars given for {}, which has no instrument record".format(oid))
        grouped[TABLE_OF_TYPE[types[oid]]][oid] = rows
    with_public = bool(public_funds or grouped["public_funds"] or public_fund_dividends
                       or non_subscribable_days or non_redeemable_days)

    write_instruments(os.path.join(path, "instruments.pk"), instruments)
    if not with_public:  # a stale public-fund table would bring its group back in
        for fname in PUBLIC_FUND_FILES:
            _clear(os.path.join(path, fname))
    for table, (fname, _) in DAY_BAR_TABLES.items():
        if table == "public_funds" and not with_public:
            continue
        write_day_bars(os.path.join(path, fname), table, grouped[table], dtypes=dtypes.get(table),
                       chunklen=chunklen)
    if trading_dates is None:
        all_dates = [to_date_ints(np.asarray(_rows_date(r))) for r in bars.values()]
        trading_dates = np.unique(np.concatenate(all_dates)) if all_dates else []
    write_trading_dates(os.path.join(path, "trading_dates.bcolz"), trading_dates, chunklen=chunklen)
    if yield_curve is None:
        yield_curve = ([], {})
    write_yield_curve(os.path.join(path, "yield_curve.bcolz"), yield_curve[0], yield_curve[1],
                      chunklen=chunklen)
    write_dividends(os.path.join(path, "original_dividends.bcolz"), dividends or {}, chunklen=chunklen)
    write_split_factors(os.path.join(path, "split_factor.bcolz"), split_factors or {}, chunklen=chunklen)
    write_ex_cum_factors(os.path.join(path, "ex_cum_factor.bcolz"), ex_cum_factors or {}, chunklen=chunklen)
    write_date_set(os.path.join(path, "st_stock_days.bcolz"), st_days or {}, chunklen=chunklen)
    write_date_set(os.path.join(path, "suspended_days.bcolz"), suspended_days or {}, chunklen=chunklen)
    if with_public:
        write_dividends(os.path.join(path, "public_fund_dividends.bcolz"), public_fund_dividends or {},
                        chunklen=chunklen)
        write_date_set(os.path.join(path, "non_subscribable_days.bcolz"), non_subscribable_days or {},
                       chunklen=chunklen)
        write_date_set(os.path.join(path, "non_redeemable_days.bcolz"), non_redeemable_days or {},
                       chunklen=chunklen)
    return path


def _rows_date(rows):
    return rows["date"]
