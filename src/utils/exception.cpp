// talvery.utils.exception: blame for every failure, and the strategy-level
// traceback carrier.
//
// The blame is a tag attribute on the exception object itself, so it travels
// with the exception through every layer. The setters leave an existing tag
// alone unless forced: the first layer that tags an exception decides.
//
// EXC_TYPE and the tag name are read through this module's globals (`const`,
// `EXC_EXT_NAME`) at each use, so a replaced attribute takes effect.
#include <pybind11/pybind11.h>

#include <memory>
#include <vector>

#include "toolkit/capi_module.hpp"
#include "toolkit/modattr.hpp"
#include "toolkit/modglobals.hpp"
#include "toolkit/pyclass.hpp"
#include "toolkit/pyexc.hpp"
#include "toolkit/pyfunc.hpp"
#include "toolkit/pyops.hpp"
#include "toolkit/unpack.hpp"

namespace py = pybind11;

namespace {

constexpr const char* kModule = "talvery.utils.exception";

using tv::equals;
using tv::interned;
using tv::truthy;

// The names this module reads at each use, made once per module.
struct Globals {
  py::dict dict;  // the module's globals
  py::str const_ = interned("const");
  py::str EXC_TYPE = interned("EXC_TYPE");
  py::str EXC_EXT_NAME = interned("EXC_EXT_NAME");
  py::str NOTSET = interned("NOTSET");
  py::str USER_EXC = interned("USER_EXC");
  py::str SYSTEM_EXC = interned("SYSTEM_EXC");

  explicit Globals(py::module_& m) : dict(py::reinterpret_borrow<py::dict>(PyModule_GetDict(m.ptr()))) {}

  // A global read as the module's own code reads it: a missing one is a NameError.
  py::object global(const py::str& name) const {
    PyObject* v = tv::capi::global(dict.ptr(), name.ptr());
    if (!v) throw py::error_already_set();
    return py::reinterpret_borrow<py::object>(v);
  }

  // const.EXC_TYPE.<member>
  py::object exc_type(const py::str& member) const { return getattr(getattr(global(const_), EXC_TYPE), member); }

  static py::object getattr(py::handle obj, const py::str& name) {
    PyObject* v = PyObject_GetAttr(obj.ptr(), name.ptr());
    if (!v) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(v);
  }
};

using GlobalsPtr = std::shared_ptr<const Globals>;

// The tag, or EXC_TYPE.NOTSET when the attribute is missing; only
// AttributeError counts as missing.
py::object read_tag(const Globals& g, py::handle exc) {
  py::object tag = tv::lookup_attr(exc, g.global(g.EXC_EXT_NAME));
  return tag ? tag : g.exc_type(g.NOTSET);
}

void write_tag(const Globals& g, py::handle exc, py::handle tag) {
  py::object name = g.global(g.EXC_EXT_NAME);
  if (PyObject_SetAttr(exc.ptr(), name.ptr(), tag.ptr()) < 0) throw py::error_already_set();
}

py::object patch(const Globals& g, py::handle exc, py::handle force, const py::str& member) {
  py::object tag = read_tag(g, exc);
  if (equals(tag, g.exc_type(g.NOTSET)) || truthy(force)) write_tag(g, exc, g.exc_type(member));
  return py::reinterpret_borrow<py::object>(exc);
}

using tv::unpack;

py::str concat(std::initializer_list<py::handle> parts) {
  py::list l;
  for (py::handle p : parts) l.append(p);
  return py::str("").attr("join")(l);
}

// repr() of a local variable, cut to max_exc_var_len characters (read now);
// a value that cannot be represented never spoils the whole text.
py::object render_value(py::handle self, py::handle value) {
  try {
    py::str text = py::repr(value);
    py::object limit = self.attr("max_exc_var_len");
    py::int_ length(PyObject_Length(text.ptr()));
    PyObject* longer = PyObject_RichCompare(length.ptr(), limit.ptr(), Py_GT);
    if (!longer) throw py::error_already_set();
    if (truthy(py::reinterpret_steal<py::object>(longer))) {
      py::object cut = text[py::slice(py::none(), limit, py::none())];
      return cut + py::str(" ...");
    }
    return std::move(text);
  } catch (py::error_already_set& e) {
    if (!tv::is_exception(e)) throw;
    return py::str("UNREPRESENTABLE VALUE");
  }
}

py::object render_traceback(py::handle self) {
  py::object stacks = self.attr("stacks");
  if (!truthy(stacks)) return self.attr("msg");

  py::list lines;
  lines.append(py::str("Traceback (most recent call last):"));
  for (py::handle entry : stacks) {
    std::vector<py::object> f = unpack(entry, 5);
    const py::object &filename = f[0], &lineno = f[1], &func_name = f[2], &code = f[3], &local_variables = f[4];
    lines.append(concat({py::str("  File "), py::str(filename), py::str(", line "), py::str(lineno), py::str(" in "),
                         py::str(func_name)}));
    lines.append(concat({py::str("    "), py::str(code)}));
    for (py::handle item : local_variables.attr("items")()) {
      auto [name, value] = tv::unpack_pair(item);
      lines.append(concat({py::str("    --> "), py::str(name), py::str(" = "), render_value(self, value)}));
    }
    lines.append(py::str(""));
  }
  py::object exc_type = self.attr("exc_type");
  lines.append(concat({py::str(exc_type.attr("__name__")), py::str(": "), py::str(self.attr("msg"))}));
  return py::str("\n").attr("join")(lines);
}

}  // namespace

