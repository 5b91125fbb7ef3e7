"""State persistence: talvery.utils.wextrin / hollisk against plain-Python
versions of the same behaviour (in this file), over a run's usual objects: a
context of 20 mixed attributes, a universe of 300 ids and a scheduler state
behind the core-objects proxy.

    PYTHONPATH=python:tools:tests .venv/bin/python bench/bench_persist.py [--quick]

Cases: persist() with every state unchanged (each state is asked for and
hashed, nothing is written); the same over ready-made states, which leaves
the helpers' own work; persist() with one state changed at each call (one
atomic, synced store); and the share of the sync in that store. Both
sides run in this process over folders of their own; times are per persist()
call, best of several rounds, the ratio is plain / native.
"""

import datetime
import hashlib
import json
import os
import pickle
import shutil
import sys
import tempfile
import time
from collections import OrderedDict

import jsonpickle
import numpy as np

from _paths import best_in_turns

from talvery.const import PERSIST_MODE
from talvery.events import EventBus
from talvery.utils.hollisk import DiskPersistProvider
from talvery.utils.wextrin import CoreObjectsPersistProxy, PersistHelper


# -- plain Python -------------------------------------------------------------------

class PyPersistHelper(object):
    def __init__(self, persist_provider, event_bus, persist_mode):
        self._objects = OrderedDict()
        self._last_state = {}
        self._persist_provider = persist_provider

    def register(self, key, obj):
        if key in self._objects:
            raise RuntimeError("duplicated persist key found: {}".format(key))
        self._objects[key] = obj

    def persist(self, *args):
        for key, obj in list(self._objects.items()):
            try:
                state = obj.get_state()
                if not state:
                    continue
                digest = hashlib.md5(state, usedforsecurity=False).hexdigest()
                if self._last_state.get(key) == digest:
                    continue
                self._persist_provider.store(key, state)
            except Exception:
                print("PersistHelper.persist fail", file=sys.stderr)
                continue
            self._last_state[key] = digest


class PyCoreObjectsPersistProxy(object):
    def __init__(self, scheduler):
        self._objects = {"scheduler": scheduler}

    def get_state(self):
        result = {}
        for name, obj in self._objects.items():
            value = obj.get_state()
            if value is not None:
                result[name] = value
        return jsonpickle.dumps(result, keys=True).encode("utf-8")


class PyDiskPersistProvider(object):
    def __init__(self, path, sync=True):
        self._path = path
        self._sync = sync
        os.makedirs(path, 0o700, exist_ok=True)

    def store(self, key, value):
        if not isinstance(value, bytes):
            raise AssertionError("value must be bytes")
        target = os.path.join(self._path, key)
        tmp = os.path.join(self._path, ".%s.tmp" % os.urandom(10).hex())
        fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_EXCL | getattr(os, "O_CLOEXEC", 0), 0o666)
        try:
            view, done = memoryview(value), 0
            while done < len(value):
                done += os.write(fd, view[done:])
            if self._sync:
                os.fsync(fd)
            os.close(fd)
            fd = -1
            os.replace(tmp, target)
        except BaseException:
            if fd >= 0:
                os.close(fd)
            os.unlink(tmp)
            raise
        if self._sync:
            dfd = os.open(self._path, os.O_RDONLY | os.O_DIRECTORY)
            try:
                os.fsync(dfd)
            finally:
                os.close(dfd)


# -- the run's objects, the same on both sides ----------------------------------------

class Context(object):
    """Twenty public attributes, pickled one by one into a dictionary."""

    def __init__(self):
        base = datetime.datetime(2020, 1, 2, 9, 30)
        values = [
            1, 2.5, "name", [1, 2, 3], {"a": 1, "b": [2, 3]}, base, base.date(), (1, "x"), {1, 2, 3}, None,
            np.arange(50, dtype=np.float64), "股票" * 10, list(range(100)), {"k%d" % i: i for i in range(30)},
            True, 10 ** 30, b"raw bytes", [base + datetime.timedelta(days=i) for i in range(20)], 0.1, "end",
        ]
        self.attrs = OrderedDict(("attr_%02d" % i, v) for i, v in enumerate(values))

    def get_state(self):
        return pickle.dumps({k: pickle.dumps(v) for k, v in self.attrs.items()})


class Universe(object):
    def __init__(self, n=300):
        self.ids = {"%06d.XSHE" % i for i in range(n)}

    def get_state(self):
        return json.dumps(sorted(self.ids)).encode("utf-8")


class Scheduler(object):
    def __init__(self):
        self.jobs = [{"name": "job%d" % i, "time": "14:%02d" % i, "every": "day", "runs": i} for i in range(10)]

    def get_state(self):
        return {"jobs": self.jobs, "last": datetime.datetime(2020, 1, 2, 15).isoformat()}


