// InstrumentStore: the bundle's instrument list, one Instrument per record of
// instruments.pk.
//
// The pickle comes from outside the package, and a pickle can name any
// callable to run while it loads. It is read with an unpickler that resolves
// only the globals plain data needs (sets, byte strings and arrays, numpy
// scalars and dtypes under both numpy 1 and numpy 2 module names); any other
// global is refused with UnpicklingError before anything of it runs.
//
// A pickle also sets a dtype's state as it likes, and numpy takes a state
// whose fields, sizes or flags disagree with each other (a scalar read
// through such a dtype reads outside its bytes; some states crash numpy as
// it sets them). numpy's own dtype.__setstate__ therefore never runs: a dtype
// loads through a stand-in that accepts only the state a plain dtype pickles
// to, and scalars are built over the dtype it settles on. numpy 1 parses a
// negative size out of a type code ("V-8"), so sizes are bounded here rather
// than left to numpy's parser.
//
// The loader trusts the lengths, memo indices and shapes in the file
// (PickleWalk below says which), so the opcodes are walked first and such
// data is refused before the loader acts on it. Every error names the file.
#include <pybind11/pybind11.h>

#include <cctype>
#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "toolkit/bundle_error.hpp"
#include "toolkit/bundle_table.hpp"
#include "toolkit/pyclass.hpp"
#include "toolkit/pycompat.hpp"

namespace py = pybind11;

