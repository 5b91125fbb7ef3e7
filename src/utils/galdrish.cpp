// talvery.utils.galdrish: compiles a strategy's source under its name, runs
// its module level in the host's scope, and turns a failure of either into a
// strategy-level traceback: the exception is tagged as the user's, recorded
// with the strategy's own frames in a CustomError, and CustomException is
// raised over it.
//
// The record's frames are the interpreter's traceback of the failure. This
// function has no Python frame, so it puts one of its own in front, as a
// Python function catching the error would have: the first frame is always
// compile_strategy's, which is also what a failure outside the strategy's code
// (a NUL byte, a scope that is not a dict) is reported at.
#include <pybind11/pybind11.h>

#include <memory>

#include "toolkit/boundary.hpp"
#include "toolkit/modattr.hpp"
#include "toolkit/modglobals.hpp"
#include "toolkit/pyexc.hpp"
#include "toolkit/pyfunc.hpp"
#include "toolkit/pyimport.hpp"
#include "toolkit/pyops.hpp"
#include "toolkit/pytrace.hpp"

namespace py = pybind11;

namespace {

constexpr const char* kFunc = "compile_strategy";

// The file name of this module's frames: its dotted name in angle brackets,
// as the interpreter names code without a source file ("<frozen ...>"), so
// the line cache never reads the binary (older interpreters' tracebacks fail
// on one). Fixed, as a code object's file name is: whatever the module's
// globals later hold.
constexpr const char* kOwnFile = "<talvery.utils.galdrish>";

// Puts this function's frame in front of the pending error's traceback, as
// the interpreter does for a Python function an error passes through.
void add_own_frame(const tv::ModuleGlobals& g, int line) {
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  PyObject* file = PyUnicode_FromString(kOwnFile);
  if (!file) PyErr_Clear();  // no frame; the error itself is what counts
  PyErr_Restore(type, value, tb);
  if (file) {
    tv::add_traceback_frame(g.dict(), file, kFunc, line);
    Py_DECREF(file);
  }
}

// The pending error, taken over.
struct Caught {
  py::object type, value, tb;
};

Caught take_error() {
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  Caught c;
  c.type = py::reinterpret_steal<py::object>(type);
  c.value = py::reinterpret_steal<py::object>(value);
  c.tb = tb ? py::reinterpret_steal<py::object>(tb) : py::object(py::none());
  return c;
}

// str(value); when that fails, "" and the failure printed on sys.stdout.
py::object message_of(py::handle value) {
  PyObject* text = PyObject_Str(value.ptr());
  if (text) return py::reinterpret_steal<py::object>(text);
  if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
  PyObject *type, *second, *tb;
  PyErr_Fetch(&type, &second, &tb);
  PyErr_NormalizeException(&type, &second, &tb);
  py::object keep_type = py::reinterpret_steal<py::object>(type);
  py::object keep_value = py::reinterpret_steal<py::object>(second);
  py::object keep_tb = py::reinterpret_steal<py::object>(tb);
  {
    tv::HandledException handling(keep_value);
    py::object print = tv::module_attr(py::module_::import("builtins"), "print");
    PyObject* r = PyObject_CallOneArg(print.ptr(), keep_value.ptr());
    if (r) {
      Py_DECREF(r);
    } else if (PyErr_ExceptionMatches(PyExc_Exception)) {
      // an error that cannot even be printed must not hide the strategy's own
      PyErr_Clear();
    } else {
      throw py::error_already_set();
    }
  }
  return py::str("");
}

// The frames of the traceback, outermost first, as traceback.extract_tb
// gives them; `guarded` when their source lines must be read one by one.
struct Frames {
  py::list list;
  bool guarded = false;
};

Frames extract_frames(py::handle tb) {
  py::module_ traceback = py::module_::import("traceback");
  py::object extract_tb = tv::module_attr(traceback, "extract_tb");
  PyObject* summary = PyObject_CallOneArg(extract_tb.ptr(), tb.ptr());
  Frames frames;
  if (summary) {
    frames.list = tv::steal(PySequence_List(py::reinterpret_steal<py::object>(summary).ptr()));
    return frames;
  }
  if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
  // Python 3.9's line cache raises on a source it cannot decode under the
  // encoding the file declares (an unknown codec, a byte-order mark beside
  // another declaration), which a strategy read as UTF-8 may well carry: the
  // frames are taken without their lines, and a line that cannot be read is
  // empty, as later interpreters have it.
  PyErr_Clear();
  py::dict no_lines;
  no_lines["lookup_lines"] = py::bool_(false);
  py::object walked = tv::module_attr(traceback, "walk_tb")(tb);
  py::object lazy = tv::module_attr(tv::module_attr(traceback, "StackSummary"), "extract")(walked, **no_lines);
  frames.list = tv::steal(PySequence_List(lazy.ptr()));
  frames.guarded = true;
  return frames;
}

py::object frame_line(const Frames& frames, py::handle frame) {
  PyObject* line = PyObject_GetAttrString(frame.ptr(), "line");
  if (line) return py::reinterpret_steal<py::object>(line);
  if (!frames.guarded || !PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
  PyErr_Clear();
  return py::str("");
}

// The record of the caught exception, in a CustomException ready to raise.
py::object build_carrier(const tv::ModuleGlobals& g, const Caught& caught, py::handle strategy) {
  py::object patch = g.get(tv::interned("patch_user_exc"));
  py::dict force;
  force["force"] = py::bool_(true);
  py::object value = patch(caught.value, **force);

  py::object message = message_of(value);

  py::object error = g.get(tv::interned("CustomError"))();
  error.attr("set_msg")(message);
  error.attr("set_exc")(caught.type, value, caught.tb);

  Frames frames = extract_frames(caught.tb);
  py::object add = error.attr("add_stack_info");

  int is_syntax = PyObject_IsInstance(value.ptr(), PyExc_SyntaxError);
  if (is_syntax < 0) throw py::error_already_set();
  py::object syntax_file = is_syntax ? py::object(value.attr("filename")) : py::object(py::none());
  if (!syntax_file.is_none()) {
    // the interpreter's own account of where the source is wrong; frames
    // would only name the compile step
    add(syntax_file, value.attr("lineno"), py::str(""), value.attr("text"));
  } else {
    // a syntax error that names no file locates nothing in a source (newer
    // interpreters refuse a NUL byte so, older ones with a ValueError): the
    // frames tell where it came from
    for (py::handle frame : frames.list) {
      py::object filename = frame.attr("filename");
      if (!tv::equals(filename, strategy)) continue;
      add(filename, frame.attr("lineno"), frame.attr("name"), frame_line(frames, frame));
    }
    py::object length = error.attr("stacks_length");
    const std::size_t n = py::len(frames.list);
    if (tv::equals(length, py::int_(0)) && n > 0) {
      py::object last = frames.list[n - 1];
      add(last.attr("filename"), last.attr("lineno"), last.attr("name"), frame_line(frames, last));
    }
  }

  py::object exc = g.get(tv::interned("CustomException"))(error);
  if (!PyExceptionInstance_Check(exc.ptr())) {
    PyErr_SetString(PyExc_TypeError, "exceptions must derive from BaseException");
    throw py::error_already_set();
  }
  return exc;
}

[[noreturn]] void raise_strategy_error(const tv::ModuleGlobals& g, const Caught& caught, py::handle strategy) {
  tv::HandledException handling(caught.value);
  py::object exc;
  const int capture_at = __LINE__ + 2;
  try {
    exc = build_carrier(g, caught, strategy);
  } catch (py::error_already_set& e) {
    // an error of the capture itself leaves through compile_strategy too
    e.restore();
    add_own_frame(g, capture_at);
    throw py::error_already_set();
  }
  const int raised_at = __LINE__ + 1;
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())), exc.ptr());
  tv::set_context(exc, caught.value);
  add_own_frame(g, raised_at);
  throw py::error_already_set();
}

