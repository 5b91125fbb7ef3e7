#include "toolkit/statemod.hpp"

#include <cstring>

#include "toolkit/modglobals.hpp"

namespace tv {

namespace {

struct Slots {
  Py_ssize_t n;
  PyObject* refs[1];
};

Slots* slots_of(PyObject* m) { return static_cast<Slots*>(PyModule_GetState(m)); }

int st_traverse(PyObject* m, visitproc visit, void* arg) {
  Slots* s = slots_of(m);
  if (!s) return 0;
  for (Py_ssize_t i = 0; i < s->n; ++i) Py_VISIT(s->refs[i]);
  return 0;
}

int st_clear(PyObject* m) {
  Slots* s = slots_of(m);
  if (!s) return 0;
  for (Py_ssize_t i = 0; i < s->n; ++i) Py_CLEAR(s->refs[i]);
  return 0;
}

void st_free(void* m) { st_clear(static_cast<PyObject*>(m)); }

}  // namespace

py::object make_state_module(const char* name, Py_ssize_t n) {
  // One definition per state module, kept for the life of the process as the
  // interpreter requires; it is a plain C struct, no Python object.
  auto* def = new PyModuleDef{PyModuleDef_HEAD_INIT, nullptr, nullptr, 0, nullptr, nullptr, nullptr, nullptr, nullptr};
  def->m_name = strdup(name);
  def->m_size = static_cast<Py_ssize_t>(offsetof(Slots, refs) + sizeof(PyObject*) * (n > 0 ? n : 1));
  def->m_traverse = st_traverse;
  def->m_clear = st_clear;
  def->m_free = st_free;
  PyObject* m = PyModule_Create(def);
  if (!m) throw py::error_already_set();
  Slots* s = slots_of(m);
  std::memset(s, 0, static_cast<size_t>(def->m_size));
  s->n = n;
  return py::reinterpret_steal<py::object>(m);
}

PyObject** state_slots(PyObject* state) { return slots_of(state)->refs; }

void set_slot(PyObject* state, Py_ssize_t i, py::handle value) {
  PyObject** refs = state_slots(state);
  PyObject* old = refs[i];
  Py_XINCREF(value.ptr());
  refs[i] = value.ptr();
  Py_XDECREF(old);
}

void set_slot_name(PyObject* state, Py_ssize_t i, const char* text) { set_slot(state, i, interned(text)); }

}  // namespace tv