namespace {

const char* const kModule = "talvery.data.tellquist";

bool is_builtins(const std::string& module) { return module == "builtins" || module == "__builtin__"; }

bool is_numpy_multiarray(const std::string& module) {
  return module == "numpy.core.multiarray" || module == "numpy._core.multiarray";
}

// numpy 2 keeps the scalar reconstructor in numpy._core, numpy 1 in numpy.core;
// the numpy 2 alias of the old name warns, so the real module is used.
py::object numpy_multiarray() {
  PyObject* mod = PyImport_ImportModule("numpy._core.multiarray");
  if (mod) return py::reinterpret_steal<py::object>(mod);
  if (!PyErr_ExceptionMatches(PyExc_ImportError)) throw py::error_already_set();
  PyErr_Clear();
  return py::module_::import("numpy.core.multiarray");
}

// A printed form of loaded data bounded in size: the state a pickle gives
// may share its parts over and over, and a full repr would never end.
std::string brief(py::handle obj) {
  py::object r = py::module_::import("reprlib").attr("Repr")();
  r.attr("maxlevel") = 3;
  r.attr("maxstring") = 40;
  r.attr("maxother") = 40;
  return tv::bundle::display(r.attr("repr")(obj));
}

[[noreturn]] void refuse_value(py::handle pickle, const std::string& what) {
  std::string msg = "instrument data may hold plain values only; " + what;
  PyErr_SetString(pickle.attr("UnpicklingError").ptr(), msg.c_str());
  throw py::error_already_set();
}

// The dtype rebuilt from `dt`'s type code, or a null object when `dt` is not
// a plain scalar type (structured, sub-array, object) or does not agree with
// its rebuilt form.
py::object fresh_dtype(py::handle np, py::handle dt) {
  py::object dtype_type = np.attr("dtype");
  int is = PyObject_IsInstance(dt.ptr(), dtype_type.ptr());
  if (is < 0) throw py::error_already_set();
  if (!is) return py::object();
  if (!dt.attr("names").is_none() || !dt.attr("fields").is_none() || !dt.attr("subdtype").is_none())
    return py::object();
  std::string kind = py::str(dt.attr("kind")).cast<std::string>();
  if (kind.size() != 1 || std::string("biufcmMSUV").find(kind[0]) == std::string::npos) return py::object();
  // numpy 1 keeps the size in a C int and reads "V-8" as a size of -8
  int overflow = 0;
  long long size = PyLong_AsLongLongAndOverflow(dt.attr("itemsize").ptr(), &overflow);
  if (size == -1 && PyErr_Occurred()) throw py::error_already_set();
  if (overflow || size < 0 || size > INT_MAX) return py::object();
  py::object fresh;
  try {
    fresh = dtype_type(dt.attr("str"));
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    return py::object();
  }
  const char* same[] = {"itemsize", "alignment", "flags", "kind", "str"};
  for (const char* name : same)
    if (!fresh.attr(name).equal(dt.attr(name))) return py::object();
  if (fresh.attr("hasobject").cast<bool>() || !fresh.attr("names").is_none()) return py::object();
  return fresh;
}

// numpy's scalar reconstructor over the dtype that a stand-in settled on.
py::object checked_scalar(py::module_ pickle, py::object pending_type) {
  return tv::function(kModule, "scalar", {"dtype", "*args"}, [pickle, pending_type](tv::Call& c) -> py::object {
    if (Py_TYPE(c[0].ptr()) != reinterpret_cast<PyTypeObject*>(pending_type.ptr()))
      refuse_value(pickle, "a numpy scalar of " + brief(c[0]) + " is not allowed");
    py::object np = py::module_::import("numpy");
    py::object fresh = fresh_dtype(np, c[0].attr("dtype"));
    if (!fresh) refuse_value(pickle, "a numpy scalar of " + brief(c[0]) + " is not allowed");
    // a plain scalar is its item's bytes, no more and no fewer
    py::tuple rest = c.varargs;
    if (py::len(rest) != 1 || !PyBytes_Check(rest[0].ptr()) ||
        PyBytes_GET_SIZE(rest[0].ptr()) != fresh.attr("itemsize").cast<Py_ssize_t>())
      refuse_value(pickle, "a numpy scalar of " + brief(fresh) + " must be built from the bytes of one item");
    return numpy_multiarray().attr("scalar")(fresh, rest[0]);
  });
}

bool is_type_code(const std::string& code) {
  std::size_t i = 0;
  while (i < code.size() && std::isalpha(static_cast<unsigned char>(code[i]))) ++i;
  if (i == 0 || i > 2) return false;
  std::size_t digits = 0;
  for (; i < code.size(); ++i, ++digits)
    if (!std::isdigit(static_cast<unsigned char>(code[i]))) return false;
  return digits <= 10;
}

// numpy pickles a dtype as dtype(type code, align, copy), then sets its state
// through dtype.__setstate__, which takes malformed states on trust (some of
// them crash it). The loader therefore gets a stand-in: the dtype global makes
// one holding the dtype of the type code, and the stand-in's __setstate__
// settles on the dtype that the type code and state describe, accepted only
// when that dtype pickles to the very same state. numpy's __setstate__ never
// runs; the stand-ins are swapped for their dtypes once the load is done.
py::object pending_dtype_type(py::module_ pickle) {
  tv::ClassBuilder cls(kModule, "PickledDtype", py::tuple());
  cls.attr("__doc__", py::str("A numpy dtype while it loads."));
  cls.method(
      "__setstate__", {"self", "state"},
      [pickle](tv::Call& c) {
        py::handle self = c[0], state = c[1];
        std::string code = tv::bundle::display(c[0].attr("code"));
        auto refuse_state = [&]() {
          refuse_value(pickle, "numpy.dtype(" + brief(py::str(code)) + ") with the state " + brief(state) +
                                   " is not a plain numpy type");
        };
        if (!PyTuple_Check(state.ptr())) refuse_state();
        py::tuple st = py::reinterpret_borrow<py::tuple>(state);
        Py_ssize_t n = py::len(st);
        if (n != 8 && n != 9) refuse_state();
        if (!PyUnicode_Check(st[1].ptr())) refuse_state();
        std::string order = tv::bundle::display(st[1]);
        if (order != "<" && order != ">" && order != "|" && order != "=") refuse_state();
        std::string spec = (order == "<" || order == ">" ? order : std::string()) + code;
        if (n == 9) {
          // datetime units: (metadata, (unit, count, 1, 1))
          py::handle extra = st[8];
          if (!PyTuple_Check(extra.ptr()) || py::len(extra) != 2) refuse_state();
          py::handle meta = py::reinterpret_borrow<py::tuple>(extra)[0];
          py::handle unit = py::reinterpret_borrow<py::tuple>(extra)[1];
          if (!(meta.is_none() || (PyDict_Check(meta.ptr()) && PyDict_GET_SIZE(meta.ptr()) == 0))) refuse_state();
          if (!PyTuple_Check(unit.ptr()) || py::len(unit) != 4) refuse_state();
          py::tuple u = py::reinterpret_borrow<py::tuple>(unit);
          if (!PyBytes_Check(u[0].ptr()) || !PyLong_Check(u[1].ptr())) refuse_state();
          std::string name = u[0].cast<std::string>();
          if (name.empty() || name.size() > 7) refuse_state();
          for (char ch : name)
            if (!std::isalpha(static_cast<unsigned char>(ch))) refuse_state();
          int overflow = 0;
          long long count = PyLong_AsLongLongAndOverflow(u[1].ptr(), &overflow);
          if (overflow || count < 1 || count > INT_MAX) {
            PyErr_Clear();
            refuse_state();
          }
          if (name != "generic") spec += "[" + (count == 1 ? std::string() : std::to_string(count)) + name + "]";
        }
        py::object np = py::module_::import("numpy");
        py::object dt;
        try {
          dt = np.attr("dtype")(spec);
        } catch (py::error_already_set& e) {
          if (!e.matches(PyExc_TypeError) && !e.matches(PyExc_ValueError)) throw;
          refuse_state();
        }
        if (!fresh_dtype(np, dt)) refuse_state();
        py::tuple reduced = dt.attr("__reduce__")();
        if (py::len(reduced) != 3 ||
            !py::object(reduced[1]).equal(py::object(py::make_tuple(py::str(code), false, true))))
          refuse_state();
        py::object expect = reduced[2];
        if (!PyTuple_Check(expect.ptr()) || py::len(expect) != static_cast<std::size_t>(n)) refuse_state();
        py::tuple ex = py::reinterpret_borrow<py::tuple>(expect);
        for (Py_ssize_t i = 0; i < 8; ++i)
          if (Py_TYPE(ex[i].ptr()) != Py_TYPE(st[i].ptr()) || !ex[i].equal(st[i])) refuse_state();
        if (n == 9) {
          // numpy 1 writes no metadata as {}, numpy 2 as None
          py::tuple ex_extra = py::reinterpret_borrow<py::tuple>(ex[8]);
          py::tuple st_extra = py::reinterpret_borrow<py::tuple>(st[8]);
          if (!ex_extra[1].equal(st_extra[1])) refuse_state();
        }
        py::setattr(self, "dtype", dt);
      },
      "Settle on the plain dtype that the type code and this state describe.");
  return cls.build();
}

py::object checked_dtype(py::module_ pickle, py::object pending_type) {
  return tv::function(kModule, "dtype", {"obj", {"align", false}, {"copy", false}},
                      [pickle, pending_type](tv::Call& c) -> py::object {
                        if (!PyUnicode_Check(c[0].ptr()) || !PyBool_Check(c[1].ptr()) || !PyBool_Check(c[2].ptr()))
                          refuse_value(pickle, "a numpy dtype is allowed from its type code only");
                        std::string code = tv::bundle::display(c[0]);
                        py::object np = py::module_::import("numpy");
                        py::object dt;
                        if (is_type_code(code)) {
                          try {
                            dt = np.attr("dtype")(c[0]);
                          } catch (py::error_already_set& e) {
                            if (!e.matches(PyExc_TypeError) && !e.matches(PyExc_ValueError)) throw;
                          }
                        }
                        if (!dt || !fresh_dtype(np, dt))
                          refuse_value(pickle, "the numpy type code " + brief(c[0]) + " is not allowed");
                        py::object pending = pending_type();
                        py::setattr(pending, "code", c[0]);
                        py::setattr(pending, "dtype", dt);
                        return pending;
                      });
}

// Byte strings of the old protocols arrive as _codecs.encode(text, "latin1");
// other codecs (and the modules their lookup imports) are not needed.
py::object latin1_encode(py::module_ pickle) {
  return tv::function(kModule, "encode", {"obj", {"encoding", "utf-8"}, {"errors", "strict"}},
                      [pickle](tv::Call& c) -> py::object {
                        if (!PyUnicode_Check(c[0].ptr()) || !PyUnicode_Check(c[1].ptr()))
                          refuse_value(pickle, "_codecs.encode is allowed for latin-1 texts only");
                        std::string enc = tv::bundle::display(c[1]);
                        if (enc != "latin1" && enc != "latin-1")
                          refuse_value(pickle, "the codec '" + enc + "' is not allowed");
                        return py::module_::import("_codecs").attr("encode")(c[0], "latin1", c[2]);
                      });
}

// The old protocols write an empty byte string as bytes(), and a byte array
// as bytearray() or bytearray(bytes); a count instead would have either
// allocate what the file asks.
py::object from_byte_string(py::module_ pickle, const char* type_name) {
  std::string type = type_name;
  return tv::function(kModule, type_name, {"*args"}, [pickle, type](tv::Call& c) -> py::object {
    py::tuple args = c.varargs;
    if (py::len(args) > 1 || (py::len(args) == 1 && !PyBytes_Check(args[0].ptr())))
      refuse_value(pickle, type + " is allowed from a byte string only");
    return py::module_::import("builtins").attr(type.c_str())(*args);
  });
}

// The checked stand-ins for the globals plain data needs.
struct Permitted {
  py::object scalar, encode, dtype, bytes, bytearray;
};

// The globals plain data needs; resolve() gives their checked stand-ins.
bool permitted(const std::string& module, const std::string& name) {
  if (is_builtins(module))
    return name == "set" || name == "frozenset" || name == "complex" || name == "bytes" || name == "bytearray";
  return (module == "_codecs" && name == "encode") || (module == "numpy" && name == "dtype") ||
         (is_numpy_multiarray(module) && name == "scalar");
}

// The object a permitted global names, or a null object when it is refused.
py::object resolve(const std::string& module, const std::string& name, const Permitted& ok) {
  if (is_builtins(module)) {
    if (name == "set" || name == "frozenset" || name == "complex")
      return py::module_::import("builtins").attr(name.c_str());
    if (name == "bytes") return ok.bytes;
    if (name == "bytearray") return ok.bytearray;
    return py::object();
  }
  if (module == "_codecs" && name == "encode") return ok.encode;
  if (module == "numpy" && name == "dtype") return ok.dtype;
  if (is_numpy_multiarray(module) && name == "scalar") return ok.scalar;
  return py::object();
}

// Puts each dtype in place of its stand-in, walked without recursion, so deep
// nesting cannot exhaust the C stack. Lists and dictionary values take the
// dtype in place; a stand-in within a tuple, a set or a dictionary key would
// need those rebuilt, which plain instrument data never asks for.
py::object settle_dtypes(py::object loaded, py::handle pending_type, py::handle pickle) {
  PyTypeObject* pending = reinterpret_cast<PyTypeObject*>(pending_type.ptr());
  if (Py_TYPE(loaded.ptr()) == pending) return loaded.attr("dtype");
  auto elsewhere = [&]() { refuse_value(pickle, "a numpy dtype may stand in a list or as a dictionary value only"); };
  std::vector<PyObject*> todo{loaded.ptr()};  // borrowed: only stand-ins are dropped meanwhile
  std::unordered_set<PyObject*> seen;
  while (!todo.empty()) {
    PyObject* o = todo.back();
    todo.pop_back();
    if (!seen.insert(o).second) continue;
    if (PyList_Check(o)) {
      for (Py_ssize_t i = 0; i < PyList_GET_SIZE(o); ++i) {
        PyObject* item = PyList_GET_ITEM(o, i);
        if (Py_TYPE(item) == pending) {
          py::object dt = py::reinterpret_borrow<py::object>(item).attr("dtype");
          PyList_SetItem(o, i, dt.release().ptr());
        } else {
          todo.push_back(item);
        }
      }
    } else if (PyTuple_Check(o)) {
      for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(o); ++i) {
        PyObject* item = PyTuple_GET_ITEM(o, i);
        if (Py_TYPE(item) == pending) elsewhere();
        todo.push_back(item);
      }
    } else if (PyDict_Check(o)) {
      Py_ssize_t pos = 0;
      PyObject *k, *v;
      while (PyDict_Next(o, &pos, &k, &v)) {
        if (Py_TYPE(k) == pending) elsewhere();
        todo.push_back(k);
        if (Py_TYPE(v) == pending) {
          // a new value for a key already there leaves the iteration sound
          py::object dt = py::reinterpret_borrow<py::object>(v).attr("dtype");
          if (PyDict_SetItem(o, k, dt.ptr()) < 0) throw py::error_already_set();
        } else {
          todo.push_back(v);
        }
      }
    } else if (PyAnySet_Check(o)) {
      py::object it = py::reinterpret_steal<py::object>(PyObject_GetIter(o));
      if (!it) throw py::error_already_set();
      while (PyObject* item = PyIter_Next(it.ptr())) {
        bool stand_in = Py_TYPE(item) == pending;
        todo.push_back(item);  // the set keeps it alive
        Py_DECREF(item);
        if (stand_in) elsewhere();
      }
      if (PyErr_Occurred()) throw py::error_already_set();
    }
  }
  return loaded;
}

