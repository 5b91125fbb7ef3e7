"""Declarative argument rules of the strategy API::

    @apply_rules(verify_that("bar_count").is_instance_of(int).is_greater_than(0),
                 verify_that("frequency").is_valid_frequency())
    def history_bars(order_book_id, bar_count, frequency, ...): ...

A call that breaks a rule raises ``VXInvalidArgument`` naming the function
and the argument; the body does not run.
"""

import datetime
import decimal
import functools
import inspect
import numbers
import re
from collections.abc import Iterable

_FREQUENCY = re.compile(r"^([0-9]+)([dm])$")
_MISSING = object()


def _invalid(message):
    from talvery.utils.exception import VXInvalidArgument
    return VXInvalidArgument(message)


def _type_name(types):
    if isinstance(types, tuple):
        return " or ".join(getattr(t, "__name__", str(t)) for t in types)
    return getattr(types, "__name__", str(types))


class ArgumentChecker(object):
    def __init__(self, arg_name):
        self._arg_name = arg_name
        self._rules = []

    @property
    def arg_name(self):
        return self._arg_name

    def verify(self, func_name, value):
        for rule in self._rules:
            rule(func_name, value)

    def _fail(self, func_name, value, expectation):
        raise _invalid("function {}: invalid {} argument, expect {}, got {!r} (type: {})".format(
            func_name, self._arg_name, expectation, value, type(value).__name__))

    # -- instruments -----------------------------------------------------

    def _is_valid_instrument(self, func_name, value):
        if isinstance(value, str):
            from talvery.environment import Environment
            if Environment.get_instance().data_proxy.instruments(value) is not None:
                return
        elif getattr(value, "order_book_id", None) is not None:
            return
        self._fail(func_name, value, "a valid instrument, order_book_id or symbol")

    def _are_valid_instruments(self, func_name, values):
        if isinstance(values, str) or (
                not isinstance(values, Iterable) and getattr(values, "order_book_id", None) is not None):
            self._is_valid_instrument(func_name, values)
            return
        if isinstance(values, Iterable) and not isinstance(values, (dict, bytes)):
            for v in values:
                self._is_valid_instrument(func_name, v)
            return
        self._fail(func_name, values, "a valid instrument, order_book_id or symbol, or a list of them")

    def is_valid_instrument(self):
        self._rules.append(self._is_valid_instrument)
        return self

    def are_valid_instruments(self):
        self._rules.append(self._are_valid_instruments)
        return self

    # -- types and values ----------------------------------------------------

    def is_instance_of(self, types):
        def check(func_name, value):
            if not isinstance(value, types):
                self._fail(func_name, value, "a value of type {}".format(_type_name(types)))
        self._rules.append(check)
        return self

    def is_number(self):
        def check(func_name, value):
            ok = (isinstance(value, (numbers.Real, decimal.Decimal))
                  and not isinstance(value, bool))
            if not ok:
                self._fail(func_name, value, "a number")
        self._rules.append(check)
        return self

    def is_greater_than(self, low):
        def check(func_name, value):
            try:
                ok = bool(value > low)
            except Exception:
                ok = False
            if not ok:
                self._fail(func_name, value, "a value greater than {!r}".format(low))
        self._rules.append(check)
        return self

    def is_greater_or_equal_than(self, low):
        def check(func_name, value):
            try:
                ok = bool(value >= low)
            except Exception:
                ok = False
            if not ok:
                self._fail(func_name, value, "a value greater than or equal to {!r}".format(low))
        self._rules.append(check)
        return self

    def is_in(self, valid_values, ignore_none=False):
        def check(func_name, value):
            if value is None and ignore_none:
                return
            try:
                ok = value in valid_values
            except Exception:
                ok = False
            if not ok:
                self._fail(func_name, value, "one of {!r}".format(sorted(valid_values, key=str)))
        self._rules.append(check)
        return self

    def are_valid_fields(self, valid_fields, ignore_none=True):
        valid = frozenset(valid_fields)

        def check(func_name, fields):
            if fields is None and ignore_none:
                return
            if isinstance(fields, str):
                if fields in valid:
                    return
                self._fail(func_name, fields, "a valid field ({})".format(", ".join(valid_fields)))
            if isinstance(fields, Iterable) and not isinstance(fields, (dict, bytes)):
                fields = list(fields)
                bad = [f for f in fields if not isinstance(f, str) or f not in valid]
                if not bad:
                    return
                self._fail(func_name, fields, "valid fields ({}); invalid: {!r}".format(
                    ", ".join(valid_fields), bad))
            self._fail(func_name, fields, "a field name or a list of field names")
        self._rules.append(check)
        return self

    def is_valid_date(self, ignore_none=True):
        def check(func_name, value):
            if value is None and ignore_none:
                return
            if isinstance(value, datetime.date):   # dates, date-times, pandas Timestamps
                return
            if isinstance(value, str):
                from dateutil.parser import parse
                try:
                    parse(value)
                    return
                except (ValueError, OverflowError):
                    pass
            self._fail(func_name, value, "a valid date (text, date or datetime)")
        self._rules.append(check)
        return self

    def is_valid_frequency(self):
        def check(func_name, value):
            m = _FREQUENCY.match(value) if isinstance(value, str) else None
            if m is None or int(m.group(1)) <= 0:
                self._fail(func_name, value, "a frequency such as '1d' or '1m'")
        self._rules.append(check)
        return self


