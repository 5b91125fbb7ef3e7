"""Plain-Python and numpy implementations of the native modules' behaviour,
shared by the tests (which compare against them) and the benchmarks (which
time against them)."""
