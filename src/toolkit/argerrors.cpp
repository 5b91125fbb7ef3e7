/*
 * Words and sets the pending TypeError for calls whose arguments do not fit a signature. The raise
 * functions only set the Python error and return nothing, so the caller must still report failure
 * through its own return value. Names arrive already quoted, and join_names turns them into the
 * list that ends the missing-arguments message.
 */
#include "toolkit/argerrors.hpp"

namespace tv {
namespace argerrors {

std::string join_names(const std::vector<std::string>& quoted) {
  const std::size_t len = quoted.size();
  if (len == 0) return std::string();
  if (len == 1) return quoted[0];
  if (len == 2) return quoted[0] + " and " + quoted[1];
  std::string joined;
  // Stops before the last name, so three or more names keep a comma in front of the "and"; two
  // names take none.
  for (std::size_t i = 0; i + 1 < len; ++i) joined += quoted[i] + ", ";
  return joined + "and " + quoted[len - 1];
}

void raise_missing(const char* fname, const char* kind, const std::vector<std::string>& quoted) {
  const std::size_t n = quoted.size();
  PyErr_Format(PyExc_TypeError, "%s() missing %zu required %s argument%s: %s", fname, n, kind, n == 1 ? "" : "s",
               join_names(quoted).c_str());
}

void raise_too_many_positional(const char* fname, Py_ssize_t argcount, Py_ssize_t n_defaults, Py_ssize_t given,
                               Py_ssize_t kwonly_given) {
  std::string sig;
  bool plural;
  // With argcount 2 and one default this gives "from 1 to 2", and a range is plural whatever its
  // numbers.
  if (n_defaults) {
    plural = true;
    sig = "from " + std::to_string(argcount - n_defaults) + " to " + std::to_string(argcount);
  } else {
    plural = argcount != 1;
    sig = std::to_string(argcount);
  }
  std::string kwonly_sig;
  // The noun for the given count appears only here: one positional and one keyword-only read "but
  // 1 positional argument (and 1 keyword-only argument) were given".
  if (kwonly_given) {
    kwonly_sig = std::string(" positional argument") + (given != 1 ? "s" : "") + " (and " +
                 std::to_string(kwonly_given) + " keyword-only argument" + (kwonly_given != 1 ? "s" : "") + ")";
  }
  PyErr_Format(PyExc_TypeError, "%s() takes %s positional argument%s but %zd%s %s given", fname, sig.c_str(),
               plural ? "s" : "", given, kwonly_sig.c_str(), given == 1 && !kwonly_given ? "was" : "were");
}

void raise_unexpected_keyword(const char* fname, PyObject* key) {
  PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%S'", fname, key);
}

void raise_multiple_values(const char* fname, PyObject* name) {
  PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%S'", fname, name);
}

void raise_positional_only_as_keyword(const char* fname, const std::string& names) {
  PyErr_Format(PyExc_TypeError, "%s() got some positional-only arguments passed as keyword arguments: '%s'", fname,
               names.c_str());
}

}  // namespace argerrors
}  // namespace tv
