/*
 * Builds Python callables in C++ that bind arguments as a def line would and can be introspected,
 * plus thin wrappers that forward to another callable. make_function checks a parameter list,
 * derives an inspect.Signature and a compact binding table from it, and stores both in a
 * garbage-collected object. Calls enter fn_vectorcall, where bind fills a Call from the table
 * before the stored Impl runs. Wrappers pass the caller's argument array on untouched and turn to
 * an optional hook when the target raises. Each type goes through ensure_ready before its objects
 * are created.
 */
#include "toolkit/pyfunc.hpp"

#include "toolkit/argerrors.hpp"
#include "toolkit/boundary.hpp"
#include "toolkit/pycompat.hpp"
#include "toolkit/statictype.hpp"

#include <structmember.h>

#include <stdexcept>

namespace tv {

namespace {

enum class Kind { PositionalOnly, PositionalOrKeyword, VarPositional, KeywordOnly, VarKeyword };

struct ParamInfo {
  PyObject* name;  // interned, owned
  PyObject* dflt;  // owned or null
  Kind kind;
};

// The binding table. An index into `named` is also the index into Call::args. For (a, /, b, c=1,
// *args, d, **kw) it holds a, b, c, d with n_posonly 1, n_positional 3 and n_pos_defaults 1; the
// starred parameters are only flags.
struct FunctionData {
  std::vector<ParamInfo> named;  // positional ones first, then keyword-only
  Py_ssize_t n_posonly = 0;
  Py_ssize_t n_positional = 0;  // positional-only plus positional-or-keyword
  Py_ssize_t n_pos_defaults = 0;
  bool has_varargs = false;
  bool has_varkw = false;
  Impl impl;

