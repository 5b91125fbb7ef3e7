// talvery.utils.wextrin: PersistHelper, which stores the states of the run's
// registered objects through a persist provider and gives them back at
// start, and CoreObjectsPersistProxy, which lets the scheduler take part with
// a jsonpickle document.
//
// persist() runs after every bar in real-time mode, and most states have not
// changed since the last store: each state is hashed in C++ straight from its
// buffer and compared with the digest kept for its key, so an unchanged state
// costs its get_state() call and little else. The digest is MD5 and serves
// only to notice a change; it guards against nothing.
//
// The proxy's document is jsonpickle's with keys=True named outright: keys
// that are not texts (a scheduler's integer or tuple keys) read back as
// themselves, and the format stays the same across jsonpickle's change of
// that default.
//
// The globals (PERSIST_MODE, EVENT, system_log, jsonpickle, OrderedDict) are
// read from this module's dict at each use, so a replaced one takes effect.
#include <pybind11/pybind11.h>

#include <array>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "kernels/md5.hpp"
#include "toolkit/boundary.hpp"
#include "toolkit/modglobals.hpp"
#include "toolkit/pyclass.hpp"
#include "toolkit/pyexc.hpp"
#include "toolkit/pyfunc.hpp"
#include "toolkit/pyops.hpp"
#include "toolkit/unpack.hpp"

namespace py = pybind11;

