#!/usr/bin/env python3
"""Reads many damaged copies of a small bundle through the stores and reports
what went wrong.

    damage_bundles.py [--trials N] [--seed S] [--workers W] [--timeout SEC]
                      [--memory MB] [--keep DIR] [--verbose]

A small bundle (a few instruments, every file the data source reads, small
chunks) is written with the bundle writer. Each trial copies one file or table
of it, damages it once or twice (bytes flipped, cut or added, a file removed,
swapped with another or replaced by a FIFO or a link to /dev/zero, a JSON
value or a pickle opcode replaced by a hostile one), and reads it through its
store in a child interpreter with a time limit and an address-space limit
(RLIMIT_AS). Each trial ends as one of

* refused: a Python exception of the Exception family that names the file;
* unnamed: such an exception whose text does not name the file;
* same: no error and the same answers as the sound copy;
* differs: no error but other answers (blosc frames carry no checksum, so a
  flipped payload bit cannot be seen; other silent differences are worth a
  look);
* crash: the child died (a signal, or an exit without an answer);
* hang: no answer within the time limit;
* memory: MemoryError, or the child ran out of its address space.

The report counts each outcome per store and damage kind, lists the crashes,
hangs and memory cases with their damage, and exits 1 when there is any.
``run()`` does the same from Python (the test suite runs a small sample).
"""

import argparse
import collections
import json
import os
import random
import resource
import select
import shutil
import subprocess
import sys
import tempfile
import threading
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bundle_writer as bw  # noqa: E402

BAD = ("crash", "hang", "memory")

# -- the sample ------------------------------------------------------------------------

DAYS = [20160104 + i for i in range(0, 28) if (20160104 + i) % 100 <= 31]


def make_bundle(path):
    """A small bundle with every file the data source reads, in chunks of 8 rows."""
    days = DAYS[:20]
    instruments = [bw.stock_record("000001.XSHE", "A"), bw.stock_record("000002.XSHE", "B"),
                   bw.index_record("000001.XSHG", "I")]
    rng = np.random.default_rng(5)
    bars = {}
    for oid in ("000001.XSHE", "000002.XSHE", "000001.XSHG"):
        close = np.round(rng.random(len(days)) * 10 + 5, 2)
        bars[oid] = {"date": days, "open": close, "close": close, "high": close + 1, "low": close - 1,
                     "volume": np.arange(len(days)) * 100.0}
    div = dict(announcement_date=days[2], closure_date=days[3], ex_date=days[4], payable_date=days[5],
               cash_before_tax=0.25, round_lot=10)
    return bw.write_bundle(
        path, instruments, bars=bars, yield_curve=(days, bw.flat_yield_curve(days)),
        dividends={"000001.XSHE": [div, dict(div, cash_before_tax=0.5)], "000002.XSHE": [div]},
        split_factors={"000001.XSHE": [(days[4], 1.2)]},
        ex_cum_factors={"000001.XSHE": [(days[0], 1.0), (days[4], 1.3), (days[9], 1.5)],
                        "000002.XSHE": [(days[1], 1.1)]},
        st_days={"000002.XSHE": days[3:9]}, suspended_days={"000001.XSHE": days[5:7], "000002.XSHE": days[:2]},
        chunklen=8)


# store of each file: the child reads the file through it and digests the answers
FILES = {
    "stocks.bcolz": "day_bars", "indexes.bcolz": "day_bars", "instruments.pk": "instruments",
    "original_dividends.bcolz": "dividends", "trading_dates.bcolz": "calendar",
    "yield_curve.bcolz": "yield_curve", "split_factor.bcolz": "factors", "ex_cum_factor.bcolz": "factors",
    "st_stock_days.bcolz": "day_set", "suspended_days.bcolz": "day_set",
}
IDS = ["000001.XSHE", "000002.XSHE", "000001.XSHG", "600000.XSHG"]

