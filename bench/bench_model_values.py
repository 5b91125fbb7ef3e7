"""Value objects a strategy reads on every bar: talvery's Instrument, Tick and
SnapshotObject against plain-Python classes that behave the same.

    PYTHONPATH=python .venv/bin/python bench/bench_model_values.py [--quick]

Each case reads the same records through both, in this process, and prints the
time per read and the ratio plain / native.
"""

import datetime
import sys

import numpy as np

from _paths import per_call_ns

from talvery.model.instrument import Instrument
from talvery.model.snapshot import SnapshotObject
from talvery.model.tick import Tick
from talvery.utils.nuvaret import convert_int_to_datetime


# -- plain Python -------------------------------------------------------------------

class PyInstrument(object):
    def __init__(self, dic):
        self.__dict__ = dic


class PyTick(object):
    def __init__(self, order_book_id, tick):
        self._order_book_id = order_book_id
        self._tick = tick

    @property
    def last(self):
        return self._tick["last"]

    @property
    def volume(self):
        return self._tick["volume"]


class PySnapshot(object):
    _NANDict = {n: np.nan for n in SnapshotObject._FUTURE_FIELD_NAMES}

    def __init__(self, instrument, data, dt=None):
        self._dt = dt
        self._data = data if data is not None else self._NANDict
        self._instrument = instrument

    @property
    def last(self):
        return self._data["last"]

    @property
    def volume(self):
        return self._data["volume"]

    @property
    def isnan(self):
        return np.isnan(self._data["last"])

    @property
    def datetime(self):
        if self._dt is not None:
            return self._dt
        if self.isnan:
            return datetime.datetime.min
        return convert_int_to_datetime(self._data["datetime"])


# -- timing -------------------------------------------------------------------------

def reader(obj, attr):
    code = "def run(n):\n    o = obj\n    for _ in range(n):\n" + "        o.%s\n" % attr * 10
    ns = {"obj": obj}
    exec(code, ns)
    return lambda n: ns["run"](n // 10)


def case(name, native, plain, attr, n):
    a = per_call_ns(reader(native, attr), n, 3)
    b = per_call_ns(reader(plain, attr), n, 3)
    print("%-38s native %7.1f ns   plain %7.1f ns   plain/native %5.2f" % (name, a, b, b / a))


def main():
    n = 20000 if "--quick" in sys.argv else 500000
    rec = {"order_book_id": "000001.XSHE", "type": "CS", "symbol": "平安银行"}
    case("Instrument.order_book_id", Instrument(dict(rec)), PyInstrument(dict(rec)), "order_book_id", n)

    tick = {"date": 20160104, "time": 93305250, "last": 10.5, "volume": 100}
    case("Tick.last (dict record)", Tick("A", tick), PyTick("A", tick), "last", n)

    arr = np.zeros(1, SnapshotObject._FUTURE_FIELD_DTYPE)
    arr[0] = (20160104093305, 3500.0, 3510.0, 3490.0, 3505.2, 1200, 420000, 3498.0, 35000, 3499.4)
    ins = Instrument(dict(rec))
    case("SnapshotObject.last (numpy record)", SnapshotObject(ins, arr[0]), PySnapshot(ins, arr[0]), "last", n)
    case("SnapshotObject.volume (numpy record)", SnapshotObject(ins, arr[0]), PySnapshot(ins, arr[0]), "volume", n)
    case("SnapshotObject.isnan (numpy record)", SnapshotObject(ins, arr[0]), PySnapshot(ins, arr[0]), "isnan", n)
    case("SnapshotObject.datetime (numpy record)", SnapshotObject(ins, arr[0]), PySnapshot(ins, arr[0]),
         "datetime", n)
    snap = {"datetime": 20160104093305, "last": 1.0, "volume": 5}
    case("SnapshotObject.last (dict record)", SnapshotObject(ins, snap), PySnapshot(ins, snap), "last", n)


if __name__ == "__main__":
    main()
