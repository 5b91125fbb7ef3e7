// talvery._toolkit: the internal binding toolkit, exposed so the package's
// own tests can exercise it from Python. Nothing else imports it.
#include <pybind11/pybind11.h>

#include <memory>
#include <new>
#include <stdexcept>
#include <string>

#include "toolkit/boundary.hpp"
#include "toolkit/heaptype.hpp"
#include "toolkit/lazyiter.hpp"
#include "toolkit/modattr.hpp"
#include "toolkit/pyclass.hpp"
#include "toolkit/pyexc.hpp"
#include "toolkit/pyfunc.hpp"

namespace py = pybind11;

namespace {

constexpr const char* kModule = "talvery._toolkit";

// Throws the C++ exception named `kind`, for the boundary tests.
[[noreturn]] void throw_kind(const std::string& kind) {
  if (kind == "runtime") throw std::runtime_error("runtime failure");
  if (kind == "value") throw py::value_error("value failure");
  if (kind == "key") throw py::key_error("key failure");
  if (kind == "index") throw std::out_of_range("index failure");
  if (kind == "invalid") throw std::invalid_argument("invalid failure");
  if (kind == "overflow") throw std::overflow_error("overflow failure");
  if (kind == "memory") throw std::bad_alloc();
  if (kind == "python") {
    PyErr_SetString(PyExc_LookupError, "python failure");
    throw py::error_already_set();
  }
  throw 42;  // no exception class at all
}

std::string kind_of(PyObject* arg) { return py::str(arg).cast<std::string>(); }

// The same throw behind each kind of bare C-API entry point.
PyObject* throw_through_call(PyObject*, PyObject* kind) {
  return tv::call_guarded([&]() -> py::object { throw_kind(kind_of(kind)); });
}

PyObject* throw_through_status(PyObject*, PyObject* kind) {
  if (tv::status_guarded([&] { throw_kind(kind_of(kind)); }) < 0) return nullptr;
  Py_RETURN_NONE;
}

PyMethodDef kThrowDefs[] = {
    {"cpp_throw_call_guarded", throw_through_call, METH_O, nullptr},
    {"cpp_throw_status_guarded", throw_through_status, METH_O, nullptr},
};
PyType_Slot kHeapSlots[] = {
    {Py_tp_doc, (void*)"Heap(a, b=1)\n--\n\n"},
    {0, nullptr},
};
PyType_Spec kHeapTypeSpec = {"talvery._toolkit.Heap", 0, 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE, kHeapSlots};

}  // namespace

