import os
import subprocess
import sys

import pytest


@pytest.fixture
def child_python():
    """Runs a script in a fresh interpreter that imports this talvery; gives
    the finished process (stdout and stderr as text)."""
    import talvery
    root = os.path.dirname(os.path.dirname(os.path.abspath(talvery.__file__)))
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([root] + [p for p in env.get("PYTHONPATH", "").split(os.pathsep) if p])

    def run(script):
        return subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, env=env, timeout=120)

    return run