// The loader allocates what a length or memo index in the file asks for
// before it reads the bytes behind it, hashes dictionary keys and set
// elements as it builds them (a few hundred bytes of shared nested tuples
// hash for hours), and calls the permitted globals as often as the file
// says. So the opcodes are first run on an abstract machine that follows
// the loader's stack, marks and memo with the kind of each value only, and
// the file is refused, before the loader sees it, when
// - a counted argument reaches past the end of the data, or a memo index
//   (parsed exactly as the loader parses it) lies beyond any the data could
//   need (every memo entry takes at least one byte);
// - a container is used as a dictionary key or a set element: instrument
//   records have text keys and flat values;
// - containers nest deeper than kMaxDepth, refer to themselves, or would
//   expand (shared parts counted each time they are reached) to far more
//   values than the data holds, which every walk of the result (a copy, a
//   comparison, a printed form) would then have to visit;
// - the globals are called on more data in all than the file's own size
//   allows (the same large text encoded again and again);
// - or the stream does something plain data never does (a persistent id,
//   an extension code, out-of-band buffers, appending to or building on
//   something that is not a list or a dtype).
// A stream the loader refuses by itself (an unknown opcode, a stack
// underflow) is refused here as well; one that ends before STOP is left to
// the loader, which reports it.
class PickleWalk {
 public:
  static constexpr int kMaxDepth = 32;

