/*
 * Adds an artificial traceback entry to an error already in flight. The error is set aside while a
 * code object and frame are built, because those calls can fail with errors of their own, then
 * restored so the new entry lands on it.
 */
#include "toolkit/pytrace.hpp"

#include <frameobject.h>

namespace tv {

namespace {

// The pending error, normalised, with its traceback stored on the value too.
void sync_traceback() {
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  if (tb && value) PyException_SetTraceback(value, tb);
  PyErr_Restore(type, value, tb);
}

// Gives a new reference or null; a non-str filename gives null with no error set. A fresh frame
// reports the code's first line, so lineno goes in there.
PyFrameObject* native_frame(py::handle globals, py::handle filename, const char* funcname, int lineno) {
  PyObject* fs_name = PyUnicode_Check(filename.ptr()) ? PyUnicode_EncodeFSDefault(filename.ptr()) : nullptr;
  if (!fs_name) return nullptr;
  PyCodeObject* code = PyCode_NewEmpty(PyBytes_AS_STRING(fs_name), funcname, lineno);
  Py_DECREF(fs_name);
  if (!code) return nullptr;
  PyFrameObject* frame = PyFrame_New(PyThreadState_Get(), code, globals.ptr(), nullptr);
  Py_DECREF(code);
  return frame;
}

}  // namespace

void add_traceback_frame(py::handle globals, py::handle filename, const char* funcname, int lineno) noexcept {
  if (!PyErr_Occurred()) return;
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  PyFrameObject* frame = native_frame(globals, filename, funcname, lineno);
  if (!frame) PyErr_Clear();  // no frame, but the error itself is kept
  PyErr_Restore(type, value, tb);
  if (frame) {
    PyTraceBack_Here(frame);
    Py_DECREF(frame);
  }
  sync_traceback();
}

}  // namespace tv
