"""The date-integer encodings (talvery.utils.nuvaret) in plain Python,
memoised as the native decoders are (functools.lru_cache, which hashes the
argument first): the tests compare results and errors with these, the
benchmark times against them."""

import datetime
import functools


def convert_date_to_date_int(dt):
    return dt.year * 10000 + dt.month * 100 + dt.day


def convert_date_to_int(dt):
    return (dt.year * 10000 + dt.month * 100 + dt.day) * 1000000


def convert_dt_to_int(dt):
    return convert_date_to_int(dt) + dt.hour * 10000 + dt.minute * 100 + dt.second


@functools.lru_cache(None)
def _convert_int_to_date(dt_int):
    year, r = divmod(dt_int, 10000)
    month, day = divmod(r, 100)
    return datetime.datetime(year, month, day)


def convert_int_to_date(dt_int):
    dt_int = int(dt_int)
    if dt_int > 100000000:
        dt_int //= 1000000
    return _convert_int_to_date(dt_int)


@functools.lru_cache(20480)
def convert_int_to_datetime(dt_int):
    dt_int = int(dt_int)
    year, r = divmod(dt_int, 10000000000)
    month, r = divmod(r, 100000000)
    day, r = divmod(r, 1000000)
    hour, r = divmod(r, 10000)
    minute, second = divmod(r, 100)
    return datetime.datetime(year, month, day, hour, minute, second)


def convert_ms_int_to_datetime(ms_dt_int):
    dt_int, ms = divmod(ms_dt_int, 1000)
    return convert_int_to_datetime(dt_int).replace(microsecond=ms * 1000)


def convert_date_time_ms_int_to_datetime(date_int, time_int):
    date_int, time_int = int(date_int), int(time_int)
    d = _convert_int_to_date(date_int)
    hours, r = divmod(time_int, 10000000)
    minutes, r = divmod(r, 100000)
    seconds, ms = divmod(r, 1000)
    return d.replace(hour=hours, minute=minutes, second=seconds, microsecond=ms * 1000)


def clear_caches():
    _convert_int_to_date.cache_clear()
    convert_int_to_datetime.cache_clear()