  PickleWalk(const unsigned char* data, std::size_t n, py::handle pickle) : d_(data), n_(n), pickle_(pickle) {
    budget_ = 8 * static_cast<std::uint64_t>(n) + (1u << 20);
    nodes_.push_back(Node{});  // 0: every plain scalar but text and bytes
  }

  void run() {
    std::size_t root = 0;
    if (!walk(&root)) return;
    check_shape(static_cast<std::uint32_t>(root));
  }

 private:
  enum Kind : std::uint8_t { kLeaf, kTuple, kList, kDict, kSet, kFrozenSet, kGlobal, kResult };
  enum Callee : std::uint8_t { kOther, kSetType, kFrozenSetType };
  struct Node {
    Kind kind = kLeaf;
    Callee callee = kOther;
    std::uint64_t weight = 1;  // bytes of a text or byte string
    std::vector<std::uint32_t> kids;
  };

  const unsigned char* d_;
  std::size_t n_;
  py::handle pickle_;
  std::size_t pos_ = 0;
  std::uint64_t budget_;
  std::vector<Node> nodes_;
  std::unordered_map<std::uint32_t, std::string> texts_;  // short texts, for STACK_GLOBAL
  std::vector<std::uint32_t> stack_;
  std::vector<std::size_t> marks_;
  std::unordered_map<std::uint64_t, std::uint32_t> memo_;

  [[noreturn]] void refuse(const std::string& what) {
    PyErr_SetString(pickle_.attr("UnpicklingError").ptr(), what.c_str());
    throw py::error_already_set();
  }
  [[noreturn]] void refuse_plain(const std::string& what) {
    refuse("instrument data may hold plain values only; " + what);
  }
  [[noreturn]] void refuse_memo(const std::string& idx) {
    refuse("memo index " + idx + " is out of range for the data");
  }

  std::size_t fence() const { return marks_.empty() ? 0 : marks_.back(); }
  std::uint32_t add(Kind k, std::uint64_t weight = 1) {
    if (nodes_.size() >= 0xFFFFFFF0u) refuse("the pickle holds too many values");
    Node node;
    node.kind = k;
    node.weight = weight;
    nodes_.push_back(std::move(node));
    return static_cast<std::uint32_t>(nodes_.size() - 1);
  }
  void push(std::uint32_t v) { stack_.push_back(v); }
  std::uint32_t pop() {
    if (stack_.size() <= fence()) refuse("unpickling stack underflow");
    std::uint32_t v = stack_.back();
    stack_.pop_back();
    return v;
  }
  std::uint32_t top() {
    if (stack_.size() <= fence()) refuse("unpickling stack underflow");
    return stack_.back();
  }
  std::vector<std::uint32_t> pop_mark() {
    if (marks_.empty()) refuse("could not find MARK");
    std::size_t m = marks_.back();
    marks_.pop_back();
    std::vector<std::uint32_t> items(stack_.begin() + static_cast<std::ptrdiff_t>(m), stack_.end());
    stack_.resize(m);
    return items;
  }
  static bool is_container(Kind k) { return k == kTuple || k == kList || k == kDict || k == kSet || k == kFrozenSet; }

  void key(std::uint32_t k) {
    if (is_container(nodes_[k].kind)) refuse_plain("a container as a dictionary key is not allowed");
  }
  void element(std::uint32_t e) {
    if (is_container(nodes_[e].kind)) refuse_plain("a container as a set element is not allowed");
  }
  void spend(std::uint64_t units) {
    if (units > budget_) refuse_plain("building values over and over from the same large data is not allowed");
    budget_ -= units;
  }

