// Printed forms of model objects: the class name followed, in parentheses, by
// a dictionary of the object's readable state (public properties, slots or
// public instance attributes).
//
// The printing functions are stored as instance methods so that a class can
// bind any of them directly as its `__repr__` (or `properties` as
// `__simple_object__`); called through the module they behave as plain
// one-argument functions. They are raw METH_O functions: `repr` of nested
// model objects recurses through them, and a small C frame per level keeps
// deep (or cyclic) structures within the interpreter's recursion limit
// rather than the C stack.
#include <pybind11/pybind11.h>

#include "toolkit/boundary.hpp"
#include "toolkit/lazyiter.hpp"
#include "toolkit/pyfunc.hpp"
#include "toolkit/unpack.hpp"

namespace py = pybind11;

namespace {

using tv::steal;

// `name[0] == "_"`. Text keys are the rule; anything else is indexed like
// Python would, so odd keys fail the same way.
bool is_private_name(PyObject* name) {
  if (PyUnicode_Check(name)) {
    Py_ssize_t n = PyUnicode_GetLength(name);
    if (n < 0) throw py::error_already_set();
    return n > 0 && PyUnicode_ReadChar(name, 0) == '_';
  }
  py::object first = steal(PySequence_GetItem(name, 0));
  py::str underscore("_");
  int eq = PyObject_RichCompareBool(first.ptr(), underscore.ptr(), Py_EQ);
  if (eq < 0) throw py::error_already_set();
  return eq == 1;
}

// The walk of `iter_properties_of_class`: the names of the class's own
// namespace, in order, whose class-level attribute is a property.
// iter(vars(cls)): an object without a namespace is refused as vars() refuses it.
py::object namespace_names(PyObject* cls) {
  PyObject* raw_ns = PyObject_GetAttrString(cls, "__dict__");
  if (!raw_ns && PyErr_ExceptionMatches(PyExc_AttributeError)) {
    PyErr_Clear();
    PyErr_SetString(PyExc_TypeError, "vars() argument must have __dict__ attribute");
  }
  py::object ns = steal(raw_ns);
  return steal(PyObject_GetIter(ns.ptr()));
}

// The next name from `names` that is a property of `cls`, or a null object
// when `names` is exhausted.
py::object next_property_name(PyObject* cls, PyObject* names) {
  for (;;) {
    PyObject* raw = PyIter_Next(names);
    if (!raw) {
      if (PyErr_Occurred()) throw py::error_already_set();
      return py::object();
    }
    py::object name = steal(raw);
    py::object value = steal(PyObject_GetAttr(cls, name.ptr()));
    int is_prop = PyObject_IsInstance(value.ptr(), reinterpret_cast<PyObject*>(&PyProperty_Type));
    if (is_prop < 0) throw py::error_already_set();
    if (is_prop) return name;
  }
}

py::object class_name_text(PyObject* inst) {
  py::object cls = steal(PyObject_GetAttrString(inst, "__class__"));
  py::object name = steal(PyObject_GetAttrString(cls.ptr(), "__name__"));
  return steal(PyObject_Str(name.ptr()));
}

// ClassName(<str of state>), no blanks added.
py::object printed_form(PyObject* inst, const py::object& state) {
  py::object name = class_name_text(inst);
  py::object text = steal(PyObject_Str(state.ptr()));
  return steal(PyUnicode_FromFormat("%U(%U)", name.ptr(), text.ptr()));
}

// Any exception of the Exception family while looking up __simple_object__
// means "print the value itself".
py::object simple_form(const py::object& value) {
  PyObject* method = PyObject_GetAttrString(value.ptr(), "__simple_object__");
  if (!method) {
    if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
    PyErr_Clear();
    return value;
  }
  py::object m = steal(method);
  return steal(PyObject_CallNoArgs(m.ptr()));
}

py::dict collect_properties(PyObject* inst) {
  py::dict result;
  py::object cls = steal(PyObject_GetAttrString(inst, "__class__"));
  py::object mro = steal(PyObject_CallMethod(cls.ptr(), "mro", nullptr));
  py::object classes = steal(PyObject_GetIter(mro.ptr()));
  py::str positions("positions");
  for (;;) {
    PyObject* raw = PyIter_Next(classes.ptr());
    if (!raw) {
      if (PyErr_Occurred()) throw py::error_already_set();
      break;
    }
    py::object klass = steal(raw);

    // The class's own or inherited exclusion list; none means nothing excluded.
    py::object abandon;
    PyObject* a = PyObject_GetAttrString(klass.ptr(), "__abandon_properties__");
    if (a) {
      abandon = steal(a);
    } else {
      if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
      PyErr_Clear();
    }

    py::object names = namespace_names(klass.ptr());
    for (py::object name = next_property_name(klass.ptr(), names.ptr()); name;
         name = next_property_name(klass.ptr(), names.ptr())) {
      if (is_private_name(name.ptr())) continue;
      if (abandon) {
        int hidden = PySequence_Contains(abandon.ptr(), name.ptr());
        if (hidden < 0) throw py::error_already_set();
        if (hidden) continue;
      }
      py::object value = steal(PyObject_GetAttr(inst, name.ptr()));
      int is_positions = PyObject_RichCompareBool(name.ptr(), positions.ptr(), Py_EQ);
      if (is_positions < 0) throw py::error_already_set();
      if (is_positions) {
        py::object keys = steal(PyObject_CallMethod(value.ptr(), "keys", nullptr));
        value = steal(PySequence_List(keys.ptr()));
      }
      py::object shown = simple_form(value);
      if (PyDict_SetItem(result.ptr(), name.ptr(), shown.ptr()) < 0) throw py::error_already_set();
    }
  }
  return result;
}

py::dict collect_slots(PyObject* inst) {
  py::dict result;
  py::object declared = steal(PyObject_GetAttrString(inst, "__slots__"));
  py::object it = steal(PyObject_GetIter(declared.ptr()));
  for (;;) {
    PyObject* raw = PyIter_Next(it.ptr());
    if (!raw) {
      if (PyErr_Occurred()) throw py::error_already_set();
      break;
    }
    py::object slot = steal(raw);
    py::object value = steal(PyObject_GetAttr(inst, slot.ptr()));
    if (PyDict_SetItem(result.ptr(), slot.ptr(), value.ptr()) < 0) throw py::error_already_set();
  }
  return result;
}

py::dict collect_public_dict(PyObject* inst) {
  py::dict result;
  py::object d = steal(PyObject_GetAttrString(inst, "__dict__"));
  py::object items = steal(PyObject_CallMethod(d.ptr(), "items", nullptr));
  py::object it = steal(PyObject_GetIter(items.ptr()));
  for (;;) {
    PyObject* raw = PyIter_Next(it.ptr());
    if (!raw) {
      if (PyErr_Occurred()) throw py::error_already_set();
      break;
    }
    py::object item = steal(raw);
    PyObject *k, *v;  // for k, v in items
    if (!tv::unpack_pair(item.ptr(), &k, &v)) throw py::error_already_set();
    py::object key = steal(k), value = steal(v);
    if (is_private_name(key.ptr())) continue;
    if (PyDict_SetItem(result.ptr(), key.ptr(), value.ptr()) < 0) throw py::error_already_set();
  }
  return result;
}

PyObject* property_repr(PyObject*, PyObject* inst) {
  return tv::call_guarded([&] { return printed_form(inst, collect_properties(inst)); });
}

PyObject* slots_repr(PyObject*, PyObject* inst) {
  return tv::call_guarded([&] { return printed_form(inst, collect_slots(inst)); });
}

PyObject* dict_repr(PyObject*, PyObject* inst) {
  return tv::call_guarded([&] { return printed_form(inst, collect_public_dict(inst)); });
}

PyObject* properties(PyObject*, PyObject* inst) {
  return tv::call_guarded([&] { return py::object(collect_properties(inst)); });
}

PyObject* slots(PyObject*, PyObject* inst) {
  return tv::call_guarded([&] { return py::object(collect_slots(inst)); });
}

PyMethodDef kMethods[] = {
    {"property_repr", property_repr, METH_O,
     "property_repr($module, inst, /)\n--\n\n"
     "Class name followed by the dictionary of the object's public properties."},
    {"slots_repr", slots_repr, METH_O,
     "slots_repr($module, inst, /)\n--\n\n"
     "Class name followed by the dictionary of the object's __slots__ values."},
    {"dict_repr", dict_repr, METH_O,
     "dict_repr($module, inst, /)\n--\n\n"
     "Class name followed by the dictionary of the object's public instance attributes."},
    {"properties", properties, METH_O,
     "properties($module, inst, /)\n--\n\n"
     "Dictionary of the object's public properties, class by class along the MRO,\n"
     "leaving out each class's __abandon_properties__."},
    {"slots", slots, METH_O,
     "slots($module, inst, /)\n--\n\n"
     "Dictionary of the values of the attributes named in the object's __slots__."},
};

}  // namespace

PYBIND11_MODULE(repr, m) {
  m.doc() = "Printed forms of model objects.";

  py::object modname = m.attr("__name__");
  for (PyMethodDef& def : kMethods) {
    py::object fn = steal(PyCFunction_NewEx(&def, m.ptr(), modname.ptr()));
    py::object method = steal(PyInstanceMethod_New(fn.ptr()));
    m.attr(def.ml_name) = method;
  }

  tv::def(
      m, "iter_properties_of_class", {"cls", "/"},
      [](tv::Call& c) {
        // Nothing happens before the first __next__; the class and the walk
        // are the iterator's, so a class holding its own walk can be collected.
        return tv::make_lazy_iter(
            py::make_tuple(c[0]),
            [](const py::tuple& keep, py::object& names) { return next_property_name(keep[0].ptr(), names.ptr()); },
            [](const py::tuple& keep, py::object& names) { names = namespace_names(keep[0].ptr()); });
      },
      "Lazily yield the names of the properties defined in the class's own namespace.");
}
