#include "toolkit/heaptype.hpp"

#include <cstring>

namespace tv {
namespace {

#if PY_VERSION_HEX < 0x030A0000
const char* spec_doc(const PyType_Spec* spec) {
  for (const PyType_Slot* s = spec->slots; s->slot; ++s) {
    if (s->slot == Py_tp_doc) return static_cast<const char*>(s->pfunc);
  }
  return nullptr;
}

// Puts the spec's doc back whole; the type frees its tp_doc with PyObject_Free.
int keep_signature(PyTypeObject* type, const PyType_Spec* spec) {
  const char* doc = spec_doc(spec);
  if (!doc || (type->tp_doc && std::strcmp(type->tp_doc, doc) == 0)) return 0;
  std::size_t len = std::strlen(doc) + 1;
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

PyObject* type_from_spec(PyType_Spec* spec, PyObject* module, PyObject* bases) {
  PyObject* packed = nullptr;
  if (bases && !PyTuple_Check(bases)) {
    packed = PyTuple_Pack(1, bases);
    if (!packed) return nullptr;
    bases = packed;
  }
  PyObject* type = PyType_FromModuleAndSpec(module, spec, bases);
  Py_XDECREF(packed);
#if PY_VERSION_HEX < 0x030A0000
  if (type && keep_signature(reinterpret_cast<PyTypeObject*>(type), spec) < 0) {
    Py_DECREF(type);
    return nullptr;
  }
#endif
  return type;
}

}  // namespace tv