  // What a call of `callee` with the arguments `args` (node ids) gives.
  std::uint32_t call(std::uint32_t callee, const std::vector<std::uint32_t>& args) {
    const Node& c = nodes_[callee];
    if (c.kind != kGlobal) refuse_plain("calling anything but a permitted global is not allowed");
    std::uint64_t work = 1;
    for (std::uint32_t a : args) work += nodes_[a].kind == kLeaf ? nodes_[a].weight : nodes_[a].kids.size() + 1;
    spend(work);
    if (c.callee == kOther) return add(kResult);
    // set(iterable), frozenset(iterable): the iterable's items are hashed
    std::uint32_t out = add(c.callee == kSetType ? kSet : kFrozenSet);
    if (!args.empty()) {
      const Node& it = nodes_[args[0]];
      if (it.kind == kDict) {
        for (std::size_t i = 0; i < it.kids.size(); i += 2) element(it.kids[i]);
      } else if (is_container(it.kind)) {
        for (std::uint32_t e : it.kids) element(e);
      }
      // the set holds what the iterable held: one level more than it, at most
      nodes_[out].kids.push_back(args[0]);
    }
    return out;
  }
  std::vector<std::uint32_t> tuple_items(std::uint32_t t) {
    if (nodes_[t].kind != kTuple) refuse_plain("call arguments other than a tuple are not allowed");
    return nodes_[t].kids;
  }

  std::uint64_t le(std::size_t at, int bytes) const {
    std::uint64_t v = 0;
    for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | d_[at + i];
    return v;
  }
  // The bytes of a newline-terminated argument, newline included; false when
  // the data ends first.
  bool line(std::string* out) {
    const void* nl = std::memchr(d_ + pos_, '\n', n_ - pos_);
    if (!nl) return false;
    std::size_t end = static_cast<const unsigned char*>(nl) - d_ + 1;
    out->assign(reinterpret_cast<const char*>(d_ + pos_), end - pos_);
    pos_ = end;
    return true;
  }
  // A PUT or GET index, parsed as the loader parses it (int() of the line:
  // a sign, spaces and underscores included); refused beyond the data.
  bool text_index(std::uint64_t* idx) {
    std::string l;
    if (!line(&l)) return false;
    if (l.size() < 2) refuse("pickle exhausted before end of frame");
    py::object v = py::reinterpret_steal<py::object>(PyLong_FromString(l.c_str(), nullptr, 10));
    if (!v) {
      if (!PyErr_ExceptionMatches(PyExc_ValueError)) throw py::error_already_set();
      PyErr_Clear();
      refuse("the memo index " + tv::bundle::display(py::str(py::bytes(l.substr(0, l.size() - 1))).attr("__repr__")()) +
             " is not a number");
    }
    int overflow = 0;
    long long i = PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
    if (overflow > 0 || (!overflow && i >= 0 && static_cast<std::uint64_t>(i) >= n_))
      refuse_memo(tv::bundle::display(v));
    if (overflow < 0 || i < 0) refuse("negative memo index " + tv::bundle::display(v));
    *idx = static_cast<std::uint64_t>(i);
    return true;
  }
  void put(std::uint64_t idx) {
    if (idx >= n_) refuse_memo(std::to_string(idx));
    memo_[idx] = top();
  }
  void get(std::uint64_t idx) {
    auto it = memo_.find(idx);
    if (it == memo_.end()) refuse("Memo value not found at index " + std::to_string(idx));
    push(it->second);
  }
  // A counted argument: `width` bytes of length, then the bytes; false when
  // the data ends within the length.
  bool counted(int width, bool is_signed, std::uint64_t* len) {
    if (n_ - pos_ < static_cast<std::size_t>(width)) return false;
    std::uint64_t v = le(pos_, width);
    if (is_signed && (v & 0x80000000ULL)) refuse("BINSTRING pickle has negative byte count");
    if (v > n_ - pos_ - width) refuse("pickle data was truncated");
    pos_ += width;
    *len = v;
    return true;
  }
  bool fixed(std::size_t width) {
    if (n_ - pos_ < width) return false;
    pos_ += width;
    return true;
  }
  std::uint32_t text_node(std::size_t at, std::uint64_t len) {
    std::uint32_t t = add(kLeaf, len + 1);
    if (len <= 64) texts_[t].assign(reinterpret_cast<const char*>(d_ + at), static_cast<std::size_t>(len));
    return t;
  }
  std::uint32_t global(const std::string& module, const std::string& name) {
    if (!permitted(module, name)) refuse_plain("global '" + module + "." + name + "' is not allowed");
    std::uint32_t g = add(kGlobal);
    if (module == "builtins" || module == "__builtin__") {
      if (name == "set") nodes_[g].callee = kSetType;
      if (name == "frozenset") nodes_[g].callee = kFrozenSetType;
    }
    return g;
  }
  void add_items(std::uint32_t target, const std::vector<std::uint32_t>& items, Kind want, const char* what) {
    if (items.empty()) return;
    Node& t = nodes_[target];
    if (t.kind != want) refuse_plain(what);
    for (std::uint32_t i : items) t.kids.push_back(i);
  }

