// talvery.core.ulmarest: the set of instruments the strategy watches.
//
// `_set` is the live set: every POST_UNIVERSE_CHANGED carries it, `update`
// binds a new one, and the after-trading clean-up removes de-listed ids from
// it in place, so a listener that kept it sees them go. The state is the
// sorted ids as the standard json encoder writes them, in UTF-8; a set of
// texts is written here directly, anything else through json itself, so the
// bytes and the errors are json's either way.
#include <pybind11/pybind11.h>

#include <string>
#include <string_view>
#include <vector>

#include "kernels/byte_sort.hpp"
#include "kernels/json_text.hpp"
#include "toolkit/boundary.hpp"
#include "toolkit/modattr.hpp"
#include "toolkit/modglobals.hpp"
#include "toolkit/pyops.hpp"
#include "toolkit/pyclass.hpp"
#include "toolkit/pycompat.hpp"
#include "toolkit/pyimport.hpp"

namespace py = pybind11;

namespace {

constexpr const char* kModule = "talvery.core.ulmarest";

py::object environment(const tv::ModuleGlobals& m) { return m.get(tv::interned("Environment")).attr("get_instance")(); }

// env.event_bus.publish_event(Event(EVENT.POST_UNIVERSE_CHANGED, universe=<the live set>))
void publish_changed(const tv::ModuleGlobals& m, py::handle env, py::handle self) {
  py::object type = m.get(tv::interned("EVENT")).attr("POST_UNIVERSE_CHANGED");
  py::dict kw;
  kw["universe"] = self.attr("_set");
  py::object event = m.get(tv::interned("Event"))(type, **kw);
  env.attr("event_bus").attr("publish_event")(event);
}

void update(const tv::ModuleGlobals& m, py::handle self, py::handle universe) {
  py::object items = py::reinterpret_borrow<py::object>(universe);
  // one id or one instrument is never taken apart
  int single = PyUnicode_Check(universe.ptr());
  if (!single) {
    single = PyObject_IsInstance(universe.ptr(), m.get(tv::interned("Instrument")).ptr());
    if (single < 0) throw py::error_already_set();
  }
  if (single) items = py::make_tuple(universe);
  py::object fresh = tv::steal(PySet_New(items.ptr()));
  py::object current = self.attr("_set");
  int differs = PyObject_RichCompareBool(fresh.ptr(), current.ptr(), Py_NE);
  if (differs < 0) throw py::error_already_set();
  if (!differs) return;
  self.attr("_set") = fresh;
  publish_changed(m, environment(m), self);
}

py::object get(const tv::ModuleGlobals& m, py::handle self) {
  py::object current = self.attr("_set");
  if (PySet_CheckExact(current.ptr())) return tv::steal(PySet_New(current.ptr()));  // what copy.copy gives
  return m.get(tv::interned("copy")).attr("copy")(current);
}

// The sorted list as json.dumps writes it, when every element is a text;
// otherwise false, and json itself writes it.
bool write_texts(const py::list& ids, std::string& out) {
  const Py_ssize_t n = PyList_GET_SIZE(ids.ptr());
  out.reserve(static_cast<std::size_t>(n) * 16 + 2);
  out.push_back('[');
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* s = PyList_GET_ITEM(ids.ptr(), i);
    if (!PyUnicode_Check(s)) return false;
#if PY_VERSION_HEX < 0x030C0000
    if (PyUnicode_READY(s) < 0) throw py::error_already_set();
#endif
    if (i) out.append(", ");
    const std::size_t len = static_cast<std::size_t>(PyUnicode_GET_LENGTH(s));
    switch (PyUnicode_KIND(s)) {
      case PyUnicode_1BYTE_KIND: tv::json::append_json_string(out, PyUnicode_1BYTE_DATA(s), len); break;
      case PyUnicode_2BYTE_KIND: tv::json::append_json_string(out, PyUnicode_2BYTE_DATA(s), len); break;
      default: tv::json::append_json_string(out, PyUnicode_4BYTE_DATA(s), len); break;
    }
  }
  out.push_back(']');
  return true;
}

// A set of plain texts of one-byte characters sorts as their bytes do (code
// point order), with no Python comparison per pair, and is written at once.
// False for any other set, which takes the general path.
bool write_sorted_narrow_texts(py::handle set, std::string& out) {
  if (!PySet_CheckExact(set.ptr()) && !PyFrozenSet_CheckExact(set.ptr())) return false;
  std::vector<std::string_view> ids;
  ids.reserve(static_cast<std::size_t>(PySet_GET_SIZE(set.ptr())));
  std::size_t total = 0;
  // iterating an exact set runs no Python code: the texts stay alive in it
  py::object it = tv::steal(PyObject_GetIter(set.ptr()));
  while (PyObject* raw = PyIter_Next(it.ptr())) {
    py::object item = py::reinterpret_steal<py::object>(raw);
    if (!PyUnicode_CheckExact(raw)) return false;
#if PY_VERSION_HEX < 0x030C0000
    if (PyUnicode_READY(raw) < 0) throw py::error_already_set();
#endif
    if (PyUnicode_KIND(raw) != PyUnicode_1BYTE_KIND) return false;
    const std::size_t len = static_cast<std::size_t>(PyUnicode_GET_LENGTH(raw));
    ids.emplace_back(reinterpret_cast<const char*>(PyUnicode_1BYTE_DATA(raw)), len);
    total += len + 4;
  }
  if (PyErr_Occurred()) throw py::error_already_set();
  tv::bytesort::sort(ids);
  out.reserve(total + 2);
  out.push_back('[');
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i) out.append(", ");
    tv::json::append_json_string(out, reinterpret_cast<const Py_UCS1*>(ids[i].data()), ids[i].size());
  }
  out.push_back(']');
  return true;
}

