/*
 * Creates heap types in two layers, class_from_spec relabelling what type_from_spec builds, and
 * supplies a shared deallocator for their instances; before Python 3.10 the doc text is also
 * restored after creation.
 */
#include "toolkit/heaptype.hpp"

#include <cstring>

namespace tv {
namespace {

#if PY_VERSION_HEX < 0x030A0000
const char* slot_doc(const PyType_Spec* type_spec) {
  for (const PyType_Slot* s = type_spec->slots; s->slot; ++s) {
    if (s->slot == Py_tp_doc) return static_cast<const char*>(s->pfunc);
  }
  return nullptr;
}

// Puts the Py_tp_doc text back whole; the type frees its tp_doc with PyObject_Free.
int keep_signature(PyTypeObject* type, const PyType_Spec* type_spec) {
  const char* doc = slot_doc(type_spec);
  // A doc "T(a)\n--\n\nText" stored as "Text" differs, so it is replaced; equal texts need no
  // work.
  if (!doc || (type->tp_doc && std::strcmp(type->tp_doc, doc) == 0)) return 0;
  std::size_t len = std::strlen(doc) + 1;
  // Allocated before the old text is freed, so running out of memory leaves tp_doc valid.
  char* copy = static_cast<char*>(PyObject_Malloc(len));
  if (!copy) {
    PyErr_NoMemory();
    return -1;
  }
  std::memcpy(copy, doc, len);
  PyObject_Free(const_cast<char*>(type->tp_doc));
  type->tp_doc = copy;
  return 0;
}
#endif

}  // namespace

PyObject* type_from_spec(PyType_Spec* type_spec, PyObject* module, PyObject* bases) {
  PyObject* packed = nullptr;
  if (bases && !PyTuple_Check(bases)) {
    packed = PyTuple_Pack(1, bases);
    if (!packed) return nullptr;
    bases = packed;
  }
  PyObject* type = PyType_FromModuleAndSpec(module, type_spec, bases);
  Py_XDECREF(packed);
#if PY_VERSION_HEX < 0x030A0000
  if (type && keep_signature(reinterpret_cast<PyTypeObject*>(type), type_spec) < 0) {
    Py_DECREF(type);
    return nullptr;
  }
#endif
  return type;
}

PyObject* class_from_spec(PyType_Spec* type_spec, const char* name, PyObject* module) {
  PyObject* type = type_from_spec(type_spec, module);
  if (!type) return nullptr;
  PyObject* text = PyUnicode_FromString(name);
  // This sets only the `__doc__` attribute; tp_doc, where the signature is read from, stays.
  if (!text || PyObject_SetAttrString(type, "__name__", text) < 0 ||
      PyObject_SetAttrString(type, "__doc__", Py_None) < 0) {
    Py_XDECREF(text);
    Py_DECREF(type);
    return nullptr;
  }
  Py_DECREF(text);
  return type;
}

void gc_dealloc(PyObject* self) {
  PyTypeObject* tp = Py_TYPE(self);
  // Untracked first, so a collection started by tp_clear cannot traverse a half-cleared object.
  PyObject_GC_UnTrack(self);
  tp->tp_clear(self);
  tp->tp_free(self);
  // Last, because this may free the type whose slots were just called.
  Py_DECREF(tp);
}

}  // namespace tv
