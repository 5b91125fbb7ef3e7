// A hit of an unbounded functools.lru_cache wrapper read from the wrapper's
// own table, for memoised methods asked on every bar of a run: the call
// through the wrapper (argument tuple, key, dispatch) costs more than the
// answer. The standard wrapper keys a call of two or more positional
// arguments, with typed false, on the argument tuple itself, and on a hit
// counts it and returns the stored result; `Table::hit` does the same. Where
// the table and the hit counter sit in the wrapper is found once, on a probe
// wrapper of the same type, by what the probe's calls do to them; a wrapper
// that does not match (another type, bounded or typed) gets no table, and the
// caller calls it as usual.
//
// Header only: include it from the module that uses it.
#pragma once

#include <Python.h>

#include <cstddef>

namespace tv {
namespace lru {

class Table {
 public:
  // The table of `wrapper`, an lru_cache(None) wrapper of the type that
  // `functools` makes; false (and nothing held) when it is not one the
  // layout was verified for. Sets no Python error on false.
  bool attach(PyObject* wrapper) {
    detach();
    Layout& L = layout(wrapper);
    if (L.cache_word < 0 || Py_TYPE(wrapper) != L.type || !unbounded_untyped(wrapper)) return false;
    PyObject* cache = reinterpret_cast<PyObject**>(wrapper)[L.cache_word];
    if (!cache || !PyDict_CheckExact(cache)) return false;
    Py_INCREF(wrapper);
    wrapper_ = wrapper;
    cache_ = cache;
    hits_ = reinterpret_cast<Py_ssize_t*>(wrapper) + L.hits_word;
    return true;
  }

  void detach() {
    Py_CLEAR(wrapper_);
    cache_ = nullptr;
    hits_ = nullptr;
  }

  bool attached() const { return wrapper_ != nullptr; }
  PyObject* wrapper() const { return wrapper_; }

  // The stored result for the argument tuple `args` (a new reference),
  // counted as the wrapper counts a hit; null without an error for a miss,
  // null with an error when hashing or comparing the key raised. The
  // elements of `args` should hash and compare without side effects (the
  // wrapper hashes its key again on a miss).
  PyObject* hit(PyObject* args) const {
    PyObject* r = PyDict_GetItemWithError(cache_, args);
    if (!r) return nullptr;
    ++*hits_;
    Py_INCREF(r);
    return r;
  }

  // Holds the wrapper: a tp_traverse visits it through this.
  int visit(visitproc visit, void* arg) const {
    Py_VISIT(wrapper_);
    return 0;
  }

 private:
  struct Layout {
    bool probed = false;
    PyTypeObject* type = nullptr;  // the wrapper type probed (held)
    Py_ssize_t cache_word = -1;    // word index of the table pointer in the wrapper
    Py_ssize_t hits_word = -1;     // word index of the hit counter
  };

  static bool unbounded_untyped(PyObject* wrapper) {
    PyObject* params = PyObject_CallMethod(wrapper, "cache_parameters", nullptr);
    if (!params) {
      PyErr_Clear();
      return false;
    }
    bool ok = false;
    if (PyDict_Check(params)) {
      PyObject* maxsize = PyDict_GetItemString(params, "maxsize");
      PyObject* typed = PyDict_GetItemString(params, "typed");
      ok = maxsize == Py_None && typed == Py_False;
    }
    Py_DECREF(params);
    return ok;
  }

  static Py_ssize_t info(PyObject* wrapper, const char* field) {
    PyObject* ci = PyObject_CallMethod(wrapper, "cache_info", nullptr);
    if (!ci) return -1;
    PyObject* v = PyObject_GetAttrString(ci, field);
    Py_DECREF(ci);
    if (!v) return -1;
    Py_ssize_t n = PyLong_AsSsize_t(v);
    Py_DECREF(v);
    return n;
  }

