"""The three loggers of a run: ``user_log`` (the strategy's own ``logger``),
``user_system_log`` (system notices meant for the strategy author) and
``system_log`` (the system's own records).

Calls never raise. A message is a text or an exception object; a text is
filled with ``str.format`` only when further arguments are given, so a text
with braces and no arguments is logged as it stands.

Tests can capture every call with ``record()``::

    with logger.record() as records:
        ...
    records[0].logger, records[0].level, records[0].text
"""

import contextlib
import logging
import sys
from collections import namedtuple

LogCall = namedtuple("LogCall", "logger level message args kwargs text")

_recorders = []

# record levels: "debug", "info", "warning" (warn and warning), "error",
# "critical" and "exception" (logged as an error with the handled exception)
_LEVELS = {
    "debug": logging.DEBUG,
    "info": logging.INFO,
    "warning": logging.WARNING,
    "error": logging.ERROR,
    "critical": logging.CRITICAL,
    "exception": logging.ERROR,
}


def _safe_text(value, conv=str):
    try:
        return conv(value)
    except Exception:
        try:
            return object.__repr__(value)
        except Exception:
            return "<unprintable>"


def _render(message, args, kwargs):
    if isinstance(message, str):
        text = message
    else:
        # an exception object (or any other value) is logged as its text
        text = _safe_text(message)
    if not (args or kwargs):
        return text
    try:
        return text.format(*args, **kwargs)
    except Exception:
        # a template that does not fit its arguments is still worth a record
        return " ".join([text] + [_safe_text(a, repr) for a in args] +
                        ["{}={}".format(k, _safe_text(v, repr)) for k, v in kwargs.items()])


class TalveryLogger(object):
    def __init__(self, name, logger_name):
        self.name = name
        self._logger = logging.getLogger(logger_name)

    @property
    def logger(self):
        return self._logger

    def _log(self, level, message, args, kwargs, exc_info=False):
        try:
            text = _render(message, args, kwargs)
            call = LogCall(self.name, level, message, args, kwargs, text)
            for rec in list(_recorders):
                try:
                    rec.append(call)
                except Exception:
                    pass
            self._logger.log(
                _LEVELS.get(level, logging.INFO), "%s", text,
                exc_info=exc_info and sys.exc_info()[0] is not None,
            )
        except Exception:
            pass

    def debug(self, message, *args, **kwargs):
        self._log("debug", message, args, kwargs)

    def info(self, message, *args, **kwargs):
        self._log("info", message, args, kwargs)

    def warning(self, message, *args, **kwargs):
        self._log("warning", message, args, kwargs)

    warn = warning

    def error(self, message, *args, **kwargs):
        self._log("error", message, args, kwargs)

    def critical(self, message, *args, **kwargs):
        self._log("critical", message, args, kwargs)

    def exception(self, message, *args, **kwargs):
        self._log("exception", message, args, kwargs, exc_info=True)

    def __repr__(self):
        return "<TalveryLogger {}>".format(self.name)


user_log = TalveryLogger("user_log", "talvery.user")
user_system_log = TalveryLogger("user_system_log", "talvery.user_system")
system_log = TalveryLogger("system_log", "talvery.system")


@contextlib.contextmanager
def record():
    """Collect the calls of all three loggers as ``LogCall`` entries."""
    records = []
    _recorders.append(records)
    try:
        yield records
    finally:
        try:
            _recorders.remove(records)
        except ValueError:
            pass


def basic_config(level=logging.INFO, stream=None):
    """Show the records of all three loggers on ``stream`` (stderr by default)
    from ``level`` up; calling it again only changes the level."""
    root = logging.getLogger("talvery")
    root.setLevel(level)
    if not any(getattr(h, "_talvery_console", False) for h in root.handlers):
        handler = logging.StreamHandler(stream)
        handler.setFormatter(logging.Formatter("%(asctime)s %(levelname)s %(name)s: %(message)s"))
        handler._talvery_console = True
        root.addHandler(handler)
    return root
