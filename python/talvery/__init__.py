"""talvery: native core for quantitative strategies on the Chinese markets."""

__version__ = "0.1.0"
