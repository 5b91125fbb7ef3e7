"""The execution phase the run is in, and the phase check of API functions."""

import functools


class ExecutionPhaseError(RuntimeError):
    """A function was called in a phase it does not allow (a strategy mistake)."""


def _tag_user_error(exc):
    try:
        from talvery.const import EXC_TYPE
    except ImportError:
        return exc
    try:
        exc.talvery_exc = EXC_TYPE.USER_EXC
    except Exception:
        pass
    return exc


class ExecutionContext(object):
    """Enter a phase with ``with ExecutionContext(EXECUTION_PHASE.ON_BAR): ...``.

    Phases nest; leaving one returns to the phase entered before it.
    """

    _stack = []

    def __init__(self, phase, bar_dict=None):
        self._phase = phase
        self.bar_dict = bar_dict

    def __enter__(self):
        ExecutionContext._stack.append(self)
        return self

    def __exit__(self, exc_type, exc_val, exc_tb):
        stack = ExecutionContext._stack
        # remove this very context even if an inner one was left unbalanced
        for i in range(len(stack) - 1, -1, -1):
            if stack[i] is self:
                del stack[i:]
                break
        return False

    @classmethod
    def phase(cls):
        """The current EXECUTION_PHASE member, or None outside every phase."""
        stack = ExecutionContext._stack
        return stack[-1]._phase if stack else None

    @classmethod
    def get_current_bar_dict(cls):
        stack = ExecutionContext._stack
        return stack[-1].bar_dict if stack else None

    @classmethod
    def reset(cls):
        del ExecutionContext._stack[:]

    @classmethod
    def enforce_phase(cls, *phases):
        allowed = tuple(phases)

        def decorator(func):
            name = getattr(func, "__name__", repr(func))

            @functools.wraps(func)
            def wrapper(*args, **kwargs):
                current = cls.phase()
                if current not in allowed:
                    raise _tag_user_error(ExecutionPhaseError(
                        "You cannot call {}() in phase {}; it is allowed only in {}".format(
                            name,
                            current if current is not None else "(no phase)",
                            ", ".join(str(p) for p in allowed),
                        )
                    ))
                return func(*args, **kwargs)

            return wrapper

        return decorator