  // Probes a fresh functools.lru_cache(None) wrapper of max(): one miss and
  // then hits, watching which word of the wrapper holds the table that gains
  // the key (a, b) and which one follows cache_info().hits.
  static void probe(Layout& L) {
    L.probed = true;
    PyObject* functools = PyImport_ImportModule("functools");
    PyObject* builtins = functools ? PyImport_ImportModule("builtins") : nullptr;
    PyObject* fn = builtins ? PyObject_GetAttrString(builtins, "max") : nullptr;
    PyObject* deco = fn ? PyObject_CallMethod(functools, "lru_cache", "O", Py_None) : nullptr;
    PyObject* w = deco ? PyObject_CallOneArg(deco, fn) : nullptr;
    PyObject* args = w ? Py_BuildValue("(nn)", static_cast<Py_ssize_t>(1000003), static_cast<Py_ssize_t>(1000033))
                       : nullptr;
    Py_XDECREF(functools);
    Py_XDECREF(builtins);
    Py_XDECREF(fn);
    Py_XDECREF(deco);
    if (args && unbounded_untyped(w)) {
      const Py_ssize_t words = Py_TYPE(w)->tp_basicsize / static_cast<Py_ssize_t>(sizeof(void*));
      const Py_ssize_t first = static_cast<Py_ssize_t>(sizeof(PyObject) / sizeof(void*));
      Py_ssize_t cache_word = -1, hits_word = -1;
      PyObject* r = PyObject_Call(w, args, nullptr);  // the miss that stores the key
      Py_XDECREF(r);
      if (r) {
        // the table among the wrapper's references (only those are read),
        // then the word that points at it
        struct Found {
          PyObject* args;
          PyObject* table = nullptr;
          int count = 0;
        } found{args};
        auto visitor = [](PyObject* o, void* arg) -> int {
          auto* f = static_cast<Found*>(arg);
          if (o != f->args && PyDict_CheckExact(o) && PyDict_GET_SIZE(o) == 1 && PyDict_Contains(o, f->args) == 1) {
            f->table = o;
            ++f->count;
          }
          return 0;
        };
        if (Py_TYPE(w)->tp_traverse) Py_TYPE(w)->tp_traverse(w, visitor, &found);
        for (Py_ssize_t i = first; i < words && found.count == 1; ++i) {
          if (reinterpret_cast<PyObject**>(w)[i] != found.table) continue;
          cache_word = cache_word == -1 ? i : -2;  // two words: not this layout
        }
      }
      // the word that reads cache_info().hits after each of three hits
      bool candidates[256] = {};
      const Py_ssize_t n = words < 256 ? words : 256;
      for (Py_ssize_t i = first; i < n; ++i) candidates[i] = i != cache_word;
      for (int k = 0; k < 3 && cache_word >= 0; ++k) {
        r = PyObject_Call(w, args, nullptr);
        Py_XDECREF(r);
        Py_ssize_t hits = info(w, "hits");
        if (!r || hits != k + 1) {
          cache_word = -1;
          break;
        }
        for (Py_ssize_t i = first; i < n; ++i)
          if (reinterpret_cast<Py_ssize_t*>(w)[i] != hits) candidates[i] = false;
      }
      for (Py_ssize_t i = first; i < n && cache_word >= 0; ++i) {
        if (!candidates[i]) continue;
        hits_word = hits_word == -1 ? i : -2;
      }
      if (cache_word >= 0 && hits_word >= 0) {
        L.type = Py_TYPE(w);
        Py_INCREF(L.type);  // compared by identity for every wrapper attached later
        L.cache_word = cache_word;
        L.hits_word = hits_word;
      }
    }
    PyErr_Clear();
    Py_XDECREF(args);
    Py_XDECREF(w);
  }

  static Layout& layout(PyObject*) {
    static Layout L;  // a property of the interpreter's functools, the same for every module state
    if (!L.probed) probe(L);
    return L;
  }

  PyObject* wrapper_ = nullptr;
  PyObject* cache_ = nullptr;
  Py_ssize_t* hits_ = nullptr;
};

}  // namespace lru
}  // namespace tv