py::object get_state(const tv::ModuleGlobals& m, py::handle self) {
  py::object live = self.attr("_set");
  std::string out;
  if (write_sorted_narrow_texts(live, out)) {
    return tv::steal(PyBytes_FromStringAndSize(out.data(), static_cast<Py_ssize_t>(out.size())));
  }
  out.clear();
  py::list ids = py::reinterpret_steal<py::list>(tv::steal(PySequence_List(live.ptr())).release());
  if (PyList_Sort(ids.ptr()) < 0) throw py::error_already_set();
  if (write_texts(ids, out))
    return tv::steal(PyBytes_FromStringAndSize(out.data(), static_cast<Py_ssize_t>(out.size())));
  py::object text = m.get(tv::interned("json")).attr("dumps")(ids);
  return text.attr("encode")(py::str("utf-8"));
}

void set_state(const tv::ModuleGlobals& m, py::handle self, py::handle state) {
  py::object text = state.attr("decode")(py::str("utf-8"));
  py::object ids = m.get(tv::interned("json")).attr("loads")(text);
  self.attr("update")(ids);
}

// After trading: drop the ids whose instrument is de-listed by the trading
// day. An id the data proxy does not know (None) stays: one unknown id must
// not stop the clean-up, nor the listeners after it.
void clear_de_listed(const tv::ModuleGlobals& m, py::handle self) {
  py::object de_listed = tv::steal(PySet_New(nullptr));
  py::object env = environment(m);
  py::object live = self.attr("_set");
  py::object it = tv::steal(PyObject_GetIter(live.ptr()));
  while (PyObject* raw = PyIter_Next(it.ptr())) {
    py::object id = py::reinterpret_steal<py::object>(raw);
    py::object instrument = env.attr("data_proxy").attr("instruments")(id);
    if (instrument.is_none()) continue;
    py::object when = instrument.attr("de_listed_date");
    py::object now = env.attr("trading_dt");
    if (tv::truthy(tv::steal(PyObject_RichCompare(when.ptr(), now.ptr(), Py_LE)))) {
      if (PySet_Add(de_listed.ptr(), id.ptr()) < 0) throw py::error_already_set();
    }
  }
  if (PyErr_Occurred()) throw py::error_already_set();
  if (PySet_GET_SIZE(de_listed.ptr()) == 0) return;
  // in place: the set object the listeners hold loses the ids too
  py::object current = self.attr("_set");
  self.attr("_set") = tv::steal(PyNumber_InPlaceSubtract(current.ptr(), de_listed.ptr()));
  publish_changed(m, env, self);
}

}  // namespace

PYBIND11_MODULE(ulmarest, m) {
  m.attr("Environment") = tv::import_from("talvery.environment", "Environment");
  m.attr("EVENT") = tv::import_from("talvery.events", "EVENT");
  m.attr("Event") = tv::import_from("talvery.events", "Event");
  m.attr("Instrument") = tv::import_from("talvery.model.instrument", "Instrument");
  m.attr("six") = py::module_::import("six");
  m.attr("json") = py::module_::import("json");
  m.attr("copy") = py::module_::import("copy");

  tv::ModuleGlobals mod(m);
  tv::ClassBuilder cls(kModule, "StrategyUniverse", py::tuple());
  cls.method("__init__", {"self"}, [mod](tv::Call& c) {
    c[0].attr("_set") = tv::steal(PySet_New(nullptr));
    py::object bus = environment(mod).attr("event_bus");
    bus.attr("prepend_listener")(mod.get(tv::interned("EVENT")).attr("AFTER_TRADING"), c[0].attr("_clear_de_listed"));
  });
  cls.method("_clear_de_listed", {"self", "event"}, [mod](tv::Call& c) { clear_de_listed(mod, c[0]); });
  cls.method("update", {"self", "universe"}, [mod](tv::Call& c) { update(mod, c[0], c[1]); });
  cls.method("get", {"self"}, [mod](tv::Call& c) { return get(mod, c[0]); });
  cls.method("get_state", {"self"}, [mod](tv::Call& c) { return get_state(mod, c[0]); });
  cls.method("set_state", {"self", "state"}, [mod](tv::Call& c) { set_state(mod, c[0], c[1]); });
  m.attr("StrategyUniverse") = cls.build();
}