def verify_that(arg_name):
    """The rule builder for the parameter called ``arg_name``."""
    return ArgumentChecker(arg_name)


def apply_rules(*rules):
    """Decorator checking each named argument of every call against its rules."""

    def decorator(func):
        try:
            sig = inspect.signature(func)
        except (TypeError, ValueError):
            raise TypeError("apply_rules: cannot read the parameters of {!r}".format(func))
        params = sig.parameters
        var_kw = next((p.name for p in params.values() if p.kind is p.VAR_KEYWORD), None)
        for r in rules:
            if r.arg_name not in params and var_kw is None:
                raise ValueError("apply_rules: {} has no parameter {!r}".format(
                    getattr(func, "__name__", func), r.arg_name))
        func_name = getattr(func, "__name__", repr(func))
        # Plain parameters only (the usual API function): each checked value is
        # found by position or name without binding the whole call, which the
        # hot API calls (history_bars, order) would otherwise pay on every call.
        names = list(params)
        position = {name: i for i, name in enumerate(names)}
        plain = all(p.kind is p.POSITIONAL_OR_KEYWORD for p in params.values())
        required = [(i, n) for i, n in enumerate(names) if params[n].default is params[n].empty]
        plan = [(r, position.get(r.arg_name), params[r.arg_name].default if r.arg_name in params else None)
                for r in rules]

        def fits(args, kwargs):
            n = len(args)
            if n > len(names):
                return False
            for key in kwargs:
                at = position.get(key)
                if at is None or at < n:
                    return False
            return all(i < n or name in kwargs for i, name in required)

        @functools.wraps(func)
        def wrapper(*args, **kwargs):
            if plain and fits(args, kwargs):
                n = len(args)
                for r, i, default in plan:
                    r.verify(func_name, args[i] if i < n else kwargs.get(r.arg_name, default))
                return func(*args, **kwargs)
            try:
                bound = sig.bind(*args, **kwargs)
            except TypeError:
                # arguments that do not fit: let the call itself report it
                return func(*args, **kwargs)
            bound.apply_defaults()
            arguments = bound.arguments
            extra = arguments.get(var_kw, {}) if var_kw else {}
            for r in rules:
                name = r.arg_name
                if name in params and params[name].kind not in (
                        inspect.Parameter.VAR_POSITIONAL, inspect.Parameter.VAR_KEYWORD):
                    value = arguments.get(name, _MISSING)
                else:
                    value = extra.get(name, _MISSING)
                if value is not _MISSING:
                    r.verify(func_name, value)
            return func(*args, **kwargs)

        return wrapper

    return decorator
