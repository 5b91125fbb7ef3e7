// talvery.utils.hollisk: DiskPersistProvider, the run's state on the local
// disk, one file per key in one folder.
//
// A store never leaves a key's file half written: the bytes go to a temporary
// file in the same folder, are synced, and the temporary file is renamed over
// the key's file; on any failure the temporary file is removed and the
// previous state stays as it was. Keys are plain file names, so no key reaches
// outside the folder.
//
// The file work goes through this module's `os` (read at each call), the
// module a Python implementation would call: it knows the platform's paths,
// flags and rename semantics, and a sync costs far more than the calls.
#include <pybind11/pybind11.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <random>
#include <string>

#include "toolkit/boundary.hpp"
#include "toolkit/capi_module.hpp"
#include "toolkit/modglobals.hpp"
#include "toolkit/pyclass.hpp"
#include "toolkit/pyfunc.hpp"
#include "toolkit/pyops.hpp"

namespace py = pybind11;

namespace {

constexpr const char* kModule = "talvery.utils.hollisk";

// Attempts at a fresh temporary name before the store gives up.
constexpr int kTempAttempts = 16;

struct Names {
  py::str os = tv::interned("os");
  py::str path = tv::interned("path");
  py::str join = tv::interned("join");
  py::str _path = tv::interned("_path");
  py::str makedirs = tv::interned("makedirs");
  py::str chmod = tv::interned("chmod");
  py::str fchmod = tv::interned("fchmod");
  py::str stat = tv::interned("stat");
  py::str st_mode = tv::interned("st_mode");
  py::str open = tv::interned("open");
  py::str write = tv::interned("write");
  py::str fsync = tv::interned("fsync");
  py::str close = tv::interned("close");
  py::str replace = tv::interned("replace");
  py::str unlink = tv::interned("unlink");
  py::str read = tv::interned("read");
  py::str rb = tv::interned("rb");
};

struct Module : tv::NamedGlobals<Names> {
  using NamedGlobals::NamedGlobals;
  py::object os() const { return global(n.os); }
};

using ModulePtr = std::shared_ptr<const Module>;

int os_flag(py::handle os, const char* name) {
  py::object v = py::reinterpret_steal<py::object>(PyObject_GetAttrString(os.ptr(), name));
  if (!v) {
    PyErr_Clear();  // a flag this platform does not have
    return 0;
  }
  return py::cast<int>(v);
}

// Runs `body`; an OSError it raises is dropped (false), anything else passes.
template <typename F>
bool ignoring_os_error(F&& body) {
  try {
    body();
    return true;
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_OSError)) throw;
    return false;
  }
}

// ---- keys ------------------------------------------------------------------------

bool is_separator(Py_UCS4 ch) {
#ifdef _WIN32
  return ch == '/' || ch == '\\' || ch == ':';  // ':' also names a drive or a data stream
#else
  return ch == '/';
#endif
}

// A key names one file directly inside the folder: not empty, not "." or
// "..", no separator, no NUL (so never absolute either). `key` has already
// passed the path join, so it is a text or bytes (or a path-like object
// giving one).
void check_plain_name(py::handle key) {
  PyObject* name = PyOS_FSPath(key.ptr());
  if (!name) throw py::error_already_set();
  py::object owned = py::reinterpret_steal<py::object>(name);
  bool ok = true;
  if (PyUnicode_Check(name)) {
    const Py_ssize_t n = PyUnicode_GET_LENGTH(name);
    const int kind = PyUnicode_KIND(name);
    const void* data = PyUnicode_DATA(name);
    ok = n > 0;
    for (Py_ssize_t i = 0; ok && i < n; ++i) {
      const Py_UCS4 ch = PyUnicode_READ(kind, data, i);
      ok = ch != 0 && !is_separator(ch);
    }
    if (ok && n <= 2) ok = !(PyUnicode_READ(kind, data, 0) == '.' && (n == 1 || PyUnicode_READ(kind, data, 1) == '.'));
  } else if (PyBytes_Check(name)) {
    const Py_ssize_t n = PyBytes_GET_SIZE(name);
    const char* data = PyBytes_AS_STRING(name);
    ok = n > 0;
    for (Py_ssize_t i = 0; ok && i < n; ++i) ok = data[i] != 0 && !is_separator(static_cast<unsigned char>(data[i]));
    if (ok && n <= 2) ok = !(data[0] == '.' && (n == 1 || data[1] == '.'));
  }
  if (!ok) {
    PyObject* r = PyObject_Repr(key.ptr());
    if (!r) throw py::error_already_set();
    PyErr_Format(PyExc_ValueError, "persist key %U is not a plain file name", r);
    Py_DECREF(r);
    throw py::error_already_set();
  }
}