# Reads JSON lines [trial, store, path] and answers each with
# [trial, outcome, detail]: ("ok", digest of the answers) or ("error", class name: text).
CHILD = r'''
import datetime, hashlib, json, sys
import numpy as np

IDS = %(ids)r

def digest(value):
    h = hashlib.sha1()
    def feed(v):
        if isinstance(v, np.ndarray):
            h.update(repr(v.dtype).encode()); h.update(repr(v.shape).encode())
            h.update(np.ascontiguousarray(v).tobytes() if v.dtype.kind != "O" else repr(v.tolist()).encode())
        elif isinstance(v, (list, tuple)):
            h.update(b"[")
            for x in v:
                feed(x)
            h.update(b"]")
        elif hasattr(v, "to_numpy") and hasattr(v, "index"):
            feed(v.to_numpy())
            feed(np.asarray(v.index.astype("int64")))
            h.update(repr(list(getattr(v, "columns", []))).encode())
        else:
            h.update(repr(v).encode())
    feed(value)
    return h.hexdigest()

def read(store, path):
    if store == "day_bars":
        from talvery.data.kestival import DayBarStore
        from talvery.data.converter import StockBarConverter
        s = DayBarStore(path, StockBarConverter)
        out = [s.get_bars(i) for i in IDS]
        out.append([s.get_bars(i, ["close"]) for i in IDS])
        for i in IDS:
            try:
                out.append(s.get_date_range(i))
            except KeyError:
                out.append(None)
        return out
    if store == "day_set":
        from talvery.data.vesquin import DateSet
        s = DateSet(path)
        return [sorted(s.get_days(i)) for i in IDS] + [s.contains(i, [20160105, 20160108]) for i in IDS]
    if store == "dividends":
        from talvery.data.ambrisk import DividendStore
        s = DividendStore(path)
        return [s.get_dividend(i) for i in IDS]
    if store == "factors":
        from talvery.data.fenwold import SimpleFactorStore
        s = SimpleFactorStore(path)
        return [s.get_factors(i) for i in IDS]
    if store == "calendar":
        from talvery.data.pendrake import TradingDatesStore
        return [np.asarray(TradingDatesStore(path).get_trading_calendar().astype("int64"))]
    if store == "yield_curve":
        from talvery.data.ombrist import YieldCurveStore
        s = YieldCurveStore(path)
        d = datetime.date
        return [s.get_yield_curve(d(2016, 1, 1), d(2016, 2, 1), None),
                [s.get_risk_free_rate(d(2016, 1, 10), d(2016, 1, 10) + datetime.timedelta(days=n))
                 for n in (1, 45, 400, 4000)]]
    if store == "instruments":
        from talvery.data.tellquist import InstrumentStore
        return [sorted((k, repr(v)) for k, v in vars(i).items()) for i in InstrumentStore(path).get_all_instruments()]
    raise ValueError(store)

# the stores print ("No data for ..."): answers go to the real stdout only
answers, sys.stdout = sys.stdout, open("/dev/null", "w")
answers.write(json.dumps(["ready"]) + "\n"); answers.flush()
for line in sys.stdin:
    trial, store, path = json.loads(line)
    try:
        out = ["ok", digest(read(store, path))]
    except MemoryError as e:
        out = ["memory", "MemoryError: " + str(e)[:300]]
    except Exception as e:
        out = ["error", type(e).__name__ + ": " + str(e)[:300]]
    answers.write(json.dumps([trial] + out) + "\n"); answers.flush()
'''


# -- kinds of damage -------------------------------------------------------------------

HOSTILE_JSON = [0, -1, 1, 2 ** 31, 2 ** 63, 2 ** 70, -2 ** 70, 1.5, float("nan"), None, True, "", "5", "ab",
                "V0", "S0", "U0", "str", "<U1", ">u4", ">f8", "m8[s]", "O", "(2,)i4", "u8", "f4", "i2",
                [], [0], [None, None], [0, 2 ** 31], [3, 1], [-1, 2], {}, {"names": "ab"}, ["a", 5],
                "\ud800", "../x", {"a": [0, 1]}]


def _files_of(root):
    out = []
    for base, dirs, files in os.walk(root):
        for f in files:
            out.append(os.path.join(base, f))
    return sorted(out)


def _json_paths(value, prefix=()):
    yield prefix
    if isinstance(value, dict):
        for k, v in value.items():
            yield from _json_paths(v, prefix + (k,))
    elif isinstance(value, list):
        for i, v in enumerate(value):
            yield from _json_paths(v, prefix + (i,))


