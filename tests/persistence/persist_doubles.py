"""Small persistable objects and providers for the persistence tests
(imported by the tests as ``persist_doubles``).

- ``State(value)``: ``get_state()`` answers ``value`` (or raises it when it is
  an exception), ``set_state`` records what it was given.
- ``MemoryProvider``: a persist provider over a dict that records every call;
  ``fail_store[key] = exc`` makes the store of that key raise.
- ``Scheduler(state)``: the scheduler stand-in behind ``CoreObjectsPersistProxy``.
"""

class State(object):
    def __init__(self, value=None):
        self.value = value
        self.restored = []
        self.get_calls = 0

    def get_state(self):
        self.get_calls += 1
        if isinstance(self.value, BaseException):
            raise self.value
        return self.value

    def set_state(self, state):
        self.restored.append(state)


class MemoryProvider(object):
    def __init__(self, stored=None):
        self.stored = dict(stored or {})
        self.calls = []
        self.fail_store = {}
        self.fail_load = {}

    def store(self, key, value):
        self.calls.append(("store", key, value))
        if key in self.fail_store:
            raise self.fail_store[key]
        self.stored[key] = value

    def load(self, key, large_file=False):
        self.calls.append(("load", key))
        if key in self.fail_load:
            raise self.fail_load[key]
        return self.stored.get(key)

    def stores(self):
        return [call[1:] for call in self.calls if call[0] == "store"]


class Scheduler(object):
    def __init__(self, state=None):
        self.state = state
        self.restored = []

    def get_state(self):
        return self.state

    def set_state(self, value):
        self.restored.append(value)
