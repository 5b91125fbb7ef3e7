// The TypeErrors of argument binding, worded as CPython words them for a
// Python function of the same signature. Shared by the published functions
// (pyfunc) and the fast-call builtins (fastargs), so both read alike.
#pragma once

#include <Python.h>

#include <string>
#include <vector>

namespace tv {
namespace argerrors {

// "'a'", "'a' and 'b'", "'a', 'b', and 'c'"; `quoted` holds the names with their quotes.
std::string join_names(const std::vector<std::string>& quoted);

// "f() missing 2 required positional arguments: 'a' and 'b'"; `kind` is
// "positional" or "keyword-only".
void raise_missing(const char* fname, const char* kind, const std::vector<std::string>& quoted);

// "f() takes 2 positional arguments but 3 were given", "takes from 1 to 2 ...",
// "... but 3 positional arguments (and 1 keyword-only argument) were given".
void raise_too_many_positional(const char* fname, Py_ssize_t argcount, Py_ssize_t n_defaults, Py_ssize_t given,
                               Py_ssize_t kwonly_given = 0);

// "f() got an unexpected keyword argument 'x'"
void raise_unexpected_keyword(const char* fname, PyObject* key);

// "f() got multiple values for argument 'x'"
void raise_multiple_values(const char* fname, PyObject* name);

// "f() got some positional-only arguments passed as keyword arguments: 'a, b'"
void raise_positional_only_as_keyword(const char* fname, const std::string& names);

}  // namespace argerrors
}  // namespace tv