namespace {

constexpr const char* kModule = "talvery.utils.wextrin";

// The five events after which a real-time run persists, in the order the
// listeners are added.
constexpr const char* kRealTimeEvents[] = {"POST_BEFORE_TRADING", "POST_AFTER_TRADING", "POST_BAR", "DO_PERSIST",
                                           "POST_SETTLEMENT"};

struct Names {
  py::str PERSIST_MODE = tv::interned("PERSIST_MODE");
  py::str EVENT = tv::interned("EVENT");
  py::str system_log = tv::interned("system_log");
  py::str jsonpickle = tv::interned("jsonpickle");
  py::str OrderedDict = tv::interned("OrderedDict");
  py::str REAL_TIME = tv::interned("REAL_TIME");
  py::str _objects = tv::interned("_objects");
  py::str _last_state = tv::interned("_last_state");
  py::str _persist_provider = tv::interned("_persist_provider");
  py::str get_state = tv::interned("get_state");
  py::str set_state = tv::interned("set_state");
  py::str store = tv::interned("store");
  py::str load = tv::interned("load");
  py::str items = tv::interned("items");
  py::str get = tv::interned("get");
  py::str persist = tv::interned("persist");
  py::str add_listener = tv::interned("add_listener");
  py::str exception = tv::interned("exception");
  py::str debug = tv::interned("debug");
  py::str warn = tv::interned("warn");
  py::str dumps = tv::interned("dumps");
  py::str loads = tv::interned("loads");
  py::str encode = tv::interned("encode");
  py::str decode = tv::interned("decode");
  py::str utf_8 = tv::interned("utf-8");
  py::str safe = tv::interned("safe");
  py::str keys = tv::interned("keys");
  py::str scheduler = tv::interned("scheduler");
  py::str persist_fail = tv::interned("PersistHelper.persist fail");
  py::str restore_template = py::str("restore {} with state = {}");
  py::str ignored_template = py::str("core object state for {} ignored");
  py::str duplicated_template = py::str("duplicated persist key found: {}");
};

using Module = tv::NamedGlobals<Names>;

using ModulePtr = std::shared_ptr<const Module>;

// `list(mapping.items())`: the registry as it stands when a pass starts, so
// an object registered by another object's get_state or set_state joins the
// next pass instead of breaking this one.
std::vector<std::pair<py::object, py::object>> registry_items(const Module& mod, py::handle mapping) {
  return tv::item_pairs(tv::call_method(mapping, mod.n.items));
}

// The MD5 digest of a bytes-like state, as hashlib.md5(state).hexdigest()
// gives it, with hashlib's errors for what it refuses.
using Digest = std::array<char, tv::md5::kHexLength>;

Digest digest_of(py::handle state) {
  if (PyUnicode_Check(state.ptr())) {
    PyErr_SetString(PyExc_TypeError, "Strings must be encoded before hashing");
    throw py::error_already_set();
  }
  if (!PyObject_CheckBuffer(state.ptr())) {
    PyErr_SetString(PyExc_TypeError, "object supporting the buffer API required");
    throw py::error_already_set();
  }
  Py_buffer view;
  if (PyObject_GetBuffer(state.ptr(), &view, PyBUF_SIMPLE) < 0) throw py::error_already_set();
  if (view.ndim > 1) {
    PyBuffer_Release(&view);
    PyErr_SetString(PyExc_BufferError, "Buffer must be single dimension");
    throw py::error_already_set();
  }
  Digest d;
  tv::md5::hex_digest(static_cast<const unsigned char*>(view.buf), static_cast<std::size_t>(view.len), d.data());
  PyBuffer_Release(&view);
  return d;
}

py::str digest_text(const Digest& d) {
  return py::reinterpret_borrow<py::str>(tv::steal(PyUnicode_FromStringAndSize(d.data(), (Py_ssize_t)d.size())));
}

// `last == digest` for the entry kept under a key (None when there is none).
bool same_digest(py::handle last, const Digest& d) {
  PyObject* p = last.ptr();
  if (PyUnicode_CheckExact(p)) {
    // the usual entry, a text this helper wrote: compared without a new object
    if (PyUnicode_IS_ASCII(p) && PyUnicode_GET_LENGTH(p) == (Py_ssize_t)d.size()) {
      return std::memcmp(PyUnicode_1BYTE_DATA(p), d.data(), d.size()) == 0;
    }
    return false;
  }
  if (last.is_none()) return false;
  return tv::equals(last, digest_text(d));
}

// `last_state.get(key)`
py::object last_digest(const Module& mod, py::handle last_state, py::handle key) {
  if (PyDict_CheckExact(last_state.ptr())) {
    PyObject* v = PyDict_GetItemWithError(last_state.ptr(), key.ptr());
    if (v) return py::reinterpret_borrow<py::object>(v);
    if (PyErr_Occurred()) throw py::error_already_set();
    return py::none();
  }
  return tv::call_method(last_state, mod.n.get, key);
}

// ---- PersistHelper ----------------------------------------------------------------

void helper_init(const Module& mod, tv::Call& c) {
  py::handle self = c[0], provider = c[1], event_bus = c[2], persist_mode = c[3];
  py::setattr(self, mod.n._objects, mod.global(mod.n.OrderedDict)());
  py::setattr(self, mod.n._last_state, py::dict());
  py::setattr(self, mod.n._persist_provider, provider);
  // Only the member itself selects real-time mode, never its text value.
  py::object real_time = py::getattr(mod.global(mod.n.PERSIST_MODE), mod.n.REAL_TIME);
  if (!tv::equals(persist_mode, real_time)) return;
  // `event_bus.add_listener(EVENT.<name>, self.persist)`, each read anew: every
  // listener is a bound method of its own.
  for (const char* name : kRealTimeEvents) {
    py::object add_listener = py::getattr(event_bus, mod.n.add_listener);
    py::object event = py::getattr(mod.global(mod.n.EVENT), py::str(name));
    add_listener(event, py::getattr(self, mod.n.persist));
  }
}

void helper_register(const Module& mod, tv::Call& c) {
  py::handle self = c[0], key = c[1], obj = c[2];
  py::object objects = py::getattr(self, mod.n._objects);
  if (tv::contains(objects, key)) {
    py::object text = tv::call_method(mod.n.duplicated_template, py::str("format"), key);
    PyErr_SetObject(PyExc_RuntimeError, text.ptr());
    throw py::error_already_set();
  }
  if (PyObject_SetItem(objects.ptr(), key.ptr(), obj.ptr()) < 0) throw py::error_already_set();
}

// One key of a persist pass: the state's digest when it was stored, or
// nothing when it was empty or unchanged.
bool store_if_changed(const Module& mod, py::handle self, py::handle key, py::handle obj, Digest& digest) {
  py::object state = tv::call_method(obj, mod.n.get_state);
  if (!tv::truthy(state)) return false;
  digest = digest_of(state);
  if (same_digest(last_digest(mod, py::getattr(self, mod.n._last_state), key), digest)) return false;
  tv::call_method(py::getattr(self, mod.n._persist_provider), mod.n.store, key, state);
  return true;
}

void helper_persist(const Module& mod, tv::Call& c) {
  py::handle self = c[0];
  for (auto& [key, obj] : registry_items(mod, py::getattr(self, mod.n._objects))) {
    Digest digest;
    bool stored;
    try {
      stored = store_if_changed(mod, self, key, obj, digest);
    } catch (py::error_already_set& e) {
      if (!tv::is_exception(e)) throw;
      // One object's failure never keeps the others from being stored; its
      // digest stays, so the next pass tries again.
      tv::HandledException handled(e.value());
      tv::call_method(mod.global(mod.n.system_log), mod.n.exception, mod.n.persist_fail);
      continue;
    }
    if (!stored) continue;
    py::object last_state = py::getattr(self, mod.n._last_state);
    if (PyObject_SetItem(last_state.ptr(), key.ptr(), digest_text(digest).ptr()) < 0) throw py::error_already_set();
  }
}

void helper_restore(const Module& mod, tv::Call& c) {
  py::handle self = c[0];
  for (auto& [key, obj] : registry_items(mod, py::getattr(self, mod.n._objects))) {
    py::object state = tv::call_method(py::getattr(self, mod.n._persist_provider), mod.n.load, key);
    tv::call_method(mod.global(mod.n.system_log), mod.n.debug, mod.n.restore_template, key, state);
    if (tv::truthy(state)) tv::call_method(obj, mod.n.set_state, state);
  }
}

// ---- CoreObjectsPersistProxy ------------------------------------------------------

void proxy_init(const Module& mod, tv::Call& c) {
  py::dict objects;
  objects[mod.n.scheduler] = c[1];
  py::setattr(c[0], mod.n._objects, objects);
}

py::object proxy_get_state(const Module& mod, tv::Call& c) {
  py::dict result;
  for (auto& [name, obj] : registry_items(mod, py::getattr(c[0], mod.n._objects))) {
    py::object value = tv::call_method(obj, mod.n.get_state);
    // None leaves the object out; a false value (0, [], {}) is a state.
    if (!value.is_none()) result[name] = value;
  }
  py::dict kwargs;
  kwargs[mod.n.keys] = py::bool_(true);
  py::object text = py::getattr(mod.global(mod.n.jsonpickle), mod.n.dumps)(result, **kwargs);
  return tv::call_method(text, mod.n.encode, mod.n.utf_8);
}

void proxy_set_state(const Module& mod, tv::Call& c) {
  py::handle self = c[0];
  py::object text = tv::call_method(c[1], mod.n.decode, mod.n.utf_8);
  // Safe mode: a state file never makes the decoder evaluate text (py/repr
  // entries are imported by name, not eval'd).
  py::object loads = py::getattr(mod.global(mod.n.jsonpickle), mod.n.loads);
  py::dict kwargs;
  kwargs[mod.n.keys] = py::bool_(true);
  kwargs[mod.n.safe] = py::bool_(true);
  py::object document = loads(text, **kwargs);
  py::object items = tv::call_method(document, mod.n.items);
  for (py::handle item : items) {
    auto [name, value] = tv::unpack_pair(item);
    try {
      py::object objects = py::getattr(self, mod.n._objects);
      tv::call_method(tv::steal(PyObject_GetItem(objects.ptr(), name.ptr())), mod.n.set_state, value);
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_KeyError)) throw;
      tv::HandledException handled(e.value());
      py::object text = tv::call_method(mod.n.ignored_template, py::str("format"), name);
      tv::call_method(mod.global(mod.n.system_log), mod.n.warn, text);
    }
  }
}

}  // namespace

