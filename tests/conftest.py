"""Puts the built module folder on sys.path (QOR_PYTHON_PACKAGE_DIR, default build/python/qor) and offers
fixtures for an SDK run and for reading what the engine's logger printed, a check of a plain enumeration, and
a runner of scripts in a child interpreter (for cases that crashed or hung the process)."""
import enum
import gc
import os
import pathlib
import subprocess
import sys
import textwrap

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent
PACKAGE_DIR = pathlib.Path(os.environ.get("QOR_PYTHON_PACKAGE_DIR", ROOT / "build" / "python" / "qor"))
sys.path.insert(0, str(PACKAGE_DIR))
# The third-party test files, as the build resolved them (beside the checkout or beside its origin).
_testdata_note = PACKAGE_DIR.parent.parent / "shared_testdata_dir.txt"
SHARED_TESTDATA = pathlib.Path(_testdata_note.read_text().strip() if _testdata_note.exists()
                               else ROOT.parent / "shared" / "testdata")


@pytest.fixture
def sdk():
    """The SDK module inside one run: startup before the test, shutdown after it."""
    import qor_py_sdk

    qor_py_sdk.startup()
    yield qor_py_sdk
    gc.collect()  # records kept alive only by reference cycles (tracebacks) go before the run ends
    qor_py_sdk.shutdown()


@pytest.fixture
def engine_log(capfd):
    """Returns a function that flushes the engine's stdout and answers the lines printed since the last call."""
    import ctypes

    libc = ctypes.CDLL(None)

    def read():
        libc.fflush(None)
        out, _ = capfd.readouterr()
        return out.splitlines()

    read()
    return read


def check_plain_enumeration(module, cls, doc, members):
    """A plain (not int, not flag) enumeration with its docstring and its (name, value, docstring) members in
    order, none of them exported into the module."""
    assert cls.__doc__ == doc and issubclass(cls, enum.Enum) and not issubclass(cls, int)
    assert [(m.name, m.value) for m in cls] == [(name, value) for name, value, _ in members]
    for name, value, member_doc in members:
        member = cls[name]
        assert member.value == value and member != value and member.__doc__ == member_doc
        assert getattr(module, name, None) is not member


def run_child(body, timeout=120):
    """Runs `body` in a child interpreter with the module importable as sdk, then prints "done" to stderr;
    answers (exit code, the engine's log lines, the lines on stderr). Crashes and hangs stay in the child."""
    script = (f"import sys; sys.path.insert(0, {str(PACKAGE_DIR)!r})\nimport qor_py_sdk as sdk\n"
              + textwrap.dedent(body) + "\nprint('done', file=sys.stderr)\n")
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=timeout)
    return done.returncode, done.stdout.splitlines(), done.stderr.splitlines()
