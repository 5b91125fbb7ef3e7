"""DiskPersistProvider: one file per key, stores that never lose the previous state."""
import errno
import inspect
import io
import os
import stat
import subprocess
import sys
import textwrap

import talvery

import pytest

import talvery.utils.hollisk as hollisk
from talvery.const import PERSIST_MODE
from talvery.events import EventBus
from talvery.interface import AbstractPersistProvider
from talvery.utils.hollisk import DiskPersistProvider
from talvery.utils.wextrin import PersistHelper

from persist_doubles import State

# children import the very package under test, installed or built in place
PYTHON_DIR = os.path.dirname(os.path.dirname(os.path.abspath(talvery.__file__)))


@pytest.fixture
def folder(tmp_path):
    return str(tmp_path / "persist")


@pytest.fixture
def disk(folder):
    return DiskPersistProvider(folder)


def mode_of(path):
    return stat.S_IMODE(os.stat(path).st_mode)


def open_fds():
    return set(os.listdir("/proc/self/fd")) if os.path.isdir("/proc/self/fd") else set()


def run_child(script, *flags):
    env = dict(os.environ, PYTHONPATH=PYTHON_DIR)
    out = subprocess.run([sys.executable] + list(flags) + ["-c", textwrap.dedent(script)],
                         env=env, capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    return out.stdout.split()


def test_class_shape():
    assert issubclass(DiskPersistProvider, AbstractPersistProvider)
    assert str(inspect.signature(DiskPersistProvider)) == "(path='./persist')"
    assert str(inspect.signature(DiskPersistProvider.load)) == "(self, key, large_file=False)"


# ---- the folder -----------------------------------------------------------------

def test_default_folder_is_made_private_under_the_working_folder(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    old = os.umask(0)   # even a permissive umask leaves the new folder private
    try:
        p = DiskPersistProvider()
        DiskPersistProvider()   # a second one over the same folder is fine
    finally:
        os.umask(old)
    assert p._path == "./persist"
    assert mode_of(tmp_path / "persist") == 0o700
    assert list(vars(p)) == ["_path"]


def test_missing_parents_are_made_and_an_existing_folder_is_left_as_it_is(tmp_path):
    DiskPersistProvider(str(tmp_path / "a" / "b" / "persist"))
    assert mode_of(tmp_path / "a" / "b" / "persist") == 0o700
    shared = tmp_path / "shared"
    shared.mkdir()
    os.chmod(shared, 0o755)
    DiskPersistProvider(str(shared))
    assert mode_of(shared) == 0o755


@pytest.mark.parametrize("exc", [PermissionError(13, "Permission denied"), OSError(30, "Read-only file system"),
                                 ValueError("embedded null byte")])
def test_errors_of_the_folder_creation_are_discarded(tmp_path, monkeypatch, exc):
    def makedirs(*args):
        raise exc

    monkeypatch.setattr(hollisk, "os", OsWith(makedirs=makedirs))
    assert DiskPersistProvider(str(tmp_path / "p"))._path == str(tmp_path / "p")


def test_an_interrupt_during_the_folder_creation_is_not_swallowed(tmp_path, monkeypatch):
    def makedirs(*args):
        raise KeyboardInterrupt

    monkeypatch.setattr(hollisk, "os", OsWith(makedirs=makedirs))
    with pytest.raises(KeyboardInterrupt):
        DiskPersistProvider(str(tmp_path / "p"))


def test_a_path_object_folder(tmp_path):
    p = DiskPersistProvider(tmp_path / "p")
    p.store("k", b"v")
    assert p.load("k") == b"v" and os.listdir(tmp_path / "p") == ["k"]
    assert mode_of(tmp_path / "p") == 0o700


def test_relative_folder_follows_the_working_folder(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    p = DiskPersistProvider("rel")
    (tmp_path / "other" / "rel").mkdir(parents=True)
    monkeypatch.chdir(tmp_path / "other")
    p.store("k", b"v")
    assert (tmp_path / "other" / "rel" / "k").read_bytes() == b"v"
    assert p.load("k") == b"v"
    assert os.listdir(tmp_path / "rel") == []


def test_a_file_in_place_of_the_folder(tmp_path):
    path = tmp_path / "file"
    path.write_bytes(b"not a folder")
    p = DiskPersistProvider(str(path))
    with pytest.raises(NotADirectoryError):
        p.store("k", b"v")
    assert p.load("k") is None
    assert path.read_bytes() == b"not a folder"


# ---- store and load -------------------------------------------------------------

def test_store_writes_exactly_the_bytes_under_the_key(disk, folder):
    disk.store("context", b"abc")
    assert os.listdir(folder) == ["context"]
    with open(os.path.join(folder, "context"), "rb") as f:
        assert f.read() == b"abc"
    assert disk.load("context") == b"abc"
    disk.store("context", b"x")
    assert disk.load("context") == b"x"
    disk.store("context", b"")
    assert disk.load("context") == b""
    assert os.listdir(folder) == ["context"]


def test_many_stores_leave_only_the_keys_files(disk, folder):
    for i in range(50):
        disk.store("k%d" % (i % 5), os.urandom(i * 100))
    assert sorted(os.listdir(folder)) == ["k0", "k1", "k2", "k3", "k4"]


@pytest.mark.parametrize("kwargs", [{}, {"large_file": True}, {"large_file": False}])
def test_large_file_changes_nothing(disk, kwargs):
    disk.store("big", b"\x00" * 300000)
    assert disk.load("big", **kwargs) == b"\x00" * 300000
    assert disk.load("big", True) == b"\x00" * 300000


def test_missing_state_loads_as_none(disk, folder):
    assert disk.load("never") is None
    disk.store("k", b"v")
    os.remove(os.path.join(folder, "k"))
    os.rmdir(folder)
    assert disk.load("k") is None
    os.makedirs(os.path.join(folder, "k"))   # a folder where the file should be
    assert disk.load("k") is None


def test_load_opens_through_the_modules_open_name(disk, monkeypatch):
    disk.store("k", b"on disk")
    opened = []

    def fake_open(path, mode):
        opened.append((os.path.basename(path), mode))
        if path.endswith("gone"):
            raise FileNotFoundError(path)
        return io.BytesIO(b"from the module's open")

    monkeypatch.setattr(hollisk, "open", fake_open, raising=False)
    assert disk.load("k") == b"from the module's open"
    assert disk.load("gone") is None
    assert opened == [("k", "rb"), ("gone", "rb")]
    monkeypatch.undo()
    assert disk.load("k") == b"on disk"


def test_a_new_file_gets_the_mode_a_plain_open_gives_and_a_kept_file_keeps_its_own(disk, folder):
    old = os.umask(0o022)
    try:
        disk.store("k", b"1")
    finally:
        os.umask(old)
    path = os.path.join(folder, "k")
    assert mode_of(path) == 0o644
    os.chmod(path, 0o600)
    disk.store("k", b"2")
    assert mode_of(path) == 0o600 and disk.load("k") == b"2"


def test_a_link_under_a_key_is_replaced_never_written_through(disk, folder, tmp_path):
    outside = tmp_path / "outside"
    outside.write_bytes(b"keep")
    disk.store("x", b"0")
    os.remove(os.path.join(folder, "x"))
    os.symlink(str(outside), os.path.join(folder, "x"))
    disk.store("x", b"new")
    assert outside.read_bytes() == b"keep"
    assert not os.path.islink(os.path.join(folder, "x")) and disk.load("x") == b"new"


# ---- the bytes check ------------------------------------------------------------

class Blob(bytes):
    pass


@pytest.mark.parametrize("value", ["text", bytearray(b"abc"), memoryview(b"abc"), None, 3, [b"a"]])
def test_a_value_that_is_not_bytes_is_refused_before_anything_is_opened(disk, folder, value):
    disk.store("k", b"previous")
    with pytest.raises(AssertionError) as err:
        disk.store("k", value)
    assert err.value.args == ("value must be bytes",)
    with pytest.raises(AssertionError):
        disk.store("new", value)
    assert disk.load("k") == b"previous"
    assert os.listdir(folder) == ["k"]


def test_a_subclass_of_bytes_is_accepted(disk):
    disk.store("k", Blob(b"abc"))
    assert disk.load("k") == b"abc"


def test_the_bytes_check_is_made_under_python_O(tmp_path):
    folder = str(tmp_path / "p")
    out = run_child("""
        from talvery.utils.hollisk import DiskPersistProvider
        assert False, "assertions are off under -O"
        p = DiskPersistProvider(%r)
        p.store("k", b"previous")
        try:
            p.store("k", "text")
        except AssertionError as e:
            print("refused", e.args == ("value must be bytes",))
        print(p.load("k"))
    """ % folder, "-O")
    assert out == ["refused", "True", "b'previous'"]


# ---- keys -----------------------------------------------------------------------

BAD_KEYS = ["", ".", "..", "../escape", "a/b", "/abs", "sub/", "a\0b", "\0"]


@pytest.mark.parametrize("key", BAD_KEYS + [k.encode() for k in BAD_KEYS])
def test_keys_that_are_not_plain_file_names_are_refused(tmp_path, key):
    as_bytes = isinstance(key, bytes)
    folder = tmp_path / "persist"
    p = DiskPersistProvider(os.fsencode(str(folder)) if as_bytes else str(folder))
    (folder / "escape").write_bytes(b"inside")   # would be loaded by "../persist/escape" style keys
    with pytest.raises(ValueError, match="not a plain file name"):
        p.store(key, b"v")
    with pytest.raises(ValueError, match="not a plain file name"):
        p.load(key)
    assert sorted(os.listdir(tmp_path)) == ["persist"]
    assert os.listdir(folder) == ["escape"]


@pytest.mark.parametrize("key", ["...", ".hidden", "a b", "ключ", "back\\slash", "name.tmp", "~", "-"])
def test_odd_but_plain_names_are_keys(disk, folder, key):
    disk.store(key, b"v")
    assert os.listdir(folder) == [key]
    assert disk.load(key) == b"v"


@pytest.mark.parametrize("key", [b"key", 3, None, ("a",)])
def test_a_key_that_is_not_text_fails_in_the_path_join(disk, folder, key):
    with pytest.raises(TypeError):
        disk.store(key, b"v")
    with pytest.raises(TypeError):
        disk.load(key)
    assert os.listdir(folder) == []


def test_bytes_keys_under_a_bytes_folder(tmp_path):
    p = DiskPersistProvider(os.fsencode(str(tmp_path / "b")))
    p.store(b"k", b"v")
    assert p.load(b"k") == b"v"
    assert os.listdir(tmp_path / "b") == ["k"]


# ---- a store that fails half way ------------------------------------------------

class OsWith(object):
    """The os module with some functions replaced."""

    def __init__(self, **overrides):
        self.__dict__.update(overrides)

    def __getattr__(self, name):
        return getattr(os, name)


def half_then_disk_full():
    calls = []

    def write(fd, data):
        if calls:
            raise OSError(errno.ENOSPC, "No space left on device")
        calls.append(fd)
        return os.write(fd, bytes(data[:len(data) // 2]))
    return write


def failing(name, exc):
    real = getattr(os, name)

    def fn(*args):
        if name == "close":
            real(*args)   # the descriptor is gone whatever close reports
        raise exc
    return fn


FAILURES = {
    "write, disk full half way": lambda: {"write": half_then_disk_full()},
    "write interrupted": lambda: {"write": failing("write", KeyboardInterrupt())},
    "fsync": lambda: {"fsync": failing("fsync", OSError(errno.EIO, "Input/output error"))},
    "close": lambda: {"close": failing("close", OSError(errno.EIO, "Input/output error"))},
    "rename": lambda: {"replace": failing("replace", OSError(errno.EXDEV, "Invalid cross-device link"))},
    "open": lambda: {"open": failing("open", OSError(errno.EMFILE, "Too many open files"))},
}


@pytest.mark.parametrize("step", list(FAILURES))
def test_a_failed_store_keeps_the_previous_state(disk, folder, monkeypatch, step):
    disk.store("state", b"previous state")
    disk.store("other", b"o")
    fds = open_fds()
    overrides = FAILURES[step]()
    monkeypatch.setattr(hollisk, "os", OsWith(**overrides))
    [(name, fn)] = overrides.items()
    with pytest.raises(BaseException) as err:
        disk.store("state", b"n" * 100000)
    assert isinstance(err.value, (OSError, KeyboardInterrupt))
    monkeypatch.undo()
    assert disk.load("state") == b"previous state"
    assert sorted(os.listdir(folder)) == ["other", "state"]
    assert open_fds() == fds
    disk.store("state", b"n" * 100000)
    assert disk.load("state") == b"n" * 100000


def test_short_writes_are_completed(disk, monkeypatch):
    def write(fd, data):
        return os.write(fd, bytes(data[:7]))

    monkeypatch.setattr(hollisk, "os", OsWith(write=write))
    disk.store("k", bytes(range(256)) * 10)
    assert disk.load("k") == bytes(range(256)) * 10


def test_the_state_is_synced_before_the_rename(disk, folder, monkeypatch):
    events = []

    def fsync(fd):
        events.append(("fsync", stat.S_ISDIR(os.fstat(fd).st_mode)))
        return os.fsync(fd)

    def replace(src, dst):
        events.append(("replace", os.path.dirname(src) == os.path.dirname(dst)))
        return os.replace(src, dst)

    monkeypatch.setattr(hollisk, "os", OsWith(fsync=fsync, replace=replace))
    disk.store("k", b"v")
    assert events == [("fsync", False), ("replace", True), ("fsync", True)]


def test_a_folder_under_the_key_fails_the_rename_and_leaves_no_temporary_file(disk, folder):
    os.makedirs(os.path.join(folder, "k", "inside"))
    with pytest.raises(OSError):
        disk.store("k", b"v")
    assert os.listdir(folder) == ["k"]
    assert os.listdir(os.path.join(folder, "k")) == ["inside"]


def test_a_real_write_failure_half_way_keeps_the_previous_state(tmp_path):
    # The file-size limit makes the kernel itself cut the write short, then
    # refuse the rest (EFBIG): a store that dies half way, with no stand-in.
    folder = str(tmp_path / "p")
    out = run_child("""
        import os, resource, signal
        from talvery.const import PERSIST_MODE
        from talvery.events import EventBus
        from talvery.utils import logger
        from talvery.utils.hollisk import DiskPersistProvider
        from talvery.utils.wextrin import PersistHelper

        class Obj(object):
            value = b"previous" * 100
            def get_state(self):
                return self.value

        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        disk = DiskPersistProvider(%r)
        obj = Obj()
        helper = PersistHelper(disk, EventBus(), PERSIST_MODE.ON_CRASH)
        helper.register("state", obj)
        helper.persist()
        soft, hard = resource.getrlimit(resource.RLIMIT_FSIZE)
        resource.setrlimit(resource.RLIMIT_FSIZE, (65536, hard))
        try:
            disk.store("state", b"x" * (1 << 20))
        except OSError as e:
            print("failed", e.errno == 27)
        obj.value = b"y" * (1 << 20)
        with logger.record() as records:
            helper.persist()
        print("logged", [r.text for r in records] == ["PersistHelper.persist fail"])
        print("kept", disk.load("state") == b"previous" * 100, sorted(os.listdir(%r)))
        resource.setrlimit(resource.RLIMIT_FSIZE, (soft, hard))
        helper.persist()
        print("stored", disk.load("state") == obj.value)
    """ % (folder, folder))
    assert out == ["failed", "True", "logged", "True", "kept", "True", "['state']", "stored", "True"]


def test_a_failed_store_through_the_helper_is_retried(disk, monkeypatch, recording_logger):
    obj = State(b"first")
    helper = PersistHelper(disk, EventBus(), PERSIST_MODE.ON_CRASH)
    helper.register("k", obj)
    helper.persist()
    obj.value = b"second"
    monkeypatch.setattr(hollisk, "os", OsWith(write=half_then_disk_full()))
    helper.persist()
    assert recording_logger.texts("system_log", "exception") == ["PersistHelper.persist fail"]
    monkeypatch.undo()
    assert disk.load("k") == b"first"
    helper.persist()
    assert disk.load("k") == b"second"
