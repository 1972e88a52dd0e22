"""The SDK module's attributes and lifecycle: version, identifiers, start-up and shutdown rules, and runs
started and ended from several threads (in child processes, where a crash cannot take the suite down)."""
import subprocess
import sys
import textwrap

import pytest

import qor_py_sdk
from conftest import PACKAGE_DIR, run_child


def test_module_attributes():
    assert qor_py_sdk.__version__ == "0.1.5"
    assert qor_py_sdk.__doc__ == "Qor SDK Python bindings for authoring and serializing scene assets."
    assert qor_py_sdk.startup.__doc__.startswith("startup() -> None")


def test_generate_uuid_without_startup():
    ids = [qor_py_sdk.generate_uuid() for _ in range(5000)]
    assert all(isinstance(i, int) and 0 <= i < 2**63 for i in ids)
    assert len(set(ids)) == len(ids)
    assert all(b > a for a, b in zip(ids, ids[1:]))
    nodes = {(i >> 12) & 0x3FF for i in ids}
    assert len(nodes) == 1 and nodes != {1023}


def test_startup_shutdown_is_quiet(engine_log):
    qor_py_sdk.startup()
    qor_py_sdk.shutdown()
    assert engine_log() == []


def test_double_startup_is_refused(engine_log):
    qor_py_sdk.startup()
    try:
        assert qor_py_sdk.startup() is None
        assert engine_log() == ["[ERROR][QOR][ASSERT_FAILURE] Memory Globals: Memory globals already initialized."]
    finally:
        qor_py_sdk.shutdown()
    assert engine_log() == []


def test_shutdown_without_startup_is_refused(engine_log):
    assert qor_py_sdk.shutdown() is None
    assert engine_log() == ["[ERROR][QOR][ASSERT_FAILURE] Singleton not initialized."]
    qor_py_sdk.startup()  # a later run still works
    qor_py_sdk.shutdown()
    assert engine_log() == []


def test_runs_can_follow_each_other():
    script = textwrap.dedent(
        f"""
        import sys; sys.path.insert(0, {str(PACKAGE_DIR)!r})
        import qor_py_sdk
        for _ in range(3):
            qor_py_sdk.startup()
            qor_py_sdk.shutdown()
        print("done")
        """
    )
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, check=True)
    assert out.stdout.strip() == "done"


ASSERT = "[ERROR][QOR][ASSERT_FAILURE] "
WRONG_THREAD = ASSERT + "Qor Python SDK: shutdown() must be called on the thread that called startup()."
ALREADY = ASSERT + "Memory Globals: Memory globals already initialized."


@pytest.mark.parametrize(
    "body, logged",
    [
        # Ended on another thread while the starting thread lives: refused, and the run goes on until the
        # starting thread ends it; a new run can follow.
        ("""
         import threading
         sdk.startup()
         worker = threading.Thread(target=sdk.shutdown)
         worker.start(); worker.join()
         sdk.startup()
         sdk.shutdown()
         sdk.startup(); sdk.shutdown()
         """, [WRONG_THREAD, ALREADY]),
        # A one-worker pool starts the run; the main thread cannot end it, the worker can.
        ("""
         from concurrent.futures import ThreadPoolExecutor
         with ThreadPoolExecutor(max_workers=1) as pool:
             pool.submit(sdk.startup).result()
             sdk.shutdown()
             scene = pool.submit(sdk.SceneAsset).result()
             scene.instance_resize(2)
             del scene
             pool.submit(sdk.shutdown).result()
         sdk.startup(); sdk.shutdown()
         """, [WRONG_THREAD]),
        # Once the starting thread has ended (its thread allocators went with it), any thread ends the run.
        ("""
         import threading
         worker = threading.Thread(target=sdk.startup)
         worker.start(); worker.join()
         sdk.shutdown()
         sdk.startup(); sdk.shutdown()
         """, []),
    ],
    ids=["shutdown on another thread", "one-worker pool", "starting thread ended"],
)
def test_a_run_ends_only_on_a_thread_that_may_end_it(body, logged):
    code, out, err = run_child(body)
    assert code == 0, (out, err)
    assert err[-1] == "done" and out == logged
