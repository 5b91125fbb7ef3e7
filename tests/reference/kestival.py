"""Day-bar reads (talvery.data.kestival.DayBarStore) in plain numpy over
bcolz's own column slices."""

import bcolz
import numpy as np


class DayBarStore(object):
    def __init__(self, main, converter):
        self._table = bcolz.open(main, "r")
        self._index = self._table.attrs["line_map"]
        self._converter = converter

    def get_bars(self, order_book_id, fields=None):
        try:
            s, e = self._index[order_book_id]
        except KeyError:
            print("No data for {}".format(order_book_id))
            return None
        t, conv = self._table, self._converter
        fields = list(t.names[1:]) if fields is None else list(fields)
        if len(fields) == 1:
            return conv.convert(fields[0], t.cols[fields[0]][s:e])
        if "datetime" in fields:
            fields.remove("datetime")
        dtype = np.dtype([("datetime", np.uint64)] + [(f, conv.field_type(f, t.cols[f].dtype)) for f in fields])
        result = np.empty(shape=(e - s,), dtype=dtype)
        for f in fields:
            result[f] = conv.convert(f, t.cols[f][s:e])
        result["datetime"] = t.cols["date"][s:e]
        result["datetime"] *= 1000000
        return result
