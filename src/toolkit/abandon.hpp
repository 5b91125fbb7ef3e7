// Deprecated properties of the model's bases: every read writes one warning,
//   user_system_log.warn(_(template).format(name))
// with `_` and `user_system_log` read from the module's globals at that
// moment, so a host's replacement of either takes effect. The template is
// translated first and filled here, not by the logger.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>

namespace tv {
namespace py = pybind11;

// One deprecated property: its name, and the name its warning gives it
// ("account.pnl").
struct Abandoned {
  const char* name;
  const char* qualified;
};

// The names of `props`, as a class's __abandon_properties__ lists them.
template <std::size_t N>
py::list abandoned_names(const Abandoned (&props)[N]) {
  py::list names;
  for (const Abandoned& a : props) names.append(py::str(a.name));
  return names;
}

// Throws py::error_already_set when translating, filling or logging fails.
void warn_abandoned(PyObject* globals, const char* template_text, const char* name);

}  // namespace tv