  // Drops Python references, so it must run with the GIL held, also when make_function throws and
  // its unique_ptr frees the table.
  ~FunctionData() {
    for (ParamInfo& p : named) {
      Py_XDECREF(p.name);
      Py_XDECREF(p.dflt);
    }
  }
};

// PyObject_GC_New leaves the fields after the header unset, so make_function has to assign each
// one before tracking the object. name, qualname and data stay set until deallocation; the other
// object fields may become null when the collector clears them.
struct FunctionObject {
  PyObject_HEAD
  vectorcallfunc vectorcall;
  PyObject* dict;
  PyObject* weakreflist;
  PyObject* name;
  PyObject* qualname;
  PyObject* module;
  PyObject* doc;
  PyObject* signature;
  PyObject* defaults;    // tuple or null
  PyObject* kwdefaults;  // dict or null
  FunctionData* data;
};

// CPython names the function by its qualified name in argument errors from
// 3.10 on, by its plain name before.
PyObject* display_name(FunctionObject* f) {
#if PY_VERSION_HEX >= 0x030A0000
  return f->qualname;
#else
  return f->name;
#endif
}

bool same_name(PyObject* a, PyObject* b) {
  // Interned names normally settle this by pointer; the comparison covers keyword strings built at
  // run time.
  if (a == b) return true;
  return PyUnicode_Compare(a, b) == 0;
}

// The function's name as its argument errors print it.
std::string error_name(FunctionObject* f) {
  const char* text = PyUnicode_AsUTF8(display_name(f));
  if (text) return text;
  PyErr_Clear();  // a name that UTF-8 cannot hold
  return "<function>";
}

void raise_missing(FunctionObject* f, const char* kind, const std::vector<PyObject*>& names) {
  std::vector<std::string> quoted;
  for (PyObject* n : names) {
    PyObject* r = PyObject_Repr(n);
    // A failing repr leaves its own error pending, so the caller still returns with an error set.
    if (!r) return;
    const char* text = PyUnicode_AsUTF8(r);
    if (!text) {
      Py_DECREF(r);
      return;
    }
    quoted.emplace_back(text);
    Py_DECREF(r);
  }
  argerrors::raise_missing(error_name(f).c_str(), kind, quoted);
}

void raise_too_many_positional(FunctionObject* f, Py_ssize_t given, const Call& call) {
  const FunctionData& d = *f->data;
  // Counts keyword-only arguments the caller really gave. That holds only because bind gets here
  // after the keywords and before any defaults are filled in.
  Py_ssize_t kwonly_given = 0;
  for (std::size_t i = (std::size_t)d.n_positional; i < d.named.size(); ++i) {
    if (call.args[i]) ++kwonly_given;
  }
  argerrors::raise_too_many_positional(error_name(f).c_str(), d.n_positional, d.n_pos_defaults, given, kwonly_given);
}

// Positional-only parameters named by keyword, in a function without **kwargs.
bool raise_positional_only_as_keyword(FunctionObject* f, PyObject* const* kwnames, Py_ssize_t nkw) {
  // Gathers every conflict in declaration order: for (a, b, /) called with b=1, a=2 the text is
  // "a, b". False means no conflict and no error set, so the caller goes on to report an
  // unexpected keyword.
  const FunctionData& d = *f->data;
  std::string names;
  int conflicts = 0;
  for (Py_ssize_t k = 0; k < d.n_posonly; ++k) {
    PyObject* posonly = d.named[(std::size_t)k].name;
    for (Py_ssize_t j = 0; j < nkw; ++j) {
      if (same_name(posonly, kwnames[j])) {
        if (conflicts++) names += ", ";
        names += PyUnicode_AsUTF8(posonly);
      }
    }
  }
  if (!conflicts) return false;
  argerrors::raise_positional_only_as_keyword(error_name(f).c_str(), names);
  return true;
}

// Python's own binding order: positionals, extras, keywords, then the checks
// for surplus positionals, missing positionals and missing keyword-only ones.
bool bind(FunctionObject* f, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, Call& call) {
  const FunctionData& d = *f->data;
  const std::size_t nnamed = d.named.size();
  // Slots start out null, and null means "not supplied yet" in all the checks below. On success no
  // slot is left null.
  call.args.resize(nnamed);

  const Py_ssize_t n = nargs < d.n_positional ? nargs : d.n_positional;
  for (Py_ssize_t i = 0; i < n; ++i) call.args[(std::size_t)i] = py::reinterpret_borrow<py::object>(args[i]);

  if (d.has_varargs) {
    // With 2 positional parameters and 5 arguments, n is 2 and the tuple takes args[2] to args[4].
    // Without surplus arguments it is still made, empty, as a def line gives ().
    const Py_ssize_t extra = nargs > n ? nargs - n : 0;
    PyObject* t = PyTuple_New(extra);
    if (!t) return false;
    for (Py_ssize_t i = 0; i < extra; ++i) {
      // PyTuple_SET_ITEM steals a reference and the argument array only lends its own.
      Py_INCREF(args[n + i]);
      PyTuple_SET_ITEM(t, i, args[n + i]);
    }
    call.varargs = py::reinterpret_steal<py::tuple>(t);
  }
  if (d.has_varkw) call.varkw = py::dict();

  const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
  // In the vectorcall layout the keyword values follow the positional arguments, in the order of
  // kwnames.
  PyObject* const* kwvalues = args + nargs;
  PyObject* const* kwitems = kwnames ? &PyTuple_GET_ITEM(kwnames, 0) : nullptr;
  for (Py_ssize_t k = 0; k < nkw; ++k) {
    PyObject* key = kwitems[k];
    PyObject* value = kwvalues[k];
    if (!PyUnicode_Check(key)) {
      PyErr_Format(PyExc_TypeError, "%U() keywords must be strings", display_name(f));
      return false;
    }
    std::size_t found = nnamed;
    // The search skips positional-only names. With **kwargs, (a, /, **kw) therefore accepts a
    // keyword a as an ordinary extra; without it the same keyword is an error.
    for (std::size_t j = (std::size_t)d.n_posonly; j < nnamed; ++j) {
      if (same_name(d.named[j].name, key)) {
        found = j;
        break;
      }
    }
    if (found == nnamed) {
      if (d.has_varkw) {
        if (PyDict_SetItem(call.varkw.ptr(), key, value) < 0) return false;
        continue;
      }
      if (raise_positional_only_as_keyword(f, kwitems, nkw)) return false;
      argerrors::raise_unexpected_keyword(error_name(f).c_str(), key);
      return false;
    }
    // The slot was already filled by a positional argument or by an earlier keyword.
    if (call.args[found]) {
      argerrors::raise_multiple_values(error_name(f).c_str(), key);
      return false;
    }
    call.args[found] = py::reinterpret_borrow<py::object>(value);
  }

  if (nargs > d.n_positional && !d.has_varargs) {
    raise_too_many_positional(f, nargs, call);
    return false;
  }

  if (nargs < d.n_positional) {
    // With 3 positional parameters, 1 of them defaulted, required is 2. A call with 1 positional
    // argument can then lack only index 1, while index 2 falls back to its default.
    const Py_ssize_t required = d.n_positional - d.n_pos_defaults;
    std::vector<PyObject*> missing;
    for (Py_ssize_t i = nargs; i < required; ++i) {
      if (!call.args[(std::size_t)i]) missing.push_back(d.named[(std::size_t)i].name);
    }
    if (!missing.empty()) {
      raise_missing(f, "positional", missing);
      return false;
    }
    // Defaults sit on the trailing positional parameters, which make_function enforces, so dflt is
    // never null in this range. Slots filled by keyword are left alone.
    for (Py_ssize_t i = required; i < d.n_positional; ++i) {
      if (!call.args[(std::size_t)i])
        call.args[(std::size_t)i] = py::reinterpret_borrow<py::object>(d.named[(std::size_t)i].dflt);
    }
  }

  // Missing names are collected over the whole range so that one error lists them all.
  std::vector<PyObject*> missing_kw;
  for (std::size_t i = (std::size_t)d.n_positional; i < nnamed; ++i) {
    if (call.args[i]) continue;
    if (d.named[i].dflt) {
      call.args[i] = py::reinterpret_borrow<py::object>(d.named[i].dflt);
    } else {
      missing_kw.push_back(d.named[i].name);
    }
  }
  if (!missing_kw.empty()) {
    raise_missing(f, "keyword-only", missing_kw);
    return false;
  }
  return true;
}

PyObject* fn_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  auto* f = reinterpret_cast<FunctionObject*>(self);
  // A C++ exception must not unwind into the interpreter's C frames, so binding and the
  // implementation both run inside the guard. A failed bind has left a Python error pending, which
  // error_already_set picks up.
  return tv::call_guarded([&]() -> py::object {
    Call call;
    call.func = self;
    if (!bind(f, args, PyVectorcall_NARGS(nargsf), kwnames, call)) throw py::error_already_set();
    return f->data->impl(call);  // a null result without an error is None
  });
}

int fn_traverse(PyObject* self, visitproc visit, void* arg) {
  auto* f = reinterpret_cast<FunctionObject*>(self);
  Py_VISIT(f->dict);
  Py_VISIT(f->module);
  Py_VISIT(f->doc);
  Py_VISIT(f->signature);
  Py_VISIT(f->defaults);
  Py_VISIT(f->kwdefaults);
  if (f->data) {
    // The table owns a reference to each default besides the one in the defaults tuple or
    // kwdefaults dict, and the collector's count needs every owned reference visited.
    for (const ParamInfo& p : f->data->named) Py_VISIT(p.dflt);
  }
  return 0;
}

int fn_clear(PyObject* self) {
  auto* f = reinterpret_cast<FunctionObject*>(self);
  // Leaves name, qualname and data in place, so a function reached from a finaliser after clearing
  // can still be printed and can still bind arguments.
  Py_CLEAR(f->dict);
  Py_CLEAR(f->module);
  Py_CLEAR(f->doc);
  Py_CLEAR(f->signature);
  Py_CLEAR(f->defaults);
  Py_CLEAR(f->kwdefaults);
  return 0;
}

void fn_dealloc(PyObject* self) {
  auto* f = reinterpret_cast<FunctionObject*>(self);
  // Untracking comes first so that the collector cannot traverse a half-destroyed object. Weak
  // references are cleared next, while the fields are still intact, since their callbacks can run
  // Python code.
  PyObject_GC_UnTrack(self);
  if (f->weakreflist) PyObject_ClearWeakRefs(self);
  fn_clear(self);
  Py_CLEAR(f->name);
  Py_CLEAR(f->qualname);
  // Destroys the implementation with whatever it captured, and the parameter names and defaults.
  delete f->data;
  f->data = nullptr;
  PyObject_GC_Del(self);
}

PyObject* fn_repr(PyObject* self) {
  auto* f = reinterpret_cast<FunctionObject*>(self);
  return PyUnicode_FromFormat("<function %U at %p>", f->qualname, self);
}

PyObject* fn_reduce(PyObject* self, PyObject* /*unused*/) {
  // Pickle reads a string result as the name of a global, so the function is pickled by reference
  // and has to be reachable in its module under its qualified name.
  auto* f = reinterpret_cast<FunctionObject*>(self);
  Py_INCREF(f->qualname);
  return f->qualname;
}

PyObject* get_name(PyObject* self, void*) {
  PyObject* v = reinterpret_cast<FunctionObject*>(self)->name;
  Py_INCREF(v);
  return v;
}

PyObject* get_qualname(PyObject* self, void*) {
  PyObject* v = reinterpret_cast<FunctionObject*>(self)->qualname;
  Py_INCREF(v);
  return v;
}

int set_text_field(PyObject** field, PyObject* value, const char* attr) {
  // A null value is a `del` of the attribute. Refusing it keeps the field non-null, which repr,
  // pickling and the error messages rely on.
  if (value == nullptr || !PyUnicode_Check(value)) {
    PyErr_Format(PyExc_TypeError, "%s must be set to a string object", attr);
    return -1;
  }
  Py_INCREF(value);
  // Stores the new value before releasing the old one, so code run by that release never sees a
  // dangling field.
  Py_SETREF(*field, value);
  return 0;
}

int set_name(PyObject* self, PyObject* value, void*) {
  return set_text_field(&reinterpret_cast<FunctionObject*>(self)->name, value, "__name__");
}

int set_qualname(PyObject* self, PyObject* value, void*) {
  return set_text_field(&reinterpret_cast<FunctionObject*>(self)->qualname, value, "__qualname__");
}

PyObject* get_or_none(PyObject* v) {
  if (!v) Py_RETURN_NONE;
  Py_INCREF(v);
  return v;
}

PyObject* get_signature(PyObject* self, void*) {
  return get_or_none(reinterpret_cast<FunctionObject*>(self)->signature);
}

int set_signature(PyObject* self, PyObject* value, void*) {
  auto* f = reinterpret_cast<FunctionObject*>(self);
  // Any object is accepted. Deleting the attribute arrives as null and makes later reads give
  // None; calls are unaffected, as bind uses the table and not the signature.
  Py_XINCREF(value);
  Py_XSETREF(f->signature, value);
  return 0;
}

PyObject* get_defaults(PyObject* self, void*) { return get_or_none(reinterpret_cast<FunctionObject*>(self)->defaults); }

PyObject* get_kwdefaults(PyObject* self, void*) {
  return get_or_none(reinterpret_cast<FunctionObject*>(self)->kwdefaults);
}

// The two defaults attributes have no setter and so are read-only. Calls take their defaults from
// the binding table, not from these objects.
PyGetSetDef fn_getset[] = {
    {"__name__", get_name, set_name, nullptr, nullptr},
    {"__qualname__", get_qualname, set_qualname, nullptr, nullptr},
    {"__signature__", get_signature, set_signature, nullptr, nullptr},
    {"__defaults__", get_defaults, nullptr, nullptr, nullptr},
    {"__kwdefaults__", get_kwdefaults, nullptr, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Both are writable, and T_OBJECT reads a null field as None, which covers a function that the
// collector has cleared.
PyMemberDef fn_members[] = {
    {"__module__", T_OBJECT, offsetof(FunctionObject, module), 0, nullptr},
    {"__doc__", T_OBJECT, offsetof(FunctionObject, doc), 0, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyMethodDef fn_methods[] = {
    {"__reduce__", fn_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyTypeObject FunctionType = function_like_type<FunctionObject>("talvery.function", fn_dealloc, fn_repr, fn_traverse,
                                                               fn_clear, fn_methods, fn_getset, fn_members);

PyTypeObject* function_type() {
  ensure_ready(FunctionType);
  return &FunctionType;
}

}  // namespace

// An exact type test; a null handle gives false.
bool is_function(py::handle obj) { return obj && Py_TYPE(obj.ptr()) == &FunctionType; }

py::object make_function(const std::string& module, const std::string& qualname, const Params& params, Impl impl,
                         const char* doc) {
  // Works in two passes: the first classifies and checks the entries, the second fills the
  // signature and the binding table. A malformed list throws std::invalid_argument before the
  // function object is allocated, and the unique_ptr frees the table on the way out.
  PyTypeObject* type = function_type();
  auto data = std::make_unique<FunctionData>();
  data->impl = std::move(impl);

  py::module_ inspect = py::module_::import("inspect");
  py::object Parameter = inspect.attr("Parameter");
  py::list sig_params;

  // Parse the def-line shaped list; kinds follow from the markers seen so far.
  std::size_t slash_at = 0;  // entries before it are positional-only
  bool has_slash = false;
  // '/' governs the entries before it, so it has to be located before any kind can be decided. For
  // {"a", "/", "b", "*", "c"} slash_at is 1: a is positional-only, b takes either form and c is
  // keyword-only. Without a '/' slash_at stays 0 and nothing is positional-only.
  for (std::size_t i = 0; i < params.size(); ++i) {
    if (params[i].text == "/") {
      if (has_slash) throw std::invalid_argument(qualname + ": '/' given twice");
      has_slash = true;
      slash_at = i;
    }
  }
  bool keyword_only = false;
  bool seen_default = false;
  bool star_needs_name = false;
  std::vector<std::pair<const Param*, Kind>> ordered;
  for (std::size_t i = 0; i < params.size(); ++i) {
    const Param& p = params[i];
    const std::string& t = p.text;
    if ((t == "/" || t == "*") && p.default_value) throw std::invalid_argument(qualname + ": default on a marker");
    if (t == "/") {
      if (keyword_only || i == 0 || data->has_varkw) throw std::invalid_argument(qualname + ": misplaced '/'");
      continue;
    }
    if (data->has_varkw) throw std::invalid_argument(qualname + ": parameter after '**'");
    if (t == "*") {
      // keyword_only is set by a bare '*' and by '*args' alike, so a second star of either form is
      // refused.
      if (keyword_only) throw std::invalid_argument(qualname + ": '*' given twice");
      keyword_only = true;
      // A bare '*' needs a keyword-only name after it; '*args' does not and leaves this unset.
      star_needs_name = true;
      continue;
    }
    // Tested before the single star, which would match "**kwargs" as well.
    if (t.rfind("**", 0) == 0) {
      if (t.size() == 2 || p.default_value) throw std::invalid_argument(qualname + ": bad '**' parameter");
      data->has_varkw = true;
      ordered.emplace_back(&p, Kind::VarKeyword);
      continue;
    }
    if (t.rfind("*", 0) == 0) {
      if (keyword_only || p.default_value) throw std::invalid_argument(qualname + ": bad '*' parameter");
      keyword_only = true;
      data->has_varargs = true;
      ordered.emplace_back(&p, Kind::VarPositional);
      continue;
    }
    if (t.empty()) throw std::invalid_argument(qualname + ": empty parameter name");
    Kind kind = keyword_only ? Kind::KeywordOnly : (i < slash_at ? Kind::PositionalOnly : Kind::PositionalOrKeyword);
    if (kind == Kind::KeywordOnly) {
      star_needs_name = false;
    } else {
      // The order rule covers positional parameters only; keyword-only ones may mix defaulted and
      // required names freely. bind depends on it when it takes the last n_pos_defaults slots as
      // the defaulted ones.
      if (p.default_value) {
        seen_default = true;
      } else if (seen_default) {
        throw std::invalid_argument(qualname + ": non-default parameter '" + t + "' follows default parameter");
      }
    }
    ordered.emplace_back(&p, kind);
  }
  if (star_needs_name) throw std::invalid_argument(qualname + ": named parameters must follow bare '*'");

  py::list defaults;
  py::dict kwdefaults;
  // No positional parameter can follow a star, so this order puts the positional entries of
  // `named` ahead of the keyword-only ones, as bind expects.
  for (const auto& [p, kind] : ordered) {
    std::string name = p->text;
    if (kind == Kind::VarPositional) name = name.substr(1);
    if (kind == Kind::VarKeyword) name = name.substr(2);
    py::str pyname(name);
    const char* kind_attr = nullptr;
    switch (kind) {
      case Kind::PositionalOnly: kind_attr = "POSITIONAL_ONLY"; break;
      case Kind::PositionalOrKeyword: kind_attr = "POSITIONAL_OR_KEYWORD"; break;
      case Kind::VarPositional: kind_attr = "VAR_POSITIONAL"; break;
      case Kind::KeywordOnly: kind_attr = "KEYWORD_ONLY"; break;
      case Kind::VarKeyword: kind_attr = "VAR_KEYWORD"; break;
    }
    if (p->default_value) {
      sig_params.append(Parameter(pyname, Parameter.attr(kind_attr), py::arg("default") = p->default_value));
    } else {
      sig_params.append(Parameter(pyname, Parameter.attr(kind_attr)));
    }
    // Starred parameters appear in the signature but get no slot, which keeps the indices of
    // `named` and Call::args equal.
    if (kind == Kind::VarPositional || kind == Kind::VarKeyword) continue;

    PyObject* interned = pyname.release().ptr();
    // May swap the pointer for the canonical string; the one reference released above moves with
    // it and ends up owned by the ParamInfo.
    PyUnicode_InternInPlace(&interned);
    ParamInfo info{interned, p->default_value ? p->default_value.inc_ref().ptr() : nullptr, kind};
    data->named.push_back(info);
    if (kind == Kind::PositionalOnly) ++data->n_posonly;
    if (kind != Kind::KeywordOnly) {
      ++data->n_positional;
      if (p->default_value) {
        ++data->n_pos_defaults;
        defaults.append(p->default_value);
      }
    } else if (p->default_value) {
      kwdefaults[py::str(name)] = p->default_value;
    }
  }
  // parameter names must be unique, as in a def line
  for (std::size_t i = 0; i < ordered.size(); ++i) {
    for (std::size_t j = i + 1; j < ordered.size(); ++j) {
      // Stars are stripped first, so "args" and "*args" count as the same name.
      auto strip = [](const std::string& s) { return s.substr(s.find_first_not_of('*')); };
      if (strip(ordered[i].first->text) == strip(ordered[j].first->text)) {
        throw std::invalid_argument(qualname + ": duplicate parameter '" + strip(ordered[i].first->text) + "'");
      }
    }
  }
  py::object signature = inspect.attr("Signature")(sig_params);

  // Takes the part after the last dot: "Foo.bar" gives "bar", and a name without a dot is used
  // whole.
  std::string name = qualname.substr(qualname.rfind('.') == std::string::npos ? 0 : qualname.rfind('.') + 1);

  auto* f = PyObject_GC_New(FunctionObject, type);
  if (!f) throw py::error_already_set();
  f->vectorcall = fn_vectorcall;
  f->dict = nullptr;
  f->weakreflist = nullptr;
  f->name = py::str(name).release().ptr();
  f->qualname = py::str(qualname).release().ptr();
  f->module = py::str(module).release().ptr();
  f->doc = doc ? py::str(doc).release().ptr() : py::none().release().ptr();
  f->signature = signature.release().ptr();
  // Null stands for "no defaults" here and below, and the getters show it as None, as for a plain
  // Python function.
  f->defaults = data->n_pos_defaults ? py::tuple(defaults).release().ptr() : nullptr;
  f->kwdefaults = kwdefaults.empty() ? nullptr : kwdefaults.release().ptr();
  f->data = data.release();
  // Tracked only once every field is set, because a collection may traverse the object from this
  // point on.
  PyObject_GC_Track(reinterpret_cast<PyObject*>(f));
  return py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(f));
}

// ---------------------------------------------------------------- wrappers

namespace {

// `target` is the callable that calls are forwarded to. `state` may be null and is only handed to
// the hook; a null on_error lets the target's errors pass through.
struct WrapperObject {
  PyObject_HEAD
  vectorcallfunc vectorcall;
  PyObject* dict;
  PyObject* weakreflist;
  PyObject* target;
  PyObject* state;
  WrapperErrorHook on_error;
};

PyObject* wr_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  auto* w = reinterpret_cast<WrapperObject*>(self);
  if (!w->target) {  // cleared by the collector, reached from a finaliser
    PyErr_SetString(PyExc_RuntimeError, "wrapper called after it was cleared");
    return nullptr;
  }
  // nargsf is forwarded with its offset flag intact, so the target gets the same permission to
  // borrow the slot before args that our caller gave.
  PyObject* r = PyObject_Vectorcall(w->target, args, nargsf, kwnames);
  if (r || !w->on_error) return r;
  // the hook may run Python code that drops the last other reference to us
  PyObject* target = w->target;
  PyObject* state = w->state;
  Py_INCREF(target);
  Py_XINCREF(state);
  // The hook starts with the target's error still pending, and what it returns becomes the result
  // of the call: a replacement value, or null with an error set.
  r = w->on_error(state, target, args, nargsf, kwnames);
  Py_XDECREF(state);
  Py_DECREF(target);
  return r;
}

int wr_traverse(PyObject* self, visitproc visit, void* arg) {
  auto* w = reinterpret_cast<WrapperObject*>(self);
  Py_VISIT(w->dict);
  Py_VISIT(w->target);
  Py_VISIT(w->state);
  return 0;
}

int wr_clear(PyObject* self) {
  auto* w = reinterpret_cast<WrapperObject*>(self);
  // Clearing the target is what makes the null check in wr_vectorcall necessary.
  Py_CLEAR(w->dict);
  Py_CLEAR(w->state);
  Py_CLEAR(w->target);
  return 0;
}

void wr_dealloc(PyObject* self) {
  auto* w = reinterpret_cast<WrapperObject*>(self);
  PyObject_GC_UnTrack(self);
  if (w->weakreflist) PyObject_ClearWeakRefs(self);
  wr_clear(self);
  PyObject_GC_Del(self);
}

// __qualname__ as functools.wraps left it, or null (no error) when unset.
PyObject* wr_qualname(PyObject* self) {
  auto* w = reinterpret_cast<WrapperObject*>(self);
  // The dict does not exist until an attribute is first set. A __qualname__ that is not a string
  // is treated like a missing one.
  if (!w->dict) return nullptr;
  PyObject* q = PyDict_GetItemString(w->dict, "__qualname__");  // borrowed
  return q && PyUnicode_Check(q) ? q : nullptr;
}

PyObject* wr_repr(PyObject* self) {
  PyObject* q = wr_qualname(self);
  if (q) return PyUnicode_FromFormat("<function %U at %p>", q, self);
  return PyUnicode_FromFormat("<%s object at %p>", Py_TYPE(self)->tp_name, self);
}

PyObject* wr_reduce(PyObject* self, PyObject*) {
  // Pickled by name like the functions above, which is impossible until a __qualname__ has been
  // set.
  PyObject* q = wr_qualname(self);
  if (!q) {
    PyErr_Format(PyExc_TypeError, "cannot pickle '%s' object without __qualname__", Py_TYPE(self)->tp_name);
    return nullptr;
  }
  Py_INCREF(q);
  return q;
}

PyGetSetDef wr_getset[] = {
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef wr_methods[] = {
    {"__reduce__", wr_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyTypeObject WrapperType = function_like_type<WrapperObject>("talvery.wrapper", wr_dealloc, wr_repr, wr_traverse,
                                                             wr_clear, wr_methods, wr_getset);

}  // namespace

py::object make_wrapper(py::handle target, py::handle state, WrapperErrorHook on_error) {
  // The new wrapper has no name of its own: until __qualname__ is assigned, repr falls back to the
  // type name and pickling raises TypeError.
  ensure_ready(WrapperType);
  auto* w = PyObject_GC_New(WrapperObject, &WrapperType);
  if (!w) throw py::error_already_set();
  w->vectorcall = wr_vectorcall;
  w->dict = nullptr;
  w->weakreflist = nullptr;
  w->target = target.inc_ref().ptr();
  w->state = state ? state.inc_ref().ptr() : nullptr;
  w->on_error = on_error;
  PyObject_GC_Track(reinterpret_cast<PyObject*>(w));
  return py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(w));
}

bool is_wrapper(py::handle obj) { return obj && Py_TYPE(obj.ptr()) == &WrapperType; }

py::handle wrapper_target(py::handle wrapper) {
  // The result is borrowed and lives only as long as the wrapper holds it. It is null for anything
  // but a wrapper, and for a wrapper the collector has cleared.
  return is_wrapper(wrapper) ? py::handle(reinterpret_cast<WrapperObject*>(wrapper.ptr())->target) : py::handle();
}

}  // namespace tv