PYBIND11_MODULE(wextrin, m) {
  m.doc() = "Persisting and restoring the state of a run's registered objects.";
  m.attr("OrderedDict") = py::module_::import("collections").attr("OrderedDict");
  m.attr("jsonpickle") = py::module_::import("jsonpickle");
  m.attr("PERSIST_MODE") = py::module_::import("talvery.const").attr("PERSIST_MODE");
  m.attr("EVENT") = py::module_::import("talvery.events").attr("EVENT");
  m.attr("system_log") = py::module_::import("talvery.utils.logger").attr("system_log");
  ModulePtr mod = std::make_shared<const Module>(m);

  tv::ClassBuilder helper(kModule, "PersistHelper", py::tuple());
  helper.attr("__doc__",
              py::str("Keeps persistable objects under unique keys; persist() stores each state that is not empty and "
                      "changed since its last store, restore() gives every object its stored state."));
  helper.method("__init__", {"self", "persist_provider", "event_bus", "persist_mode"},
                [mod](tv::Call& c) { helper_init(*mod, c); });
  helper.method(
      "register", {"self", "key", "obj"}, [mod](tv::Call& c) { helper_register(*mod, c); },
      "Adds obj under key; a key registered before raises RuntimeError.");
  helper.method(
      "persist", {"self", "*args"}, [mod](tv::Call& c) { helper_persist(*mod, c); },
      "Stores the states that changed; positional arguments (the event) are ignored.");
  helper.method(
      "restore", {"self"}, [mod](tv::Call& c) { helper_restore(*mod, c); },
      "Gives every registered object its stored state, in registration order.");
  m.attr("PersistHelper") = helper.build();

  tv::ClassBuilder proxy(kModule, "CoreObjectsPersistProxy", py::tuple());
  proxy.attr("__doc__", py::str("The scheduler's state as one jsonpickle document, under the name 'scheduler'."));
  proxy.method("__init__", {"self", "scheduler"}, [mod](tv::Call& c) { proxy_init(*mod, c); });
  proxy.method(
      "get_state", {"self"}, [mod](tv::Call& c) { return proxy_get_state(*mod, c); },
      "The UTF-8 bytes of the JSON document of the sub-objects' states.");
  proxy.method(
      "set_state", {"self", "state"}, [mod](tv::Call& c) { proxy_set_state(*mod, c); },
      "Gives each sub-object its entry of the document; unknown names are logged and skipped.");
  m.attr("CoreObjectsPersistProxy") = proxy.build();
}
