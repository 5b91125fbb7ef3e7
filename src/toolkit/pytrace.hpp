// Frames of native functions in Python tracebacks.
//
// A function written in C++ runs without a frame of its own, so an error that
// passes through it, or that it raises, shows none of its lines in a
// traceback. `add_traceback_frame` puts one there, as the interpreter does for
// a Python function an error leaves: a frame of `funcname` in `filename` at
// `lineno`, whose globals are `globals` (the module's dict), in front of the
// pending error's traceback. The exception object's __traceback__ is kept the
// same as the pending traceback.
//
// Name the file "<dotted.module.name>": the line cache skips such names,
// while it would try to read a real path (an extension's binary) as source,
// which makes older interpreters' traceback formatting raise.
//
//   if (!PyObject_Call(...)) {
//     tv::add_traceback_frame(module_dict, module_file, "compile_strategy", __LINE__);
//     ...
//   }
#pragma once

#include <pybind11/pybind11.h>

namespace tv {
namespace py = pybind11;

// Needs a pending error, which it keeps. When the frame cannot be made
// (memory), the error is left as it was, without the frame.
void add_traceback_frame(py::handle globals, py::handle filename, const char* funcname, int lineno) noexcept;

}  // namespace tv
