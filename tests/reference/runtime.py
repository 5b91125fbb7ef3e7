"""Plain-Python strategy context state and universe, with the contract of
talvery.core.pellmira.StrategyContext (printed form, get_state, set_state)
and talvery.core.ulmarest.StrategyUniverse; the tests compare the native
classes' bytes and warnings with these, and bench/bench_runtime.py times both.
"""

import copy
import json
import pickle

from talvery.utils.logger import system_log, user_system_log


class PyStrategyContext(object):
    def __init__(self):
        self._config = None

    def __repr__(self):
        items = ("{} = {}".format(k, repr(v)) for k, v in self.__dict__.items()
                 if not callable(v) and not k.startswith("_"))
        return "Context({" + ", ".join(items) + "})"

    def get_state(self):
        state = {}
        for name, value in self.__dict__.items():
            if name.startswith("_"):
                continue
            try:
                state[name] = pickle.dumps(value)
            except Exception:
                user_system_log.warn("context.{} can not pickle", name)
        return pickle.dumps(state)

    def set_state(self, state):
        for name, data in pickle.loads(state).items():
            try:
                self.__dict__[name] = pickle.loads(data)
                system_log.debug("restore context.{} {}", name, type(self.__dict__[name]))
            except Exception:
                user_system_log.warn("context.{} can not restore", name)


class PyStrategyUniverse(object):
    """The universe's set and state, without the event bus."""

    def __init__(self, ids=()):
        self._set = set(ids)

    def update(self, universe):
        if isinstance(universe, str):
            universe = [universe]
        self._set = set(universe)

    def get(self):
        return copy.copy(self._set)

    def get_state(self):
        return json.dumps(sorted(self._set)).encode("utf-8")

    def set_state(self, state):
        self.update(json.loads(state.decode("utf-8")))
