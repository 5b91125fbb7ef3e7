/*
 * Builds the objects that raw builtins receive as `self`, in three forms: a module with an array
 * of references in its state, a small object that borrows that array while owning the module, and
 * an object whose fields after the header are themselves the references. Each comes with hooks
 * that let the cyclic collector visit and clear what it owns. A state module is made first, then
 * filled through the slot setters; a member state made from it sees later slot changes too, since
 * both read the same array.
 */
#include "toolkit/statemod.hpp"

#include <cstring>
#include <string>

#include "toolkit/heaptype.hpp"
#include "toolkit/modglobals.hpp"

namespace tv {

namespace {

// `refs` is declared with one element but runs on past the struct: the module state is allocated
// large enough for `n` of them.
struct Slots {
  Py_ssize_t n;
  PyObject* refs[1];
};

Slots* slots_of(PyObject* m) { return static_cast<Slots*>(PyModule_GetState(m)); }

int st_traverse(PyObject* m, visitproc visit, void* arg) {
  // The state pointer can be null when the module has no state memory, so the hooks check it
  // before reading `n`.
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

// Harmless after st_clear has already run, because Py_CLEAR left each slot null.
void st_free(void* m) { st_clear(static_cast<PyObject*>(m)); }

}  // namespace

py::object make_state_module(const char* name, Py_ssize_t n) {
  // One definition per state module, kept for the life of the process as the
  // interpreter requires; it is a plain C struct, no Python object.
  auto* def = new PyModuleDef{PyModuleDef_HEAD_INIT, nullptr, nullptr, 0, nullptr, nullptr, nullptr, nullptr, nullptr};
  def->m_name = strdup(name);
  // With 8-byte pointers, n = 3 gives 8 + 24 = 32 bytes. For n = 0 one unused element is still
  // allocated, while `n` stays 0 and the hooks visit nothing.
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

// `i` must lie within the count given to make_state_module. The new value is in place before the
// old one is released, since that release may run code that reads the slot. A null `value` empties
// the slot.
void set_slot(PyObject* state, Py_ssize_t i, py::handle value) {
  PyObject** refs = state_slots(state);
  PyObject* old = refs[i];
  Py_XINCREF(value.ptr());
  refs[i] = value.ptr();
  Py_XDECREF(old);
}

void set_slot_name(PyObject* state, Py_ssize_t i, const char* text) { set_slot(state, i, interned(text)); }

void set_slot_names(PyObject* state, std::initializer_list<std::pair<int, const char*>> names) {
  // When a slot is listed twice, the later text replaces the earlier one.
  for (const auto& [slot, text] : names) set_slot_name(state, slot, text);
}

namespace {

int ms_traverse(PyObject* self, visitproc visit, void* arg) {
  // Only the module reference is visited: the slots belong to the module, and reporting them here
  // would make the collector count references this object does not own.
  Py_VISIT(reinterpret_cast<MemberState*>(self)->state);
  Py_VISIT(Py_TYPE(self));
  return 0;
}

int ms_clear(PyObject* self) {
  Py_CLEAR(reinterpret_cast<MemberState*>(self)->state);
  return 0;
}

// An instance made from Python would have no state or slots behind it, so construction is refused.
PyObject* ms_new(PyTypeObject* tp, PyObject*, PyObject*) {
  PyErr_Format(PyExc_TypeError, "cannot create '%s' instances", tp->tp_name);
  return nullptr;
}

}  // namespace

py::object make_member_state(py::handle state, const char* module, const char* class_qualname) {
  // One type per class; its name is kept for the life of the process, as
  // the interpreter requires of a type made from a spec (a plain C string).
  const std::string full = std::string(module) + "." + class_qualname;
  PyType_Slot type_slots[] = {
      {Py_tp_traverse, reinterpret_cast<void*>(ms_traverse)},
      {Py_tp_clear, reinterpret_cast<void*>(ms_clear)},
      {Py_tp_dealloc, reinterpret_cast<void*>(gc_dealloc)},
      {Py_tp_new, reinterpret_cast<void*>(ms_new)},
      {0, nullptr},
  };
  PyType_Spec spec = {strdup(full.c_str()), static_cast<int>(sizeof(MemberState)), 0,
                      Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC, type_slots};
  py::object tp = py::reinterpret_steal<py::object>(PyType_FromSpec(&spec));
  if (!tp) throw py::error_already_set();
  // the nested name, as a class statement inside another would give it
  if (PyObject_SetAttrString(tp.ptr(), "__qualname__", py::str(class_qualname).ptr()) < 0) {
    throw py::error_already_set();
  }
  auto* tpo = reinterpret_cast<PyTypeObject*>(tp.ptr());
  auto* ms = PyObject_GC_New(MemberState, tpo);
  if (!ms) throw py::error_already_set();
  // PyObject_GC_New leaves these fields uninitialised, so both are set before tracking lets the
  // collector traverse the object. The owned `state` reference keeps the memory behind `slots`
  // alive.
  ms->state = py::reinterpret_borrow<py::object>(state).release().ptr();
  ms->slots = state_slots(state.ptr());
  PyObject_GC_Track(reinterpret_cast<PyObject*>(ms));
  return py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(ms));
}

namespace {

// The references of a ref state: every field after the header.
PyObject** ref_fields(PyObject* self, Py_ssize_t* n) {
  // The count comes from the type's size: with a 16-byte header and 8-byte pointers, a basicsize
  // of 40 gives (40 - 16) / 8 = 3 references.
  const size_t bytes = static_cast<size_t>(Py_TYPE(self)->tp_basicsize) - sizeof(PyObject);
  *n = static_cast<Py_ssize_t>(bytes / sizeof(PyObject*));
  return reinterpret_cast<PyObject**>(reinterpret_cast<char*>(self) + sizeof(PyObject));
}

int rs_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  Py_ssize_t n;
  PyObject** refs = ref_fields(self, &n);
  for (Py_ssize_t i = 0; i < n; ++i) Py_VISIT(refs[i]);
  return 0;
}

int rs_clear(PyObject* self) {
  Py_ssize_t n;
  PyObject** refs = ref_fields(self, &n);
  for (Py_ssize_t i = 0; i < n; ++i) Py_CLEAR(refs[i]);
  return 0;
}

}  // namespace

py::object make_ref_state(const char* type_name, Py_ssize_t basicsize) {
  PyType_Slot type_slots[] = {
      {Py_tp_dealloc, reinterpret_cast<void*>(gc_dealloc)},
      {Py_tp_traverse, reinterpret_cast<void*>(rs_traverse)},
      {Py_tp_clear, reinterpret_cast<void*>(rs_clear)},
      {0, nullptr},
  };
  PyType_Spec spec = {strdup(type_name), static_cast<int>(basicsize), 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC,
                      type_slots};
  py::object tp = py::reinterpret_steal<py::object>(PyType_FromSpec(&spec));
  if (!tp) throw py::error_already_set();
  // zeroed and tracked by the collector
  PyObject* st = PyType_GenericAlloc(reinterpret_cast<PyTypeObject*>(tp.ptr()), 0);
  if (!st) throw py::error_already_set();
  // The instance holds its own reference to its type, which therefore survives the release of `tp`
  // here.
  return py::reinterpret_steal<py::object>(st);
}

}  // namespace tv