// os.path.join(self._path, key), then the key check: a key of the wrong type
// fails in the join, as it always has.
py::object key_path(const Module& mod, py::handle self, py::handle key) {
  py::object join = py::getattr(py::getattr(mod.os(), mod.n.path), mod.n.join);
  py::object path = join(py::getattr(self, mod.n._path), key);
  check_plain_name(key);
  return path;
}

// ---- store -----------------------------------------------------------------------

// A name no other store uses at the same time: random, fixed in length
// whatever the key's, and shaped like no key the host registers.
py::object temp_name(bool as_bytes) {
  thread_local std::mt19937_64 gen{std::random_device{}() ^ (uint64_t(std::random_device{}()) << 32)};
  static std::atomic<uint64_t> counter{0};
  char buf[48];
  std::snprintf(buf, sizeof buf, ".%016llx%04llx.tmp", (unsigned long long)gen(),
                (unsigned long long)(counter.fetch_add(1) & 0xffff));
  if (as_bytes) return py::bytes(buf);
  return py::str(buf);
}

struct TempFile {
  py::object path;
  py::object fd;  // null once closed
};

TempFile open_temp(const Module& mod, py::handle os, py::handle folder, bool as_bytes) {
  const int flags = os_flag(os, "O_WRONLY") | os_flag(os, "O_CREAT") | os_flag(os, "O_EXCL") | os_flag(os, "O_BINARY") |
                    os_flag(os, "O_CLOEXEC");
  py::object join = py::getattr(py::getattr(os, mod.n.path), mod.n.join);
  for (int attempt = 1;; ++attempt) {
    py::object path = join(folder, temp_name(as_bytes));
    try {
      // 0o666 under the umask: the mode a plain open for writing gives
      py::object fd = tv::call_method(os, mod.n.open, path, py::int_(flags), py::int_(0666));
      return TempFile{path, fd};
    } catch (py::error_already_set& e) {
      if (attempt == kTempAttempts || !e.matches(PyExc_FileExistsError)) throw;
    }
  }
}

// The key's file keeps its permissions across the rename, as it did when it
// was rewritten in place; nothing to do for a new key or without fchmod.
void keep_mode(const Module& mod, py::handle os, py::handle fd, py::handle target) {
  if (!PyObject_HasAttr(os.ptr(), mod.n.fchmod.ptr())) return;
  ignoring_os_error([&] {
    py::object st = tv::call_method(os, mod.n.stat, target);
    py::object mode = py::getattr(st, mod.n.st_mode) & py::int_(07777);
    tv::call_method(os, mod.n.fchmod, fd, mode);
  });
}

void write_all(const Module& mod, py::handle os, py::handle fd, py::handle value) {
  const Py_ssize_t n = PyBytes_GET_SIZE(value.ptr());
  py::object view = tv::steal(PyMemoryView_FromObject(value.ptr()));
  Py_ssize_t done = 0;
  while (done < n) {
    py::object chunk = done ? tv::steal(PySequence_GetSlice(view.ptr(), done, n)) : view;
    const Py_ssize_t written = py::cast<Py_ssize_t>(tv::call_method(os, mod.n.write, fd, chunk));
    if (written <= 0) {
      // a write that makes no progress would loop for ever
      PyErr_SetString(PyExc_OSError, "write made no progress");
      throw py::error_already_set();
    }
    done += written;
  }
}

// The rename itself is made durable by syncing the folder where the platform
// can; the state's bytes are already on disk, so a folder that refuses a sync
// (some file systems, or a platform without folder descriptors) costs only
// that.
void sync_folder(const Module& mod, py::handle os, py::handle folder) {
  const int directory = os_flag(os, "O_DIRECTORY");
  if (!directory) return;
  ignoring_os_error([&] {
    py::object dir = py::reinterpret_borrow<py::object>(folder);
    if (!tv::truthy(dir)) dir = PyBytes_Check(folder.ptr()) ? py::object(py::bytes(".")) : py::object(py::str("."));
    py::object fd = tv::call_method(os, mod.n.open, dir, py::int_(os_flag(os, "O_RDONLY") | directory));
    try {
      tv::call_method(os, mod.n.fsync, fd);
    } catch (py::error_already_set&) {
      ignoring_os_error([&] { tv::call_method(os, mod.n.close, fd); });
      throw;
    }
    tv::call_method(os, mod.n.close, fd);
  });
}