PYBIND11_MODULE(_toolkit, m) {
  m.doc() = "Internal binding toolkit, exposed for the package's own tests.";

  // Every parameter kind at once; returns what was bound, by name.
  tv::def(
      m, "mixed", {"a", "b", "/", "c", {"d", 4}, "*args", "e", {"f", 6}, "**kwargs"},
      [](tv::Call& c) {
        py::dict out;
        const char* names[] = {"a", "b", "c", "d", "e", "f"};
        for (std::size_t i = 0; i < c.size(); ++i) out[names[i]] = c[i];
        out["args"] = c.varargs;
        out["kwargs"] = c.varkw;
        return out;
      },
      "Binds a, b by position, c, d either way, e, f by keyword.");

  tv::def(m, "no_args", {}, [](tv::Call&) { return py::str("done"); });

  // Builds a published function from a def-line shaped list of parameter
  // texts and a mapping of defaults; calling it returns the bound values by
  // parameter name.
  tv::def(m, "make_function", {"qualname", "params", {"defaults", py::none()}, {"module", kModule}}, [](tv::Call& c) {
    py::dict defaults = c[2].is_none() ? py::dict() : py::dict(py::reinterpret_borrow<py::object>(c[2]));
    tv::Params params;
    auto names = std::make_shared<std::vector<std::string>>();
    std::string varargs, varkw;
    for (py::handle item : c[1]) {
      std::string text = py::str(item);
      py::str key(text);
      if (defaults.contains(key)) {
        params.emplace_back(text.c_str(), py::object(defaults[key]));
      } else {
        params.emplace_back(text);
      }
      if (text == "/" || text == "*") continue;
      if (text.rfind("**", 0) == 0) {
        varkw = text.substr(2);
      } else if (text.rfind("*", 0) == 0) {
        varargs = text.substr(1);
      } else {
        names->push_back(text);
      }
    }
    return tv::function(py::str(c[3]), py::str(c[0]), params, [names, varargs, varkw](tv::Call& call) {
      py::dict out;
      for (std::size_t i = 0; i < call.size(); ++i) out[py::str((*names)[i])] = call[i];
      if (!varargs.empty()) out[py::str(varargs)] = call.varargs;
      if (!varkw.empty()) out[py::str(varkw)] = call.varkw;
      return out;
    });
  });

  // A class with published methods, a settable property and a class attribute.
  tv::ClassBuilder point(kModule, "Point", py::tuple());
  point.attr("kind", py::str("point"));
  point.method("__init__", {"self", "*args", "**kwargs"}, [](tv::Call& c) {
    c[0].attr("args") = c.varargs;
    c[0].attr("kwargs") = c.varkw;
    c[0].attr("_label") = py::none();
  });
  point.method("where", {"self", "x", {"y", 0}}, [](tv::Call& c) { return py::make_tuple(c[0], c[1], c[2]); });
  point.property(
      "label", [](tv::Call& c) { return c[0].attr("_label"); },
      [](tv::Call& c) { c[0].attr("_label") = py::str(c[1]); });
  point.def_property_readonly("kind_upper", [](py::handle self) { return py::str(self.attr("kind")).attr("upper")(); });
  m.attr("Point") = point.build();

  // Constructors and __setstate__ written with def(), as for any other method.
  tv::ClassBuilder pair(kModule, "Pair", py::tuple());
  pair.def(
      "__init__",
      [](py::object self, py::object first, py::object second, py::object tag) {
        self.attr("first") = first;
        self.attr("second") = second;
        self.attr("tag") = tag;
      },
      py::arg("self"), py::arg("first"), py::arg("second") = 2, py::kw_only(), py::arg("tag") = py::none(),
      "A pair of values.");
  pair.def(
      "__setstate__", [](py::object self, py::dict state) { self.attr("__dict__").attr("update")(state); },
      py::arg("self"), py::arg("state"));
  pair.def("swapped", [](py::object self) { return py::make_tuple(self.attr("second"), self.attr("first")); });
  m.attr("Pair") = pair.build();

  tv::ClassBuilder bag(kModule, "Bag", py::tuple());
  bag.def("__init__", [](py::object self, py::args args, py::kwargs kwargs) {
    self.attr("args") = args;
    self.attr("kwargs") = kwargs;
  });
  m.attr("Bag") = bag.build();

  // An empty class over the given bases, made as ClassBuilder makes every class.
  tv::def(m, "build_class", {"name", "bases"}, [](tv::Call& c) {
    tv::ClassBuilder cls(kModule, py::str(c[0]), py::tuple(py::reinterpret_borrow<py::object>(c[1])));
    return cls.build();
  });

  // A new heap class from the same slots each call; `bases` is None, one class or a tuple.
  tv::def(m, "heap_type", {{"bases", py::none()}}, [](tv::Call& c) {
    PyObject* bases = c[0].is_none() ? nullptr : c[0].ptr();
    PyObject* type = tv::type_from_spec(&kHeapTypeSpec, nullptr, bases);
    if (!type) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(type);
  });

  // Counts from 0 to n-1, logging each step to `log`; nothing before the first next().
  tv::def(m, "lazy_range", {"n", "log"}, [](tv::Call& c) {
    long n = c[0].cast<long>();
    auto i = std::make_shared<long>(0);
    return tv::make_lazy_iter(
        py::make_tuple(c[1]),
        [n, i](const py::tuple& keep, py::object&) -> py::object {
          py::handle log = keep[0];
          if (*i >= n) {
            log.attr("append")(py::str("end"));
            return py::object();
          }
          log.attr("append")(py::int_(*i));
          return py::int_((*i)++);
        },
        [](const py::tuple& keep, py::object&) { keep[0].attr("append")(py::str("init")); });
  });

  // Iterates over source() (called on the first next()), mapping each item by `transform`.
  tv::def(m, "lazy_over", {"source", {"transform", py::none()}}, [](tv::Call& c) {
    std::function<py::object(const py::tuple&, py::handle)> map;
    if (!c[1].is_none()) map = [](const py::tuple& keep, py::handle v) { return keep[1](v); };
    return tv::lazy_iterate(py::make_tuple(c[0], c[1]), [](const py::tuple& keep) { return keep[0](); }, map);
  });

  // The non-keeping forms, for producers holding nothing Python-side.
  // Yields (inits so far, i) for i below n.
  tv::def(m, "lazy_count", {"n"}, [](tv::Call& c) {
    long n = c[0].cast<long>();
    auto i = std::make_shared<long>(0);
    auto inits = std::make_shared<long>(0);
    return tv::make_lazy_iter(
        [n, i, inits]() -> py::object {
          if (*i >= n) return py::object();
          return py::make_tuple(*inits, (*i)++);
        },
        [inits]() { ++*inits; });
  });
  // range(n), squared on request; a negative n fails on the first next().
  tv::def(m, "lazy_over_range", {"n", {"square", false}}, [](tv::Call& c) {
    long n = c[0].cast<long>();
    std::function<py::object(py::handle)> map;
    if (c[1].cast<bool>()) map = [](py::handle v) -> py::object { return v * v; };
    return tv::lazy_iterate(
        [n]() -> py::object {
          if (n < 0) throw py::value_error("negative count");
          return py::module_::import("builtins").attr("range")(n);
        },
        map);
  });

  // Breaks a cycle through a lazy iterator as the collector would; refuses anything else.
  tv::def(m, "lazy_clear", {"it"}, [](tv::Call& c) {
    if (!tv::clear_lazy_iter(c[0])) throw py::type_error("not a lazy iterator");
  });

  // Calls fn() while `exc` is the exception being handled.
  tv::def(m, "with_handled", {"exc", "fn"}, [](tv::Call& c) {
    py::handle fn = c[1];
    return tv::with_handled_exception(c[0], [&] { return fn(); });
  });

  tv::def(m, "raise_in_context", {"exc", "context"}, [](tv::Call& c) { tv::raise_in_context(c[0], c[1]); });
  tv::def(m, "raise_message_in_context", {"message", "context"},
          [](tv::Call& c) { tv::raise_in_context(PyExc_RuntimeError, py::str(c[0]).cast<std::string>(), c[1]); });
  tv::def(m, "raise_not_implemented", {}, [](tv::Call&) { tv::raise_not_implemented(); });

  // Calls fn(); an Exception-family error is returned, anything else passes.
  tv::def(m, "catch_exception", {"fn"}, [](tv::Call& c) -> py::object {
    try {
      return c[0]();
    } catch (py::error_already_set& e) {
      if (!tv::is_exception(e)) throw;
      return e.value();
    }
  });

  // Calls fn(), tags what it raises as a system error, and re-raises it.
  tv::def(m, "tag_and_reraise", {"fn"}, [](tv::Call& c) -> py::object {
    try {
      return c[0]();
    } catch (py::error_already_set& e) {
      if (!tv::is_exception(e)) throw;
      tv::tag_exception(e.value(), "SYSTEM_EXC");
      throw;
    }
  });

  tv::def(m, "tag", {"exc", "member", {"force", false}}, [](tv::Call& c) {
    return py::reinterpret_borrow<py::object>(
        tv::tag_exception(c[0], py::str(c[1]).cast<std::string>().c_str(), c[2].cast<bool>()));
  });
  tv::def(m, "exception_tag", {"exc"}, [](tv::Call& c) { return tv::exception_tag(c[0]); });

  tv::def(m, "late_attr", {"module", "name"}, [](tv::Call& c) {
    return tv::module_attr(py::str(c[0]).cast<std::string>().c_str(), py::str(c[1]).cast<std::string>().c_str());
  });

  // A C++ exception crossing a boundary becomes a Python one: through a
  // published function, pybind11's own dispatcher, the guards of bare C-API
  // functions and a lazy iterator's next.
  tv::def(m, "cpp_throw", {"kind"}, [](tv::Call& c) -> py::object { throw_kind(kind_of(c[0].ptr())); });
  m.def("cpp_throw_pybind11", [](py::object kind) { throw_kind(kind_of(kind.ptr())); });
  for (PyMethodDef& def : kThrowDefs) m.attr(def.ml_name) = tv::steal(PyCFunction_NewEx(&def, m.ptr(), nullptr));
  tv::def(m, "cpp_throw_on_next", {"kind"}, [](tv::Call& c) {
    std::string kind = kind_of(c[0].ptr());
    return tv::make_lazy_iter([kind]() -> py::object { throw_kind(kind); });
  });
  // The Python error C++ code sees after rethrow_as_python, returned.
  tv::def(m, "cpp_throw_rethrown", {"kind"}, [](tv::Call& c) -> py::object {
    std::string kind = kind_of(c[0].ptr());
    try {
      tv::rethrow_as_python([&] { throw_kind(kind); });
    } catch (py::error_already_set& e) {
      return e.value();
    }
    return py::none();
  });
}