  // Runs to STOP; false when the data ends first (the loader reports that).
  bool walk(std::size_t* root) {
    while (pos_ < n_) {
      unsigned char op = d_[pos_++];
      std::uint64_t len = 0;
      std::string a, b;
      switch (op) {
        case '.':  // STOP
          *root = pop();
          return true;
        case '(': marks_.push_back(stack_.size()); break;
        case '0':  // POP: the mark on top, else the item
          if (!marks_.empty() && marks_.back() == stack_.size()) {
            marks_.pop_back();
          } else {
            pop();
          }
          break;
        case '1': pop_mark(); break;
        case '2': push(top()); break;
        case 'F':
        case 'I':
        case 'L':
          if (!line(&a)) return false;
          push(0);
          break;
        case 'S':
        case 'V':
          if (!line(&a)) return false;
          push(add(kLeaf, a.size()));
          break;
        case 'J':
          if (!fixed(4)) return false;
          push(0);
          break;
        case 'K':
          if (!fixed(1)) return false;
          push(0);
          break;
        case 'M':
          if (!fixed(2)) return false;
          push(0);
          break;
        case 'G':
          if (!fixed(8)) return false;
          push(0);
          break;
        case 'N':
        case 0x88:
        case 0x89: push(0); break;
        case 0x8a:
          if (!counted(1, false, &len)) return false;
          pos_ += len;
          push(0);
          break;
        case 0x8b:
          if (!counted(4, true, &len)) return false;
          pos_ += len;
          push(0);
          break;
        case 'T':
          if (!counted(4, true, &len)) return false;
          pos_ += len;
          push(add(kLeaf, len + 1));
          break;
        case 'U':
        case 'C':
          if (!counted(1, false, &len)) return false;
          pos_ += len;
          push(add(kLeaf, len + 1));
          break;
        case 'B':
          if (!counted(4, false, &len)) return false;
          pos_ += len;
          push(add(kLeaf, len + 1));
          break;
        case 0x8e:
        case 0x96:
          if (!counted(8, false, &len)) return false;
          pos_ += len;
          push(add(kLeaf, len + 1));
          break;
        case 'X':
          if (!counted(4, false, &len)) return false;
          push(text_node(pos_, len));
          pos_ += len;
          break;
        case 0x8c:
          if (!counted(1, false, &len)) return false;
          push(text_node(pos_, len));
          pos_ += len;
          break;
        case 0x8d:
          if (!counted(8, false, &len)) return false;
          push(text_node(pos_, len));
          pos_ += len;
          break;
        case 'P':
        case 'Q': refuse_plain("persistent ids are not allowed");
        case 0x82:
        case 0x83:
        case 0x84: refuse_plain("extension codes are not allowed");
        case 0x97:
        case 0x98: refuse_plain("out-of-band buffers are not allowed");
        case 0x80:
          if (!fixed(1)) return false;
          break;    // PROTO: the loader checks the version
        case 0x95:  // FRAME: its length, then opcodes as usual
          if (n_ - pos_ < 8) return false;
          if (le(pos_, 8) > n_ - pos_ - 8) refuse("pickle data was truncated");
          pos_ += 8;
          break;
        case 'R': {  // REDUCE
          std::uint32_t args = pop(), callee = pop();
          push(call(callee, tuple_items(args)));
          break;
        }
        case 0x81: {  // NEWOBJ
          std::uint32_t args = pop(), cls = pop();
          push(call(cls, tuple_items(args)));
          break;
        }
        case 0x92: {  // NEWOBJ_EX
          std::uint32_t kwargs = pop(), args = pop(), cls = pop();
          if (nodes_[kwargs].kind != kDict) refuse_plain("keyword arguments other than a dictionary are not allowed");
          std::vector<std::uint32_t> all = tuple_items(args);
          for (std::uint32_t k : nodes_[kwargs].kids) all.push_back(k);
          push(call(cls, all));
          break;
        }
        case 'i': {  // INST
          if (!line(&a) || !line(&b)) return false;
          std::vector<std::uint32_t> args = pop_mark();
          push(call(global(a.substr(0, a.size() - 1), b.substr(0, b.size() - 1)), args));
          break;
        }
        case 'o': {  // OBJ
          std::vector<std::uint32_t> items = pop_mark();
          if (items.empty()) refuse("unpickling stack underflow");
          std::uint32_t cls = items.front();
          items.erase(items.begin());
          push(call(cls, items));
          break;
        }
        case 'c':  // GLOBAL
          if (!line(&a) || !line(&b)) return false;
          push(global(a.substr(0, a.size() - 1), b.substr(0, b.size() - 1)));
          break;
        case 0x93: {  // STACK_GLOBAL
          std::uint32_t name = pop(), module = pop();
          auto m = texts_.find(module), nm = texts_.find(name);
          push(m != texts_.end() && nm != texts_.end() ? global(m->second, nm->second) : add(kGlobal));
          break;
        }
        case 'b': {  // BUILD: only the dtype stand-in takes a state
          pop();
          if (nodes_[top()].kind != kResult)
            refuse_plain("setting the state of anything but a numpy dtype is not allowed");
          break;
        }
        case 'a': {  // APPEND
          std::uint32_t v = pop();
          add_items(top(), {v}, kList, "appending to anything but a list is not allowed");
          break;
        }
        case 'e': {  // APPENDS
          std::vector<std::uint32_t> items = pop_mark();
          add_items(top(), items, kList, "appending to anything but a list is not allowed");
          break;
        }
        case 's': {  // SETITEM
          std::uint32_t v = pop(), k = pop();
          key(k);
          add_items(top(), {k, v}, kDict, "setting items of anything but a dictionary is not allowed");
          break;
        }
        case 'u': {  // SETITEMS
          std::vector<std::uint32_t> items = pop_mark();
          if (items.size() % 2) refuse("odd number of items for SETITEMS");
          for (std::size_t i = 0; i < items.size(); i += 2) key(items[i]);
          add_items(top(), items, kDict, "setting items of anything but a dictionary is not allowed");
          break;
        }
        case 'd': {  // DICT
          std::vector<std::uint32_t> items = pop_mark();
          if (items.size() % 2) refuse("odd number of items for DICT");
          for (std::size_t i = 0; i < items.size(); i += 2) key(items[i]);
          std::uint32_t dct = add(kDict);
          nodes_[dct].kids = std::move(items);
          push(dct);
          break;
        }
        case 0x90: {  // ADDITEMS
          std::vector<std::uint32_t> items = pop_mark();
          for (std::uint32_t e : items) element(e);
          add_items(top(), items, kSet, "adding items to anything but a set is not allowed");
          break;
        }
        case 0x91: {  // FROZENSET
          std::vector<std::uint32_t> items = pop_mark();
          for (std::uint32_t e : items) element(e);
          std::uint32_t fs = add(kFrozenSet);
          nodes_[fs].kids = std::move(items);
          push(fs);
          break;
        }
        case 'l':
        case 't': {  // LIST, TUPLE
          std::vector<std::uint32_t> items = pop_mark();
          std::uint32_t c = add(op == 'l' ? kList : kTuple);
          nodes_[c].kids = std::move(items);
          push(c);
          break;
        }
        case 0x85:
        case 0x86:
        case 0x87: {  // TUPLE1..3
          std::size_t k = op - 0x84;
          std::vector<std::uint32_t> items(k);
          for (std::size_t i = k; i-- > 0;) items[i] = pop();
          std::uint32_t c = add(kTuple);
          nodes_[c].kids = std::move(items);
          push(c);
          break;
        }
        case ']': push(add(kList)); break;
        case ')': push(add(kTuple)); break;
        case '}': push(add(kDict)); break;
        case 0x8f: push(add(kSet)); break;
        case 'p': {
          std::uint64_t idx;
          if (!text_index(&idx)) return false;
          put(idx);
          break;
        }
        case 'q':
          if (!fixed(1)) return false;
          put(d_[pos_ - 1]);
          break;
        case 'r':
          if (!fixed(4)) return false;
          put(le(pos_ - 4, 4));
          break;
        case 0x94: put(memo_.size()); break;  // MEMOIZE
        case 'g': {
          std::uint64_t idx;
          if (!text_index(&idx)) return false;
          get(idx);
          break;
        }
        case 'h':
          if (!fixed(1)) return false;
          get(d_[pos_ - 1]);
          break;
        case 'j':
          if (!fixed(4)) return false;
          get(le(pos_ - 4, 4));
          break;
        default: {
          char code[8];
          std::snprintf(code, sizeof code, "\\x%02x", op);
          refuse(std::string("invalid load key, '") + (op >= 0x20 && op < 0x7f ? std::string(1, char(op)) : code) +
                 "'.");
        }
      }
    }
    return false;
  }

