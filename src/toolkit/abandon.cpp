#include "toolkit/abandon.hpp"

#include "toolkit/boundary.hpp"
#include "toolkit/modglobals.hpp"

namespace tv {

void warn_abandoned(PyObject* globals, const char* template_text, const char* name) {
  // In the order the expression evaluates: the logger's method, then its argument.
  py::str logger_name("user_system_log"), translate_name("_");
  py::object warn = read_global(globals, logger_name.ptr()).attr("warn");
  py::object translate = read_global(globals, translate_name.ptr());
  py::object text = steal(PyObject_CallOneArg(translate.ptr(), py::str(template_text).ptr()));
  py::object filled = text.attr("format")(py::str(name));
  steal(PyObject_CallOneArg(warn.ptr(), filled.ptr()));
}

}  // namespace tv
