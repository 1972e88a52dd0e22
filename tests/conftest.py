"""Puts the built module folder on sys.path (QOR_PYTHON_PACKAGE_DIR, default build/python/qor) and offers
fixtures for an SDK run and for reading what the engine's logger printed."""
import os
import pathlib
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent
PACKAGE_DIR = pathlib.Path(os.environ.get("QOR_PYTHON_PACKAGE_DIR", ROOT / "build" / "python" / "qor"))
sys.path.insert(0, str(PACKAGE_DIR))


@pytest.fixture
def sdk():
    """The SDK module inside one run: startup before the test, shutdown after it."""
    import qor_py_sdk

    qor_py_sdk.startup()
    yield qor_py_sdk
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