def damage_json(path, rng):
    try:
        with open(path) as f:
            value = json.load(f)
    except (ValueError, UnicodeDecodeError):
        return damage_bytes(path, rng)
    paths = list(_json_paths(value))
    where = rng.choice(paths)
    new = rng.choice(HOSTILE_JSON)
    if not where:
        value = new
    else:
        parent = value
        for k in where[:-1]:
            parent = parent[k]
        if isinstance(parent, dict) and rng.random() < 0.2:  # a key changed instead
            new_key = rng.choice(["5", "\ud800", "", "x" * 5, "names"])
            parent[new_key] = parent.pop(where[-1])
            with open(path, "w") as f:
                json.dump(value, f)
            return "json key %s -> %r" % ("/".join(map(str, where)), new_key)
        else:
            parent[where[-1]] = new
    with open(path, "w") as f:
        json.dump(value, f)
    return "json %s=%r" % ("/".join(map(str, where)), new)


def damage_bytes(path, rng):
    with open(path, "rb") as f:
        data = bytearray(f.read())
    how = rng.choice(["flip", "flip", "byte", "cut", "grow", "zero-head"])
    if how == "flip" and data:
        i = rng.randrange(len(data))
        data[i] ^= 1 << rng.randrange(8)
    elif how == "byte" and data:
        i = rng.randrange(min(len(data), 48))  # the headers
        data[i] = rng.choice([0, 1, 0x7F, 0x80, 0xFF, rng.randrange(256)])
    elif how == "cut":
        data = data[:rng.randrange(len(data) + 1)]
    elif how == "grow":
        data += bytes(rng.randrange(256) for _ in range(rng.randrange(1, 64)))
    elif how == "zero-head":
        data[:32] = bytes(min(32, len(data)))
    with open(path, "wb") as f:
        f.write(bytes(data))
    return "bytes " + how


PICKLE_INSERTS = [b"p+150000000\n", b"p 99999999\n", b"p1_0000_0000\n", b"g+1\n", b"r\xff\xff\xff\x7f",
                  b"(t", b"0", b"1", b"2", b"R", b"b", b"e", b"u", b"\x8f", b"\x90", b"\x91", b"\x94", b"N",
                  b"cbuiltins\nset\n", b"cos\nsystem\n", b"\x8e\xff\xff\xff\xff\x00\x00\x00\x00"]


def damage_pickle(path, rng):
    with open(path, "rb") as f:
        data = f.read()
    how = rng.random()
    if how < 0.4:
        return damage_bytes(path, rng)
    if how < 0.7:
        ins = rng.choice(PICKLE_INSERTS)
        i = rng.randrange(2, max(3, len(data) - 1))
        data = data[:i] + ins + data[i:]
        what = "insert %r" % ins
    elif how < 0.85:
        # shared nested tuples as a key: hashing them walks 2**depth leaves
        depth = rng.randrange(20, 60)
        data = b"\x80\x04](}(" + _nested_key(depth) + b"K\x01ue."
        what = "nested shared key, depth %d" % depth
    else:
        r = {"order_book_id": "000001.XSHE", "symbol": "A", "type": "CS", "listed_date": "2016-01-04",
             "de_listed_date": "0000-00-00"}
        import pickle
        data = pickle.dumps([r, r, r], protocol=rng.choice([0, 2, 4]))
        what = "one record listed thrice"
    with open(path, "wb") as f:
        f.write(data)
    return "pickle " + what


def _nested_key(depth):
    """A tuple of two references to a tuple of two references ... ``depth`` deep, memoised."""
    out = b"K\x01q\x00"
    for i in range(depth):
        out += b"h%ch%c\x86q%c" % (i, i, i + 1)
    return out


def damage_file(root, rng):
    """Damages one file or folder under ``root`` (a table's copy, or the pickle); says how."""
    if os.path.islink(root) or (os.path.exists(root) and not os.path.isdir(root) and not os.path.isfile(root)):
        return "nothing left to damage"
    if os.path.isfile(root):
        return damage_pickle(root, rng)
    # regular files only: reading a FIFO left by an earlier damage would block,
    # and copying a link to /dev/zero would fill the disk
    files = [f for f in _files_of(root) if os.path.isfile(f) and not os.path.islink(f)]
    if not files:
        return "nothing left to damage"
    target = rng.choice(files)
    name = os.path.relpath(target, root)
    how = rng.random()
    if how < 0.06:
        os.remove(target)
        return name + ": removed"
    if how < 0.10:
        os.remove(target)
        os.mkfifo(target)
        return name + ": fifo"
    if how < 0.14:
        os.remove(target)
        os.symlink("/dev/zero", target)
        return name + ": /dev/zero"
    if how < 0.22:
        other = rng.choice([f for f in files if f != target] or files)
        if other != target:
            shutil.copy(other, target)
        return name + ": copy of " + os.path.relpath(other, root)
    if how < 0.26 and name.endswith(".blp"):
        # a chunk beyond the stored length
        shutil.copy(target, os.path.join(os.path.dirname(target), "__%d.blp" % rng.randrange(5, 40)))
        return name + ": extra chunk"
    if name.endswith(".blp"):
        return name + ": " + damage_bytes(target, rng)
    return name + ": " + damage_json(target, rng)