  // The depth and the expanded size of what the stream builds, walked
  // without recursion; a container reached again while it is being walked
  // holds itself.
  void check_shape(std::uint32_t root) {
    const std::uint64_t limit = 16 * static_cast<std::uint64_t>(n_) + (1u << 20);
    std::vector<std::uint8_t> state(nodes_.size(), 0);  // 0 new, 1 open, 2 done
    std::vector<std::uint8_t> depth(nodes_.size(), 0);
    std::vector<std::uint64_t> size(nodes_.size(), 0);
    struct Frame {
      std::uint32_t node;
      std::size_t next;
    };
    std::vector<Frame> todo{{root, 0}};
    state[root] = 1;
    while (!todo.empty()) {
      Frame& f = todo.back();
      const Node& nd = nodes_[f.node];
      if (f.next < nd.kids.size()) {
        std::uint32_t kid = nd.kids[f.next++];
        if (state[kid] == 1) refuse_plain("a container that holds itself is not allowed");
        if (state[kid] == 0) {
          state[kid] = 1;
          todo.push_back({kid, 0});
        }
        continue;
      }
      std::uint64_t s = 1;
      int dep = 0;
      for (std::uint32_t kid : nd.kids) {
        s = s + size[kid] > limit ? limit + 1 : s + size[kid];
        dep = std::max(dep, static_cast<int>(depth[kid]));
      }
      if (is_container(nd.kind)) ++dep;
      if (dep > kMaxDepth)
        refuse_plain("containers nested more than " + std::to_string(kMaxDepth) + " deep are not allowed");
      if (s > limit)
        refuse_plain("containers shared over and over, to far more values than the data holds, are not allowed");
      depth[f.node] = static_cast<std::uint8_t>(dep);
      size[f.node] = s;
      state[f.node] = 2;
      todo.pop_back();
    }
  }
};

// The loader's own failures on a malformed stream, and those of numpy while
// it sets a dtype's state, come out as UnpicklingError like any other
// refusal; running out of input stays EOFError, and MemoryError stays itself.
[[noreturn]] void rethrow_as_unpickling_error(py::error_already_set& e, py::handle pickle) {
  py::object unpickling = pickle.attr("UnpicklingError");
  if (e.matches(unpickling) || e.matches(PyExc_EOFError) || e.matches(PyExc_MemoryError) || !e.matches(PyExc_Exception))
    throw;
  std::string msg = "instrument data may hold plain values only; the pickle could not be read: " +
                    tv::bundle::display(e.type().attr("__name__")) + ": " + tv::bundle::display(e.value());
  py::object err = unpickling(msg);
  PyException_SetCause(err.ptr(), e.value().inc_ref().ptr());
  PyErr_SetObject(unpickling.ptr(), err.ptr());
  throw py::error_already_set();
}

// A file larger than this is no instrument list (the full market's is a
// few megabytes); reading it would only fill memory.
constexpr long long kMaxInstrumentFile = 1LL << 30;

