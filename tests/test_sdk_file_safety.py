"""Exports that replace an existing file (files the writer may not write are refused with EACCES; the owner,
group and mode stay, set-id bits never do), the string cache's owner after its thread has ended (a new thread
with the same system id is a stranger), shutdowns refused without stalling the program, and a short run of
the thread storm (tests/stress/sdk_storm.py)."""
import json
import os
import pathlib
import re
import stat
import subprocess
import sys
import tempfile
import textwrap
import threading
import time

import pytest

from conftest import PACKAGE_DIR, ROOT

NOBODY = 65534  # the unprivileged user and group of Debian


def run_unprivileged(body, timeout=60):
    """Runs `body` in a child interpreter with the module imported as sdk (and errno), as an unprivileged
    user: when this process is root, the child drops to "nobody" once it has loaded what it needs (the
    interpreter's own files may be closed to that user); otherwise it keeps this process's user. Answers
    (exit code, stderr lines)."""
    drop = ("os.setgroups([]); os.setgid(%d); os.setuid(%d)\n" % (NOBODY, NOBODY)) if os.geteuid() == 0 else ""
    script = (f"import errno, os, sys; sys.path.insert(0, {str(PACKAGE_DIR)!r})\nimport qor_py_sdk as sdk\n"
              + drop + "assert os.geteuid() != 0\n" + textwrap.dedent(body))
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=timeout)
    return done.returncode, done.stderr.splitlines()


@pytest.fixture
def shared_folder():
    """A folder in which any user may create, rename and remove entries (tmp_path is private to root)."""
    with tempfile.TemporaryDirectory(prefix="qor_safety_") as folder:
        os.chmod(folder, 0o777)
        yield pathlib.Path(folder)


def test_export_refuses_a_file_the_writer_may_not_write(shared_folder):
    # The folder lets the writer rename over any file in it; the file's own permission must still hold.
    read_only, writable = shared_folder / "read_only.json", shared_folder / "writable.json"
    profile_read_only = shared_folder / "profile.json"
    for path, mode in ((read_only, 0o444), (writable, 0o666), (profile_read_only, 0o444)):
        path.write_text("old")
        path.chmod(mode)
    code, errors = run_unprivileged(f"""
        sdk.startup()
        for call, path, record in ((sdk.export_scene_file, {str(read_only)!r}, sdk.SceneAsset()),
                                   (sdk.export_camera_profile_file, {str(profile_read_only)!r},
                                    sdk.CameraProfileAsset())):
            try:
                call(path, record)
                print("replaced", path, file=sys.stderr)
            except PermissionError as error:
                print("refused", error.errno == errno.EACCES, error.strerror, file=sys.stderr)
        del record
        sdk.export_scene_file({str(writable)!r}, sdk.SceneAsset())
        sdk.shutdown()
        print("done", file=sys.stderr)
    """)
    assert code == 0 and errors[-1] == "done", errors
    assert errors[:2] == [f"refused True Could not write the file {read_only}: Permission denied.",
                          f"refused True Could not write the file {profile_read_only}: Permission denied."]
    assert read_only.read_text() == "old" and profile_read_only.read_text() == "old"
    assert json.loads(writable.read_text())["version"] == 1
    assert stat.S_IMODE(writable.stat().st_mode) == 0o666
    assert sorted(p.name for p in shared_folder.iterdir()) == ["profile.json", "read_only.json", "writable.json"]


def test_export_keeps_owner_and_mode_but_never_set_id_bits(sdk, tmp_path):
    path = tmp_path / "scene.json"
    path.write_text("old")
    root = os.geteuid() == 0
    if root:
        os.chown(path, NOBODY, NOBODY)  # another user's file, which root may replace and give back
    path.chmod(0o6750)
    assert stat.S_IMODE(path.stat().st_mode) == 0o6750
    sdk.export_scene_file(str(path), sdk.SceneAsset())
    status = path.stat()
    assert stat.S_IMODE(status.st_mode) == 0o750
    assert (status.st_uid, status.st_gid) == ((NOBODY, NOBODY) if root else (os.geteuid(), os.getegid()))
    assert json.loads(path.read_text())["version"] == 1


def test_a_thread_with_the_ended_owners_id_is_a_stranger(engine_log):
    # The run's starting thread ends; a later thread given its system id may not store texts, and ending the
    # run there is the clean end of a run whose starting thread is gone (no thread allocators to return).
    import qor_py_sdk as sdk

    idents, outcomes, ended = [], [], []

    def start():
        sdk.startup()
        idents.append(threading.get_ident())

    def follow():
        idents.append(threading.get_ident())
        instance = sdk.InstanceAsset()
        try:
            instance.name = "stranger"
            outcomes.append(instance.name)
        except RuntimeError as error:
            outcomes.append(str(error))
        if idents[-1] == idents[0]:
            sdk.shutdown()
            ended.append(True)

    starter = threading.Thread(target=start)
    starter.start()
    starter.join()
    try:
        for _ in range(20):  # the system usually gives the next thread the ended one's id
            time.sleep(0.02)  # Python's threads are detached: the ended one finishes leaving meanwhile
            follower = threading.Thread(target=follow)
            follower.start()
            follower.join()
            if ended:
                break
    finally:
        if not ended:
            sdk.shutdown()
    assert outcomes and all(o == "Qor SDK: texts are stored on the thread that called startup()." for o in outcomes)
    refused = "[ERROR][QOR][ASSERT_FAILURE] StringCache: used from a thread that does not own it."
    assert engine_log() == [refused] * len(outcomes)
    with pytest.raises(RuntimeError, match="startup"):
        sdk.SceneAsset()  # the run has ended
    engine_log()
    if not ended:
        pytest.skip("no new thread was given the ended starting thread's id")


def test_shutdowns_refused_while_the_starting_thread_runs_stall_nobody(engine_log):
    # The starting thread is alive in Python: a shutdown on another thread is refused at once. It used to
    # wait 200 ms for that thread to end while holding the interpreter lock, which that thread needs to get
    # anywhere, so every refusal stalled the whole program (storms of such calls ran for minutes).
    import qor_py_sdk as sdk

    started, release = threading.Event(), threading.Event()

    def starter():
        sdk.startup()
        started.set()
        release.wait()
        sdk.shutdown()

    thread = threading.Thread(target=starter)
    thread.start()
    started.wait()
    begin = time.monotonic()
    for _ in range(20):
        sdk.shutdown()
    elapsed = time.monotonic() - begin
    release.set()
    thread.join()
    wrong_thread = "Qor Python SDK: shutdown() must be called on the thread that called startup()."
    assert engine_log() == ["[ERROR][QOR][ASSERT_FAILURE] " + wrong_thread] * 20
    assert elapsed < 2.0  # twenty waits of 200 ms take 4 s at least


def test_short_thread_storm():
    # A few seconds of the storm: processes of rounds of 2 to 6 threads that start and end runs, build,
    # import, export and drop records and collect garbage; none may fail or hang.
    done = subprocess.run([sys.executable, str(ROOT / "tests" / "stress" / "sdk_storm.py"), "--processes", "4",
                           "--rounds", "15", "--timeout", "60", "--jobs", "2", "--seed", "31",
                           "--report", tempfile.gettempdir() + "/qor_storm_reports_pytest"],
                          capture_output=True, text=True, timeout=300,
                          env=dict(os.environ, QOR_PYTHON_PACKAGE_DIR=str(PACKAGE_DIR)))
    assert done.returncode == 0, done.stdout + done.stderr
    assert re.search(r"storms: 4 processes x 15 rounds in \d+ s: 4 ok, 0 failed, 0 hung", done.stdout), done.stdout
