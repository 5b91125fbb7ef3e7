"""What the scripts need to know of the project, under any supported Python.

    python scripts/_project.py requirements build|run|test
        the requirements of the build, of the package, or of the package and
        its test extra, one a line, as pyproject.toml lists them
    python scripts/_project.py digest [PATH...]
        one hash of the build's inputs (or of the given files and folders):
        names and contents of the sources, the package's Python files and the
        build files, never the artefacts that builds leave beside them
"""
import hashlib
import os
import re
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD_INPUTS = ["CMakeLists.txt", "pyproject.toml", "cmake", "src", "python", "tools/msgfmt.py"]
SKIPPED_DIRS = {"__pycache__", ".pytest_cache"}
SKIPPED_SUFFIXES = (".so", ".pyd", ".dylib", ".mo", ".pyc")
# a build backend finds these itself only in an isolated build
BUILD_TOOLS = ["cmake>=3.18", "ninja"]


def _pyproject():
    with open(os.path.join(ROOT, "pyproject.toml"), encoding="utf-8") as f:
        text = f.read()
    try:
        import tomllib
    except ImportError:  # before 3.11: the few keys read here, by pattern
        return None, text
    return tomllib.loads(text), text


def _array(text, table, key):
    """The strings of `key = [...]` in `[table]`, read without a TOML parser."""
    body = re.search(r"^\[%s\]\s*$(.*?)(?=^\[|\Z)" % re.escape(table), text, re.M | re.S)
    if not body:
        return []
    values = re.search(r"^%s\s*=\s*\[(.*?)\]" % re.escape(key), body.group(1), re.M | re.S)
    return re.findall(r"\"([^\"]+)\"", values.group(1)) if values else []


def requirements(kind):
    data, text = _pyproject()
    if kind == "build":
        reqs = (data["build-system"]["requires"] if data else _array(text, "build-system", "requires"))
        return reqs + BUILD_TOOLS
    reqs = list(data["project"].get("dependencies", []) if data else _array(text, "project", "dependencies"))
    if kind == "test":
        reqs += (data["project"].get("optional-dependencies", {}).get("test", []) if data
                 else _array(text, "project.optional-dependencies", "test"))
    return reqs


def _files(path):
    if os.path.isfile(path):
        yield path
        return
    for top, dirs, files in os.walk(path):
        dirs[:] = sorted(d for d in dirs if d not in SKIPPED_DIRS)
        for name in sorted(files):
            if not name.endswith(SKIPPED_SUFFIXES):
                yield os.path.join(top, name)


def digest(paths):
    h = hashlib.sha256()
    for rel in paths:
        for path in _files(os.path.join(ROOT, rel)):
            h.update(os.path.relpath(path, ROOT).encode("utf-8") + b"\0")
            with open(path, "rb") as f:
                h.update(hashlib.sha256(f.read()).digest())
    return h.hexdigest()


def main(argv):
    if len(argv) >= 2 and argv[1] == "requirements" and len(argv) == 3 and argv[2] in ("build", "run", "test"):
        print("\n".join(requirements(argv[2])))
        return 0
    if len(argv) >= 2 and argv[1] == "digest":
        print(digest(argv[2:] or BUILD_INPUTS))
        return 0
    sys.stderr.write(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