py::list load_instruments(py::module_ mod, py::handle unpickler, py::handle pending_type, py::handle f) {
  // a FIFO would block the open, a device never end
  py::object st = py::module_::import("os").attr("stat")(f);
  if (!py::module_::import("stat").attr("S_ISREG")(st.attr("st_mode")).cast<bool>())
    throw py::value_error("not a regular file");
  if (st.attr("st_size").cast<long long>() > kMaxInstrumentFile)
    throw py::value_error("holds " + tv::bundle::display(st.attr("st_size")) + " bytes, more than any instrument list");
  py::object open = py::module_::import("builtins").attr("open");
  py::object file = open(f, "rb");
  // read whole, so every length in it is checked against the data
  // before the loader acts on one; the file is closed before any error
  // goes on, and a failure of close itself must not replace that error
  py::object data;
  try {
    data = file.attr("read")();
  } catch (py::error_already_set&) {
    PyObject* r = PyObject_CallMethod(file.ptr(), "close", nullptr);
    if (r) {
      Py_DECREF(r);
    } else {
      PyErr_Clear();
    }
    throw;
  }
  file.attr("close")();
  py::object pickle = mod.attr("pickle");
  if (!PyBytes_Check(data.ptr())) throw py::type_error("the instrument file did not read as bytes");
  PickleWalk(reinterpret_cast<const unsigned char*>(PyBytes_AS_STRING(data.ptr())),
             static_cast<std::size_t>(PyBytes_GET_SIZE(data.ptr())), pickle)
      .run();
  py::object loaded;
  try {
    loaded = unpickler(py::module_::import("io").attr("BytesIO")(data)).attr("load")();
  } catch (py::error_already_set& e) {
    rethrow_as_unpickling_error(e, pickle);
  }
  data = py::object();
  loaded = settle_dtypes(loaded, pending_type, pickle);
  // An Instrument turns its record's date texts into datetimes in place: a
  // record listed twice would reach its second Instrument converted, so
  // each later use gets a copy of the record as loaded.
  std::vector<py::object> records;
  std::unordered_set<PyObject*> seen;
  for (py::handle record : loaded) {
    py::object r = py::reinterpret_borrow<py::object>(record);
    if (PyDict_Check(r.ptr()) && !seen.insert(r.ptr()).second) {
      PyObject* copy = PyDict_Copy(r.ptr());
      if (!copy) throw py::error_already_set();
      r = py::reinterpret_steal<py::object>(copy);
    }
    records.push_back(r);
  }
  py::object instrument = mod.attr("Instrument");
  py::list instruments;
  for (std::size_t i = 0; i < records.size(); ++i) {
    try {
      instruments.append(instrument(records[i]));
    } catch (py::error_already_set& e) {
      std::string which = "record " + std::to_string(i);
      if (PyDict_Check(records[i].ptr())) {
        PyObject* id = PyDict_GetItemString(records[i].ptr(), "order_book_id");  // borrowed
        if (id && PyUnicode_Check(id)) which += " (" + tv::bundle::display(py::repr(py::handle(id))) + ")";
      }
      tv::bundle::raise_prefixed(e, which, which);
    }
  }
  return instruments;
}

[[noreturn]] void refuse(py::handle pickle, const std::string& module, const std::string& name) {
  std::string msg = "instrument data may hold plain values only; global '" + module + "." + name + "' is not allowed";
  PyErr_SetString(pickle.attr("UnpicklingError").ptr(), msg.c_str());
  throw py::error_already_set();
}

py::object plain_data_unpickler(py::module_ pickle, py::object pending_type) {
  Permitted ok{checked_scalar(pickle, pending_type), latin1_encode(pickle), checked_dtype(pickle, pending_type),
               from_byte_string(pickle, "bytes"), from_byte_string(pickle, "bytearray")};
  tv::ClassBuilder cls(kModule, "PlainDataUnpickler", py::make_tuple(pickle.attr("Unpickler")));
  cls.attr("__doc__", py::str("An unpickler that builds plain data and refuses every other global."));
  cls.method(
      "find_class", {"self", "module", "name"},
      [pickle, ok](tv::Call& c) -> py::object {
        if (!PyUnicode_Check(c[1].ptr()) || !PyUnicode_Check(c[2].ptr()))
          refuse(pickle, tv::bundle::display(c[1]), tv::bundle::display(c[2]));
        std::string module = tv::bundle::display(c[1]), name = tv::bundle::display(c[2]);
        py::object found = resolve(module, name, ok);
        if (!found) refuse(pickle, module, name);
        return found;
      },
      "Return the permitted global module.name; raise UnpicklingError for any other.");
  return cls.build();
}

}  // namespace

PYBIND11_MODULE(tellquist, m) {
  m.doc() = "The instrument list of the bundle.";
  py::module_ pickle = py::module_::import("pickle");
  m.attr("pickle") = pickle;
  m.attr("Instrument") = py::module_::import("talvery.model.instrument").attr("Instrument");
  py::module_ mod = m;
  // Held by the constructor only: the module defines one class.
  py::object pending_type = pending_dtype_type(pickle);
  py::object unpickler = plain_data_unpickler(pickle, pending_type);

  tv::ClassBuilder cls(kModule, "InstrumentStore", py::tuple());
  cls.method(
      "__init__", {"self", "f"},
      [mod, unpickler, pending_type](tv::Call& c) {
        // every failure names the file, as the user passed it
        try {
          try {
            py::setattr(c[0], "_instruments", load_instruments(mod, unpickler, pending_type, c[1]));
          } catch (py::builtin_exception& e) {
            e.set_error();
            throw py::error_already_set();
          }
        } catch (py::error_already_set& e) {
          tv::bundle::raise_prefixed(e, tv::bundle::display(c[1]), tv::bundle::display(c[1]));
        }
      },
      "Load the instrument records of the pickle at path f.");
  cls.method(
      "get_all_instruments", {"self"}, [](tv::Call& c) { return c[0].attr("_instruments"); },
      "The list of every Instrument, the same list object on every call.");
  m.attr("InstrumentStore") = cls.build();
}