py::object compile_strategy(const tv::ModuleGlobals& g, py::handle source, py::handle strategy, py::handle scope) {
  py::module_ builtins = py::module_::import("builtins");

  // dont_inherit: the caller's `from __future__` imports never change how a
  // strategy compiles
  py::object compile = tv::module_attr(builtins, "compile");
  py::str mode("exec");
  py::int_ no_flags(0);
  int failed_at = __LINE__ + 1;
  PyObject* code = PyObject_CallFunctionObjArgs(compile.ptr(), source.ptr(), strategy.ptr(), mode.ptr(), no_flags.ptr(),
                                                Py_True, nullptr);
  if (code) {
    // exec, not a bare evaluation: the scope gets its __builtins__ as in Python
    py::object keep_code = py::reinterpret_steal<py::object>(code);
    py::object exec = tv::module_attr(builtins, "exec");
    failed_at = __LINE__ + 1;
    PyObject* done = PyObject_CallFunctionObjArgs(exec.ptr(), code, scope.ptr(), nullptr);
    if (done) {
      Py_DECREF(done);
      return py::reinterpret_borrow<py::object>(scope);
    }
  }
  add_own_frame(g, failed_at);
  // an exit request or an interrupt is not the strategy's error to report
  if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
  raise_strategy_error(g, take_error(), strategy);
}

}  // namespace

PYBIND11_MODULE(galdrish, m) {
  tv::import_names(m, "talvery.utils.exception", {"patch_user_exc", "CustomError", "CustomException"});

  auto g = std::make_shared<const tv::ModuleGlobals>(m);
  tv::def(
      m, kFunc, {"source_code", "strategy", "scope"},
      [g](tv::Call& c) { return compile_strategy(*g, c[0], c[1], c[2]); },
      "Compile a strategy's source under the name `strategy`, run its module level with `scope` as\n"
      "its namespace and return `scope`. A failure of either raises CustomException, whose\n"
      "CustomError lists the strategy's own frames.");
}