class Fixed(object):
    """A state already made: only the helper's own work is timed."""

    def __init__(self, state):
        self.state = state

    def get_state(self):
        return self.state


# -- timing ---------------------------------------------------------------------------

def best(run, calls, repeat):
    t = float("inf")
    for _ in range(repeat):
        t0 = time.perf_counter()
        for _ in range(calls):
            run()
        t = min(t, time.perf_counter() - t0)
    return t / calls


def pair(name, native_run, plain_run, calls, repeat):
    tn, tp = best_in_turns([lambda: best(native_run, calls, 1), lambda: best(plain_run, calls, 1)], repeat)
    print("{:<52} native {:9.2f} us  python {:9.2f} us  ratio {:5.2f}x".format(name, tn * 1e6, tp * 1e6, tp / tn))
    return tn, tp


def build(helper_cls, proxy_cls, provider, objects):
    helper = helper_cls(provider, EventBus(), PERSIST_MODE.ON_CRASH)
    for key, obj in objects.items():
        helper.register(key, proxy_cls(obj) if key == "scheduler" else obj)
    helper.persist()
    return helper


def main(argv):
    quick = "--quick" in argv
    repeat = 3 if quick else 7
    root = tempfile.mkdtemp(prefix="bench_persist_")
    try:
        objects = OrderedDict(context=Context(), universe=Universe(), scheduler=Scheduler())
        native = build(PersistHelper, CoreObjectsPersistProxy, DiskPersistProvider(os.path.join(root, "n")), objects)
        plain = build(PyPersistHelper, PyCoreObjectsPersistProxy, PyDiskPersistProvider(os.path.join(root, "p")),
                      objects)
        sizes = {k: len(o.get_state()) for k, o in native._objects.items()}
        print("state persistence vs plain Python (states of {} bytes; best of {})".format(
            ", ".join("{} {}".format(k, v) for k, v in sizes.items()), repeat))

        n_unchanged = 200 if quick else 1000
        pair("persist(), every state unchanged", native.persist, plain.persist, n_unchanged, repeat)

        # ready-made states: only the helpers' own work (the loop, the digest,
        # the lookup) is timed, by size of state
        for size in (64, 2000):
            fixed = OrderedDict(("k%02d" % i, Fixed(os.urandom(size))) for i in range(20))
            fn = build(PersistHelper, CoreObjectsPersistProxy, DiskPersistProvider(os.path.join(root, "fn%d" % size)),
                       fixed)
            fp = build(PyPersistHelper, PyCoreObjectsPersistProxy,
                       PyDiskPersistProvider(os.path.join(root, "fp%d" % size)), fixed)
            pair("persist(), 20 ready-made {}-byte states unchanged".format(size), fn.persist, fp.persist,
                 n_unchanged, repeat)

        # one changed state per call: the universe toggles between two id sets
        universe = objects["universe"]
        extra = "999999.XSHG"

        def toggled(helper):
            def run():
                if extra in universe.ids:
                    universe.ids.discard(extra)
                else:
                    universe.ids.add(extra)
                helper.persist()
            return run

        n_changed = 10 if quick else 40
        tn, tp = pair("persist(), one state changed (synced store)", toggled(native), toggled(plain), n_changed,
                      repeat)

        # the sync's share of a store: the same plain store with and without it
        value = universe.get_state()
        synced = PyDiskPersistProvider(os.path.join(root, "s"), sync=True)
        unsynced = PyDiskPersistProvider(os.path.join(root, "u"), sync=False)
        disk = DiskPersistProvider(os.path.join(root, "d"))
        t_native, t_synced = pair("store() of one {}-byte state".format(len(value)),
                                  lambda: disk.store("universe", value), lambda: synced.store("universe", value),
                                  n_changed, repeat)
        t_unsynced = best(lambda: unsynced.store("universe", value), n_changed, repeat)
        print("cost of the sync per changed state: {:.0f} us of a {:.0f} us synced store "
              "(the same store without it: {:.0f} us)".format((t_synced - t_unsynced) * 1e6, t_synced * 1e6,
                                                             t_unsynced * 1e6))

        # the two sides agree on what they stored
        native.persist()
        plain.persist()
        for key in objects:
            with open(os.path.join(root, "n", key), "rb") as a, open(os.path.join(root, "p", key), "rb") as b:
                assert a.read() == b.read(), key
    except Exception as e:  # a benchmark reports; it never fails a build
        print("benchmark failed: {!r}".format(e))
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main(sys.argv[1:])