void provider_store(const Module& mod, tv::Call& c) {
  py::handle self = c[0], key = c[1], value = c[2];
  // Made first and always, also under -O: a wrong value must never replace a state.
  if (!PyBytes_Check(value.ptr())) {
    PyErr_SetString(PyExc_AssertionError, "value must be bytes");
    throw py::error_already_set();
  }
  py::object target = key_path(mod, self, key);
  py::object os = mod.os();
  py::object folder = py::getattr(self, mod.n._path);
  PyObject* fs_target = PyOS_FSPath(target.ptr());
  if (!fs_target) throw py::error_already_set();
  const bool as_bytes = PyBytes_Check(fs_target);
  Py_DECREF(fs_target);

  TempFile tmp = open_temp(mod, os, folder, as_bytes);
  try {
    keep_mode(mod, os, tmp.fd, target);
    write_all(mod, os, tmp.fd, value);
    tv::call_method(os, mod.n.fsync, tmp.fd);
    py::object fd = std::move(tmp.fd);
    tv::call_method(os, mod.n.close, fd);
    tv::call_method(os, mod.n.replace, tmp.path, target);
  } catch (...) {
    // Whatever stopped the store (a full disk, an interrupt), the temporary
    // file goes and the key's file is untouched; the error passes unchanged.
    if (tmp.fd) ignoring_os_error([&] { tv::call_method(os, mod.n.close, tmp.fd); });
    ignoring_os_error([&] { tv::call_method(os, mod.n.unlink, tmp.path); });
    throw;
  }
  sync_folder(mod, os, folder);
}

// ---- load ------------------------------------------------------------------------

py::object provider_load(const Module& mod, tv::Call& c) {
  // `large_file` (c[2]) changes nothing: the file is read whole either way.
  py::object target = key_path(mod, c[0], c[1]);
  py::object data;
  py::object file;
  // `open` as a global name: the module's own when it has one, else the builtin
  const bool ok = ignoring_os_error([&] { file = mod.global(mod.n.open)(target, mod.n.rb); });
  if (!ok) return py::none();
  bool read_ok;
  try {
    read_ok = ignoring_os_error([&] { data = tv::call_method(file, mod.n.read); });
  } catch (py::error_already_set&) {
    ignoring_os_error([&] { tv::call_method(file, mod.n.close); });
    throw;
  }
  const bool closed = ignoring_os_error([&] { tv::call_method(file, mod.n.close); });
  if (!read_ok || !closed) return py::none();
  return data;
}

// ---- constructor -----------------------------------------------------------------

void provider_init(const Module& mod, tv::Call& c) {
  py::handle self = c[0], path = c[1];
  if (PyObject_SetAttr(self.ptr(), mod.n._path.ptr(), path.ptr()) < 0) throw py::error_already_set();
  // A folder that already exists (or cannot be made) is left as it is: the
  // problem, if any, shows at the first store. A folder made here is private
  // to its owner whatever the umask.
  try {
    py::object os = mod.os();
    tv::call_method(os, mod.n.makedirs, path, py::int_(0700));
    tv::call_method(os, mod.n.chmod, path, py::int_(0700));
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
  }
}

}  // namespace

PYBIND11_MODULE(hollisk, m) {
  m.doc() = "The disk persist provider: one file per key in one folder.";
  m.attr("os") = py::module_::import("os");
  py::object base = py::module_::import("talvery.interface").attr("AbstractPersistProvider");
  m.attr("AbstractPersistProvider") = base;
  ModulePtr mod = std::make_shared<const Module>(m);

  tv::ClassBuilder cls(kModule, "DiskPersistProvider", py::make_tuple(base));
  cls.attr("__doc__", py::str("Keeps each key's bytes in the file of that name inside one folder."));
  cls.method("__init__", {"self", {"path", "./persist"}}, [mod](tv::Call& c) { provider_init(*mod, c); });
  cls.method(
      "store", {"self", "key", "value"}, [mod](tv::Call& c) { provider_store(*mod, c); },
      "Replaces the key's file with value (bytes) in one step: the old state stays whole until the new "
      "one is on disk.");
  cls.method(
      "load", {"self", "key", {"large_file", false}}, [mod](tv::Call& c) { return provider_load(*mod, c); },
      "The bytes last stored under key, or None when its file cannot be opened or read.");
  m.attr("DiskPersistProvider") = cls.build();
}
