"""Damaged bundle files, once for every store: each store opens its file through
the same checked opener, so each kind of damage gives every store the same
clean Python error naming the file (and the column of a table), never a crash.

The stores run in child interpreters under a time and an address-space limit,
so a crash, a hang or a runaway allocation shows as a failed case rather than
a lost run: one child per store works through every kind of damage, and a
child that dies is restarted after the case it died on.
"""

import json
import os
import re
import shutil
import struct
import subprocess
import sys

import numpy as np
import pytest

import bundle_writer as bw
import damage_bundles

ROWS = 250    # with CHUNKLEN: chunks __0 and __1 full, __2 the partial last one
CHUNKLEN = 100
DAYS = [20100104 + 10000 * (i // 200) + 100 * (i % 200 // 20) + i % 20 for i in range(ROWS)]  # ascending


def _div(day):
    return dict(announcement_date=day, closure_date=day, ex_date=day, payable_date=day, cash_before_tax=0.1,
                round_lot=10)


# store: (writer of a healthy file, the column damaged (None: the file is one array),
#         the child's import and its use of the file)
STORES = {
    "day_bars": (lambda p: bw.write_day_bars(p, "stocks", {"A": {"date": DAYS, "close": np.linspace(5, 9, ROWS),
                                                                 "volume": np.arange(ROWS) * 100.0}},
                                             chunklen=CHUNKLEN),
                 "close",
                 "from talvery.data.kestival import DayBarStore\n"
                 "from talvery.data.converter import StockBarConverter",
                 "DayBarStore(path, StockBarConverter).get_bars('A')"),
    "day_set": (lambda p: bw.write_date_set(p, {"A": DAYS}, chunklen=CHUNKLEN),
                None, "from talvery.data.vesquin import DateSet", "DateSet(path).get_days('A')"),
    "dividends": (lambda p: bw.write_dividends(p, {"A": [_div(d) for d in DAYS]}, chunklen=CHUNKLEN),
                  "cash_before_tax", "from talvery.data.ambrisk import DividendStore",
                  "DividendStore(path).get_dividend('A')"),
    "factors": (lambda p: bw.write_ex_cum_factors(p, {"A": [(d, 1.0 + i) for i, d in enumerate(DAYS)]},
                                                  chunklen=CHUNKLEN),
                "ex_cum_factor", "from talvery.data.fenwold import SimpleFactorStore",
                "SimpleFactorStore(path).get_factors('A')"),
    "calendar": (lambda p: bw.write_trading_dates(p, DAYS, chunklen=CHUNKLEN),
                 None, "from talvery.data.pendrake import TradingDatesStore",
                 "TradingDatesStore(path).get_trading_calendar()"),
    "yield_curve": (lambda p: bw.write_yield_curve(p, DAYS, bw.flat_yield_curve(DAYS), chunklen=CHUNKLEN),
                    "M3", "from talvery.data.ombrist import YieldCurveStore",
                    "YieldCurveStore(path).get_yield_curve(datetime.date(2010, 1, 4), datetime.date(2030, 1, 1), "
                    "None)"),
}

# Reads "<kind> <path>" lines and answers each with a JSON line: the kind, and
# the error's class name, text and cause's class name (no error: None).
CHILD = """
import datetime, json, sys
{imports}
for line in sys.stdin:
    kind, path = json.loads(line)
    try:
        {use}
        out = [kind, None, "", None]
    except Exception as e:
        out = [kind, type(e).__name__, str(e), type(e.__cause__).__name__ if e.__cause__ is not None else None]
    print(json.dumps(out), flush=True)
"""


# -- kinds of damage ---------------------------------------------------------------

def _chunk(where, n):
    return os.path.join(where, "data", "__%d.blp" % n)


def _rewrite(path, fn):
    with open(path, "rb") as f:
        data = bytearray(f.read())
    data = fn(data)
    with open(path, "wb") as f:
        f.write(bytes(data))


def _patch(offset, raw):
    def fn(data):
        data[offset:offset + len(raw)] = raw
        return data
    return fn


def _meta(name, key, value):
    def damage(where):
        meta = os.path.join(where, "meta", name)
        with open(meta) as f:
            content = json.load(f)
        if value is _DELETE:
            del content[key]
        else:
            content[key] = value
        with open(meta, "w") as f:
            json.dump(content, f)
    return damage


def _meta_text(name, text):
    def damage(where):
        meta = os.path.join(where, "meta", name)
        if text is None:
            os.remove(meta)
        else:
            with open(meta, "w") as f:
                f.write(text)
    return damage


def _meta_dtype(fn):
    def damage(where):
        meta = os.path.join(where, "meta", "storage")
        with open(meta) as f:
            content = json.load(f)
        content["dtype"] = fn(np.dtype(content["dtype"])).str
        with open(meta, "w") as f:
            json.dump(content, f)
    return damage


def _file_text(name, text):
    def damage(where):
        with open(os.path.join(where, name), "w") as f:
            f.write(text)
    return damage


def _replace(path, what):
    """``path`` becomes a FIFO ("fifo") or a link to another file."""
    os.remove(path)
    if what == "fifo":
        os.mkfifo(path)
    else:
        os.symlink(what, path)


def _sparse(path, size):
    with open(path, "r+b") as f:
        f.truncate(size)


_DELETE = object()

# kind: (damage of the column's folder (or the array's), the error's class, its
# text after "<file>: column '<column>': " (after "<file>: " for an array; no
# column part for errors bcolz raises on opening), and the class of its cause).
# {where} in the text stands for the damaged folder.
DAMAGE = {
    "none": (lambda w: None, None, "", None),
    # chunk files
    "chunk-cut-short": (lambda w: _rewrite(_chunk(w, 1), lambda d: d[:-5]),
                        "ValueError", r"chunk file {where}/data/__1.blp is truncated: its frame claims", None),
    "chunk-cut-to-header": (lambda w: _rewrite(_chunk(w, 1), lambda d: d[:10]),
                            "ValueError", r"chunk file {where}/data/__1.blp is truncated \(10 bytes\)", None),
    "chunk-removed": (lambda w: os.remove(_chunk(w, 1)),
                      "ValueError", r"chunk file {where}/data/__1.blp is missing or unreadable", None),
    "chunk-first-removed": (lambda w: os.remove(_chunk(w, 0)),
                            "ValueError", r"chunk file {where}/data/__0.blp is missing or unreadable", None),
    "chunk-magic": (lambda w: _rewrite(_chunk(w, 1), _patch(0, b"xxxx")),
                    "ValueError", r"chunk file {where}/data/__1.blp is not a bloscpack file", None),
    "chunk-inverted": (lambda w: _rewrite(_chunk(w, 0), lambda d: d[:16] + bytes(255 - b for b in d[16:])),
                       "ValueError", r"chunk file {where}/data/__0.blp holds items of \d+ bytes, the column's are",
                       None),
    "chunk-blocksize-zero": (lambda w: _rewrite(_chunk(w, 1), _patch(24, bytes(4))),
                             "ValueError", r"chunk file {where}/data/__1.blp has a zero block size", None),
    # a header bcolz only notices while it decompresses the chunk
    "chunk-blosc-version": (lambda w: _rewrite(_chunk(w, 1), _patch(16, bytes([99]))),
                            "RuntimeError", r"fatal error during Blosc decompression", "RuntimeError"),
    # the last, partial chunk: bcolz decompresses it while it opens the container
    "last-frame-and-offset": (lambda w: _rewrite(_chunk(w, 2), lambda d: _patch(32, struct.pack("<I", 0x7FFF0000))(
                                  _patch(28, struct.pack("<I", 0x7FFFFFF0))(d))),
                              "ValueError",
                              r"chunk file {where}/data/__2.blp is truncated: its frame claims 2147483632",
                              None),
    "last-offset": (lambda w: _rewrite(_chunk(w, 2), _patch(32, struct.pack("<I", 0x7FFF0000))),
                    "ValueError", r"chunk file {where}/data/__2.blp has a block offset outside its frame", None),
    "last-cut-40": (lambda w: _rewrite(_chunk(w, 2), lambda d: d[:40]),
                    "ValueError", r"chunk file {where}/data/__2.blp is truncated: its frame claims \d+ of 24 bytes",
                    None),
    "last-cut-20": (lambda w: _rewrite(_chunk(w, 2), lambda d: d[:20]),
                    "ValueError", r"chunk file {where}/data/__2.blp is truncated \(20 bytes\)", None),
    # metadata that disagrees with the chunks: bcolz trusts it, and would overrun its buffers (a
    # store that reads chunks as it goes checks the last one first, which bcolz reads on opening)
    "meta-dtype-narrowed": (_meta("storage", "dtype", "uint8"),
                            "ValueError",
                            r"chunk file {where}/data/__[02].blp holds items of \d bytes, the column's are 1",
                            None),
    # (a table's other columns keep the true length)
    "meta-length": (_meta("sizes", "shape", [ROWS + 40]), "ValueError",
                    r"(meta/sizes gives 290 rows, column '\w+' 250|chunk file {where}/data/__2.blp holds \d+ bytes, "
                    r"the column expects \d+)", None),
    "meta-length-a-chunk-short": (_meta("sizes", "shape", [2 * CHUNKLEN]), "ValueError",
                                  r"(meta/sizes gives 200 rows, column '\w+' 250|"
                                  r"column {where} holds the chunk file __2.blp "
                                  r"beyond its 200 rows)", None),
    "meta-chunklen": (_meta("storage", "chunklen", 4),
                      "ValueError", r"chunk file {where}/data/__3.blp is missing or unreadable", None),
    "meta-chunklen-zero": (_meta("storage", "chunklen", 0),
                           "ValueError", r"column {where} has a chunk length of 0", None),
    "meta-chunklen-huge": (_meta("storage", "chunklen", 2 ** 40),
                           "ValueError", r"column {where} has chunks of \d+ items of \d+ bytes, more than a blosc "
                           r"frame holds", None),
    "meta-dtype-no-size": (_meta("storage", "dtype", "V0"), "ValueError", r"column {where} has items of no size", None),
    # a dtype of the same size: the chunks pass, their bytes would read as something else
    "meta-dtype-swapped": (_meta_dtype(lambda d: d.newbyteorder()),
                           "ValueError", r"meta/storage gives the type '>\w+', of the other byte order", None),
    "meta-dtype-text": (_meta_dtype(lambda d: np.dtype("<U%d" % (d.itemsize // 4))),
                        "ValueError", r"meta/storage gives the type '<U\d', which holds no numbers", None),
    "meta-dtype-time-span": (_meta_dtype(lambda d: np.dtype("<m8[s]") if d.itemsize == 8 else np.dtype("<U1")),
                             "ValueError", r"meta/storage gives the type '(<m8\[s\]|<U1)', which holds no numbers",
                             None),
    # files that are not regular files: a FIFO blocks whoever opens it, a device never ends
    "chunk-fifo": (lambda w: _replace(_chunk(w, 1), "fifo"),
                   "ValueError", r"chunk file {where}/data/__1.blp is not a regular file", None),
    "meta-fifo": (lambda w: _replace(os.path.join(w, "meta", "storage"), "fifo"),
                  "ValueError", r"meta/storage is not a regular file", None),
    "meta-dev-zero": (lambda w: _replace(os.path.join(w, "meta", "sizes"), "/dev/zero"),
                      "ValueError", r"meta/sizes is not a regular file", None),
    "attrs-dev-zero": (lambda w: _replace(os.path.join(w, "__attrs__"), "/dev/zero"),
                       "ValueError", r"__attrs__ is not a regular file", None),
    "attrs-not-json": (_file_text("__attrs__", "{not json"),
                       "ValueError", r"__attrs__ cannot be read", "JSONDecodeError"),
    "meta-huge": (lambda w: _sparse(os.path.join(w, "meta", "storage"), 1 << 30),
                  "ValueError", r"meta/storage holds 1073741824 bytes, more than any such file", None),
    "chunk-extra": (lambda w: shutil.copy(_chunk(w, 0), _chunk(w, 7)),
                    "ValueError", r"column {where} holds the chunk file __7.blp beyond its 250 rows", None),
    # metadata that cannot be read
    "meta-dtype-unknown": (_meta("storage", "dtype", "no such type"),
                           "ValueError", r"meta/storage names no data type numpy knows", "TypeError"),
    "meta-dtype-missing": (_meta("storage", "dtype", _DELETE), "ValueError", r"meta/storage holds no 'dtype'", None),
    "meta-chunklen-text": (_meta("storage", "chunklen", "100"),
                           "ValueError", r"meta/storage holds no integer 'chunklen'", None),
    "meta-shape-missing": (_meta("sizes", "shape", _DELETE),
                           "ValueError", r"meta/sizes holds no length \(a 'shape' list of integers\)", None),
    "meta-sizes-not-json": (_meta_text("sizes", "{"), "ValueError", r"meta/sizes cannot be read", "JSONDecodeError"),
    "meta-storage-not-json": (_meta_text("storage", "{not json"),
                              "ValueError", r"meta/storage cannot be read", "JSONDecodeError"),
    "meta-sizes-not-an-object": (_meta_text("sizes", "[7]"), "ValueError", r"meta/sizes is not a JSON object", None),
    "meta-sizes-missing": (_meta_text("sizes", None), "ValueError", r"meta/sizes is missing", None),
    # metadata that passes the checks but that bcolz itself refuses while it opens the file
    "meta-cparams-missing": (_meta("storage", "cparams", _DELETE), "KeyError", r"'cparams'", "KeyError"),
}
# errors of bcolz's own opening of a column, which name the file and the column
OPENING = set()


def _limited_child(code, input):
    """The child under an address-space limit and a time limit: a FIFO the
    checks let through would block it, a device would fill its memory."""
    try:
        return subprocess.run([sys.executable, "-c", code], input=input, capture_output=True, text=True,
                              env=damage_bundles._env(), timeout=120, preexec_fn=damage_bundles._limits(3072))
    except subprocess.TimeoutExpired as e:
        out = e.stdout.decode() if isinstance(e.stdout, bytes) else (e.stdout or "")
        return subprocess.CompletedProcess(e.cmd, "timeout", out, "no answer within 120 s")


def _run_children(store, cases):
    """Outcome of every case: (class name, text, cause's class name), or ("crash", stderr, None)."""
    imports, use = STORES[store][2:]
    code = CHILD.format(imports=imports, use=use)
    outcomes, todo = {}, list(cases)
    while todo:
        run = _limited_child(code, input="".join(json.dumps(c) + "\n" for c in todo))
        for line in run.stdout.splitlines():
            kind, name, message, cause = json.loads(line)
            outcomes[kind] = (name, message, cause)
        todo = [c for c in todo if c[0] not in outcomes]
        if todo and run.returncode != 0:  # it died (or hung) on the first case it left without an answer
            outcomes[todo[0][0]] = ("crash" if run.returncode != "timeout" else "hang", run.stderr[-3000:], None)
            todo = todo[1:]
        elif todo:
            raise AssertionError("the child stopped early: " + run.stderr[-3000:])
    return outcomes


@pytest.fixture(scope="module")
def outcomes(tmp_path_factory):
    """Every store's outcome for every kind of damage (and the folder damaged),
    computed once per store."""
    cache = {}

    def get(store):
        if store not in cache:
            writer, column = STORES[store][:2]
            cases, folders = [], {}
            for kind, (damage, _, _, _) in sorted(DAMAGE.items()):
                path = writer(str(tmp_path_factory.mktemp(store) / (kind + ".bcolz")))
                folders[kind] = path if column is None else os.path.join(path, column)
                damage(folders[kind])
                cases.append((kind, path))
            paths = dict(cases)
            cache[store] = {k: v + (paths[k], folders[k]) for k, v in _run_children(store, cases).items()}
        return cache[store]

    return get


@pytest.mark.parametrize("kind", sorted(DAMAGE))
@pytest.mark.parametrize("store", sorted(STORES))
def test_damage_raises_a_python_error_naming_the_file(outcomes, store, kind):
    name, message, cause, path, where = outcomes(store)[kind]
    assert name not in ("crash", "hang"), message
    _, want_name, detail, want_cause = DAMAGE[kind]
    column = STORES[store][1]
    assert name == want_name, (name, message)
    if want_name is None:
        return
    prefix = path + (": column '%s'" % column if column and kind not in OPENING else "") + ": "
    pattern = re.escape(prefix) + detail.replace("{where}", re.escape(where))
    if name == "KeyError":
        pattern = "[\"']" + pattern
    assert re.match(pattern, message), (pattern, message)
    assert cause == want_cause, (cause, message)
