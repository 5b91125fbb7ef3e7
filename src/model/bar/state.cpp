/*
 * Ties the shared state to Python's garbage collector, finds that state from an instance, and
 * turns both call forms into one argument array for the toolkit's binder. The collector hooks
 * share one list of owned references. Tuple-and-dictionary calls are first rewritten as vectorcall
 * arguments, then take the same path as the rest.
 */
#include "model/bar/state.hpp"

#include <vector>

#include "toolkit/fastargs.hpp"
#include "toolkit/pycompat.hpp"
#include "toolkit/statemod.hpp"

namespace bar_module {

namespace {

// An owned reference added to State must be listed here too: left out, it would be neither shown
// to the collector nor released.
template <typename F>
void each_ref(State* s, F&& f) {
  PyObject** singles[] = {&s->module_dict, &s->bar_type, &s->map_type, &s->layouts, &s->np_isnan, &s->np_dot,
                          &s->nan,         &s->zero,     &s->million,  &s->dt_fn,   &s->dt_val,   &s->status_enum};
  for (PyObject** p : singles) f(p);
  for (auto& k : s->keys) f(&k);
  for (auto& k : s->names) f(&k);
  for (auto& k : s->props) f(&k);
  for (auto& k : s->prop_names) f(&k);
  for (auto& k : s->status) f(&k);
}

int state_traverse(PyObject* m, visitproc visit, void* arg) {
  State* s = state_of(m);
  if (!s) return 0;
  int r = 0;
  each_ref(s, [&](PyObject** p) {
    // each_ref cannot stop early, so after a nonzero result the remaining visits are skipped and
    // that result is returned.
    if (!r && *p) r = visit(*p, arg);
  });
  return r;
}

int state_clear(PyObject* m) {
  State* s = state_of(m);
  if (!s) return 0;
  each_ref(s, [](PyObject** p) { Py_CLEAR(*p); });
  // These pointers are not counted by each_ref, so they are only nulled, with no decref.
  for (auto& n : s->fast_name) n = nullptr;
  s->fast_ok = false;
  return 0;
}

void state_free(void* m) { state_clear((PyObject*)m); }

}  // namespace

PyModuleDef kStateDef =
    tv::state_module_def<State>("talvery.model.bar._state", state_traverse, state_clear, state_free);

State* state_for_instance(PyObject* obj) {
  for (PyTypeObject* tp = Py_TYPE(obj); tp; tp = tp->tp_base) {
    // Static types lack the heap type's tail, so reading ht_module from one would run past the
    // object. A Python subclass has a null ht_module, and the walk goes on to its base.
    if (!(tp->tp_flags & Py_TPFLAGS_HEAPTYPE)) continue;
    PyObject* mod = ((PyHeapTypeObject*)tp)->ht_module;
    if (mod && PyModule_Check(mod) && PyModule_GetDef(mod) == &kStateDef) return state_of(mod);
  }
  PyErr_SetString(PyExc_TypeError, "not a talvery bar object");
  return nullptr;
}

bool bind_method(const char* fname, const char* const* params, int n, int required, PyObject* self,
                 PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** out) {
  Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
  // One extra slot puts self first: with two positional and one keyword argument the array holds
  // four pointers, and the count passed on is 3.
  std::vector<PyObject*> argv((size_t)(nargs + nkw + 1));
  argv[0] = self;
  for (Py_ssize_t i = 0; i < nargs + nkw; ++i) argv[i + 1] = args[i];
  return tv::bind_args(fname, params, n, required, argv.data(), nargs + 1, kwnames, out);
}

bool bind_call(const char* fname, const char* const* params, int n, int required, PyObject* self, PyObject* args,
               PyObject* kwargs, PyObject** out, Ref* kwnames) {
  Py_ssize_t npos = PyTuple_GET_SIZE(args);
  Py_ssize_t nkw = kwargs ? PyDict_GET_SIZE(kwargs) : 0;
  std::vector<PyObject*> argv((size_t)(npos + nkw));
  for (Py_ssize_t i = 0; i < npos; ++i) argv[i] = PyTuple_GET_ITEM(args, i);
  if (nkw) {
    kwnames->reset(PyTuple_New(nkw));
    if (!*kwnames) return false;
    Py_ssize_t pos = 0, k = 0;
    PyObject *key, *value;
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
      PyTuple_SET_ITEM(kwnames->get(), k, Py_NewRef(key));
      // Name k and value npos + k come from the same dictionary step, which keeps them paired; the
      // tuple takes over the new key reference, while the value stays borrowed from kwargs.
      argv[npos + k] = value;
      ++k;
    }
  }
  return bind_method(fname, params, n, required, self, argv.data(), npos, kwnames->get(), out);
}

}  // namespace bar_module
