// The package module that strategies' helper code hangs off; it holds nothing.
#include <pybind11/pybind11.h>

PYBIND11_MODULE(wendrel, m) { (void)m; }