# -- running ---------------------------------------------------------------------------

def _sanitized():
    """Whether the interpreter runs with AddressSanitizer loaded (scripts/sanitize.sh)."""
    return "libasan" in os.environ.get("LD_PRELOAD", "")


# AddressSanitizer reserves terabytes of address space for its shadow memory,
# so under it the sanitizer's allocator bounds the child instead of RLIMIT_AS:
# an allocation above the bound gives MemoryError, and a child whose resident
# memory passes it ends with a report
SANITIZED_MEMORY_MB = 3072


def _limits(memory_mb):
    def apply():
        if not _sanitized():
            limit = memory_mb * 1024 * 1024
            resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
        resource.setrlimit(resource.RLIMIT_CORE, (0, 0))
    return apply


class Child(object):
    """One child interpreter answering trials one at a time, each within a time limit."""

    def __init__(self, env, memory_mb):
        code = CHILD % {"ids": IDS}
        self.proc = subprocess.Popen([sys.executable, "-c", code], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, env=env, preexec_fn=_limits(memory_mb), bufsize=0)
        self._buf = b""
        ready = self._line(120)
        if ready is None or json.loads(ready) != ["ready"]:
            err = self.stop()
            raise RuntimeError("the child did not start: " + err[-2000:])

    def _line(self, timeout):
        end = time.monotonic() + timeout
        while b"\n" not in self._buf:
            left = end - time.monotonic()
            if left <= 0:
                return None
            r, _, _ = select.select([self.proc.stdout], [], [], left)
            if not r:
                return None
            chunk = os.read(self.proc.stdout.fileno(), 65536)
            if not chunk:
                return ""
            self._buf += chunk
        line, self._buf = self._buf.split(b"\n", 1)
        return line.decode()

    def ask(self, trial, store, path, timeout):
        """("ok", digest) | ("error", text) | ("memory", text) | ("crash", text) | ("hang", "")."""
        try:
            self.proc.stdin.write((json.dumps([trial, store, path]) + "\n").encode())
        except BrokenPipeError:
            return ("crash", self.stop())
        line = self._line(timeout)
        if line is None:
            self.stop()
            return ("hang", "no answer in %gs" % timeout)
        if line == "":
            err = self.stop()
            rc = self.proc.returncode
            if "MemoryError" in err or "std::bad_alloc" in err:
                return ("memory", err[-500:])
            return ("crash", "exit %s: %s" % (rc, err[-1500:]))
        answer = json.loads(line)
        return tuple(answer[1:])

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        try:
            _, err = self.proc.communicate(timeout=10)
        except Exception:
            err = b""
        return (err or b"").decode(errors="replace")


def _env():
    here = os.path.dirname(os.path.abspath(__file__))
    import talvery
    package_root = os.path.dirname(os.path.dirname(os.path.abspath(talvery.__file__)))
    path = [package_root, here, os.environ.get("PYTHONPATH", "")]
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in path if p))
    if _sanitized():
        options = [env.get("ASAN_OPTIONS", ""), "allocator_may_return_null=1",
                   "max_allocation_size_mb=%d" % SANITIZED_MEMORY_MB, "hard_rss_limit_mb=%d" % SANITIZED_MEMORY_MB]
        env["ASAN_OPTIONS"] = ":".join(o for o in options if o)
    return env


def run(trials=200, seed=1, workers=4, timeout=20.0, memory_mb=3072, keep=None, pairs=0.3, log=None):
    """Runs the trials; returns {"counts": {(store, outcome): n}, "bad": [...], "differs": [...],
    "unnamed": [...]}, the lists of (trial, file, damage, outcome, detail)."""
    tmp = keep or tempfile.mkdtemp(prefix="damage_bundles_")
    os.makedirs(tmp, exist_ok=True)
    try:
        return _run(tmp, trials, seed, workers, timeout, memory_mb, pairs, log)
    finally:
        if keep is None:
            shutil.rmtree(tmp, ignore_errors=True)


