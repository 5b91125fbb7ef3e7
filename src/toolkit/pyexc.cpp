/*
 * Carries Python exceptions through C++ code with the state the interpreter would keep: context,
 * traceback, the handled exception and a tag attribute. The raising functions set the
 * interpreter's pending error and then throw py::error_already_set, which takes that error over.
 * fetch_error and restore_error move the pending error out and back without a throw. Version
 * checks choose between the one-object error API and the older type, value, traceback triple.
 */
#include "toolkit/pycompat.hpp"
#include "toolkit/pyexc.hpp"

#include "toolkit/modattr.hpp"

namespace tv {

namespace {

py::object exc_type_enum() { return py::module_::import("talvery.const").attr("EXC_TYPE"); }

}  // namespace

void set_context(py::handle exc, py::handle context) {
  // A null or None context leaves an existing __context__ alone rather than clearing it.
  if (!exc || !context || exc.ptr() == context.ptr() || context.is_none()) return;
  Py_INCREF(context.ptr());
  PyException_SetContext(exc.ptr(), context.ptr());  // steals
}

py::object caught_exception(const py::error_already_set& e) {
  py::object exc = e.value();
  if (e.trace() && !e.trace().is_none()) {
    // An exception that already has a __traceback__ keeps it; the carried one only fills an empty
    // slot.
    PyObject* own = PyException_GetTraceback(exc.ptr());  // new reference or null
    if (!own && PyException_SetTraceback(exc.ptr(), e.trace().ptr()) < 0) throw py::error_already_set();
    Py_XDECREF(own);
  }
  return exc;
}

void raise_object(py::handle exc) {
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())), exc.ptr());
  throw py::error_already_set();
}

void raise_in_context(py::handle exc, py::handle context) {
  py::object value = py::reinterpret_borrow<py::object>(exc);
  // A class is called without arguments, and an error from its constructor propagates instead. The
  // call may also return something that is no exception, hence the check on the result.
  if (PyExceptionClass_Check(exc.ptr())) value = value();
  if (!PyExceptionInstance_Check(value.ptr())) {
    PyErr_SetString(PyExc_TypeError, "exceptions must derive from BaseException");
    throw py::error_already_set();
  }
  // Setting the error chains to whatever is being handled in the caller;
  // the exception we were handling in C++ is the one that counts.
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(value.ptr())), value.ptr());
  // Has to come after PyErr_SetObject, which writes __context__ itself. The pending error is this
  // same object, so the change is seen when it is thrown.
  set_context(value, context);
  throw py::error_already_set();
}

void raise_in_context(PyObject* type, const std::string& msg, py::handle context) {
  py::object value = py::reinterpret_borrow<py::object>(type)(py::str(msg));
  raise_in_context(value, context);
}

bool except_matches(py::handle exc, py::handle clause) {
  bool valid = true;
  if (PyTuple_Check(clause.ptr())) {
    // Every entry is checked before matching, so (ValueError, 3) is a TypeError even for a
    // ValueError. An empty tuple is valid and matches nothing.
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(clause.ptr()); ++i) {
      if (!PyExceptionClass_Check(PyTuple_GET_ITEM(clause.ptr(), i))) valid = false;
    }
  } else {
    valid = PyExceptionClass_Check(clause.ptr());
  }
  if (!valid) {
    PyErr_SetString(PyExc_TypeError, "catching classes that do not inherit from BaseException is not allowed");
    throw py::error_already_set();
  }
  return PyErr_GivenExceptionMatches(exc.ptr(), clause.ptr()) != 0;
}

void raise_not_implemented() {
  PyErr_SetNone(PyExc_NotImplementedError);
  throw py::error_already_set();
}

#if PY_VERSION_HEX >= 0x030B0000
// The saved reference is owned until the destructor; setting the handled exception does not steal
// it.
HandledException::HandledException(py::handle exc) : saved_(PyErr_GetHandledException()) {
  PyErr_SetHandledException(exc && !exc.is_none() ? exc.ptr() : nullptr);
}

HandledException::~HandledException() {
  PyErr_SetHandledException(saved_);
  Py_XDECREF(saved_);
}
#else
HandledException::HandledException(py::handle exc) {
  PyErr_GetExcInfo(&saved_type_, &saved_value_, &saved_tb_);
  if (exc && !exc.is_none()) {
    PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr()));
    PyObject* tb = PyException_GetTraceback(exc.ptr());  // new reference or null
    // PyErr_SetExcInfo steals all three references, so the borrowed type and value need their own.
    Py_INCREF(type);
    Py_INCREF(exc.ptr());
    PyErr_SetExcInfo(type, exc.ptr(), tb);
  } else {
    PyErr_SetExcInfo(nullptr, nullptr, nullptr);
  }
}

HandledException::~HandledException() { PyErr_SetExcInfo(saved_type_, saved_value_, saved_tb_); }
#endif

py::object exception_tag(py::handle exc) {
  py::object tag = lookup_attr(exc, py::str(kExcTagName));
  return tag ? tag : exc_type_enum().attr("NOTSET");
}

py::handle tag_exception(py::handle exc, const char* member, bool force) {
  py::object tag = exception_tag(exc);
  py::object enum_cls = exc_type_enum();
  // An explicit NOTSET tag counts as untagged and is replaced.
  if (tag.equal(enum_cls.attr("NOTSET")) || force) {
    if (PyObject_SetAttrString(exc.ptr(), kExcTagName, enum_cls.attr(member).ptr()) < 0) {
      throw py::error_already_set();
    }
  }
  return exc;
}

py::object fetch_error() {
#if PY_VERSION_HEX >= 0x030C0000
  return py::reinterpret_steal<py::object>(PyErr_GetRaisedException());
#else
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  if (!type) return py::object();
  PyErr_NormalizeException(&type, &value, &tb);
  // Before 3.12 the traceback travels beside the value, so it is attached here before the separate
  // reference is dropped.
  if (tb && value) PyException_SetTraceback(value, tb);
  Py_XDECREF(type);
  Py_XDECREF(tb);
  return py::reinterpret_steal<py::object>(value);
#endif
}

void restore_error(py::handle exc) {
#if PY_VERSION_HEX >= 0x030C0000
  PyErr_SetRaisedException(Py_NewRef(exc.ptr()));
#else
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr()));
  Py_INCREF(type);
  Py_INCREF(exc.ptr());
  // PyErr_Restore steals its three arguments; the traceback getter already returns a new
  // reference, or null.
  PyErr_Restore(type, exc.ptr(), PyException_GetTraceback(exc.ptr()));
#endif
}

}  // namespace tv