PYBIND11_MODULE(exception, m) {
  m.attr("const") = py::module_::import("talvery.const");
  m.attr("EXC_EXT_NAME") = py::str(tv::kExcTagName);
  GlobalsPtr g = std::make_shared<const Globals>(m);

  tv::def(m, "patch_user_exc", {"exc_val", {"force", false}},
          [g](tv::Call& c) { return patch(*g, c[0], c[1], g->USER_EXC); });
  tv::def(m, "patch_system_exc", {"exc_val", {"force", false}},
          [g](tv::Call& c) { return patch(*g, c[0], c[1], g->SYSTEM_EXC); });
  tv::def(m, "get_exc_from_type", {"exc_val"}, [g](tv::Call& c) { return read_tag(*g, c[0]); });
  tv::def(m, "is_user_exc", {"exc_val"},
          [g](tv::Call& c) { return py::bool_(equals(read_tag(*g, c[0]), g->exc_type(g->USER_EXC))); });
  tv::def(m, "is_system_exc", {"exc_val"},
          [g](tv::Call& c) { return py::bool_(equals(read_tag(*g, c[0]), g->exc_type(g->SYSTEM_EXC))); });

  // Tags whatever exception leaves the block, and never swallows it.
  tv::ClassBuilder modify(kModule, "ModifyExceptionFromType", py::tuple());
  modify.method("__init__", {"self", "exc_from_type", {"force", false}}, [](tv::Call& c) {
    c[0].attr("exc_from_type") = c[1];
    c[0].attr("force") = c[2];
  });
  modify.method("__enter__", {"self"}, [](tv::Call& c) { return py::reinterpret_borrow<py::object>(c[0]); });
  modify.method("__exit__", {"self", "exc_type", "exc_val", "exc_tb"}, [g](tv::Call& c) {
    py::handle self = c[0], exc_val = c[2];
    if (exc_val.is_none()) return;
    py::object tag = read_tag(*g, exc_val);
    if (truthy(self.attr("force")) || equals(tag, g->exc_type(g->NOTSET))) {
      write_tag(*g, exc_val, self.attr("exc_from_type"));
    }
  });
  m.attr("ModifyExceptionFromType") = modify.build();

  py::tuple exception_base = py::make_tuple(py::reinterpret_borrow<py::object>(PyExc_Exception));
  tv::ClassBuilder user_error(kModule, "VXUserError", exception_base);
  user_error.attr(tv::kExcTagName, g->exc_type(g->USER_EXC));
  py::object VXUserError = user_error.build();
  m.attr("VXUserError") = VXUserError;
  m.attr("VXInvalidArgument") = tv::ClassBuilder(kModule, "VXInvalidArgument", py::make_tuple(VXUserError)).build();
  m.attr("VXTypeError") = tv::ClassBuilder(kModule, "VXTypeError", py::make_tuple(VXUserError)).build();

  // The record of a failure inside strategy code, rendered as its traceback.
  tv::ClassBuilder custom_error(kModule, "CustomError", py::tuple());
  custom_error.method("__init__", {"self"}, [g](tv::Call& c) {
    py::handle self = c[0];
    self.attr("stacks") = py::list();
    self.attr("msg") = py::none();
    self.attr("exc_type") = py::none();
    self.attr("exc_val") = py::none();
    self.attr("exc_tb") = py::none();
    self.attr("error_type") = g->exc_type(g->NOTSET);
    self.attr("max_exc_var_len") = py::int_(160);
  });
  custom_error.method("set_exc", {"self", "exc_type", "exc_val", "exc_tb"}, [](tv::Call& c) {
    c[0].attr("exc_type") = c[1];
    c[0].attr("exc_val") = c[2];
    c[0].attr("exc_tb") = c[3];
  });
  custom_error.method("set_msg", {"self", "msg"}, [](tv::Call& c) { c[0].attr("msg") = c[1]; });
  // The default mapping is made once, here, and shared by every call that
  // omits it, as a def line's default would be.
  custom_error.method(
      "add_stack_info", {"self", "filename", "lineno", "func_name", "code", {"local_variables", py::dict()}},
      [](tv::Call& c) { c[0].attr("stacks").attr("append")(py::make_tuple(c[1], c[2], c[3], c[4], c[5])); });
  custom_error.property("stacks_length", [](tv::Call& c) { return py::int_(py::len(c[0].attr("stacks"))); });
  custom_error.method("__repr__", {"self"}, [](tv::Call& c) { return render_traceback(c[0]); });
  m.attr("CustomError") = custom_error.build();

  // Carries a CustomError; the base initialiser is not run, while args still
  // hold the constructor's arguments.
  tv::ClassBuilder custom_exception(kModule, "CustomException", exception_base);
  custom_exception.method("__init__", {"self", "error"}, [](tv::Call& c) { c[0].attr("error") = c[1]; });
  m.attr("CustomException") = custom_exception.build();
}