def _run(tmp, trials, seed, workers, timeout, memory_mb, pairs, log):
    rng = random.Random(seed)
    sample = make_bundle(os.path.join(tmp, "sample"))
    env = _env()
    # the sound answers
    child = Child(env, memory_mb)
    clean = {}
    try:
        for name, store in FILES.items():
            outcome = child.ask(name, store, os.path.join(sample, name), 120)
            if outcome[0] != "ok":
                raise RuntimeError("the sound sample does not read: %s %r" % (name, outcome))
            clean[name] = outcome[1]
    finally:
        child.stop()

    plan = []
    names = sorted(FILES)
    for t in range(trials):
        name = rng.choice(names)
        dst = os.path.join(tmp, "t%05d" % t, name)
        src = os.path.join(sample, name)
        os.makedirs(os.path.dirname(dst))
        if os.path.isdir(src):
            shutil.copytree(src, dst)
        else:
            shutil.copy(src, dst)
        trng = random.Random(rng.random())
        what = [damage_file(dst, trng)]
        if trng.random() < pairs and os.path.exists(dst):
            try:
                what.append(damage_file(dst, trng))
            except (OSError, IndexError, ValueError, shutil.Error) as e:
                # the first damage removed what the second needs
                what.append("second damage failed: %s" % e)
        plan.append((t, name, dst, "; ".join(what)))

    counts = collections.Counter()
    bad, differs, unnamed = [], [], []
    lock = threading.Lock()
    queue = list(plan)

    def worker():
        child = None
        while True:
            with lock:
                if not queue:
                    break
                t, name, path, what = queue.pop()
            if child is None:
                child = Child(env, memory_mb)
            outcome = child.ask(t, FILES[name], path, timeout)
            kind, detail = outcome[0], outcome[1] if len(outcome) > 1 else ""
            if kind == "ok":
                kind = "same" if detail == clean[name] else "differs"
            elif kind == "error":
                # a refusal should say which file it is about
                kind = "refused" if name in detail else "unnamed"
            if kind in BAD:
                child = None  # it is gone
            with lock:
                counts[(FILES[name], kind)] += 1
                entry = (t, name, what, kind, detail)
                if kind in BAD:
                    bad.append(entry)
                elif kind == "differs":
                    differs.append(entry)
                elif kind == "unnamed":
                    unnamed.append(entry)
                if log:
                    log(entry)
        if child is not None:
            child.stop()

    threads = [threading.Thread(target=worker) for _ in range(max(1, workers))]
    for th in threads:
        th.start()
    for th in threads:
        th.join()
    return {"counts": counts, "bad": sorted(bad), "differs": sorted(differs), "unnamed": sorted(unnamed)}


def report(result, out=sys.stdout, verbose=False):
    counts = result["counts"]
    stores = sorted({s for s, _ in counts})
    kinds = ["refused", "unnamed", "same", "differs"] + list(BAD)
    out.write("{:<12}".format("store") + "".join("{:>9}".format(k) for k in kinds) + "\n")
    for s in stores:
        out.write("{:<12}".format(s) + "".join("{:>9}".format(counts.get((s, k), 0)) for k in kinds) + "\n")
    for t, name, what, kind, detail in result["bad"]:
        out.write("%s: trial %d, %s (%s): %s\n" % (kind.upper(), t, name, what, detail[:500]))
    for t, name, what, kind, detail in result["unnamed"]:
        out.write("unnamed: trial %d, %s (%s): %s\n" % (t, name, what, detail[:300]))
    if verbose:
        for t, name, what, kind, detail in result["differs"]:
            out.write("differs: trial %d, %s (%s)\n" % (t, name, what))


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--trials", type=int, default=2000)
    p.add_argument("--seed", type=int, default=1)
    p.add_argument("--workers", type=int, default=4)
    p.add_argument("--timeout", type=float, default=20.0)
    p.add_argument("--memory", type=int, default=3072, help="address-space limit of a child, MB")
    p.add_argument("--keep", help="keep the damaged copies in this folder")
    p.add_argument("--verbose", action="store_true", help="list the silent differences too")
    a = p.parse_args(argv)
    result = run(a.trials, a.seed, a.workers, a.timeout, a.memory, a.keep)
    report(result, verbose=a.verbose)
    return 1 if result["bad"] else 0


if __name__ == "__main__":
    sys.exit(main())
