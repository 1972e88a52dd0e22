"""Who a run of the device modules (qor_py_renderer, qor_py_video_encoder) belongs to, at the edges of a process:
a script that ends with a run going (builds still compiling, an exit handler registered before startup that
shuts the run down through a new object, a daemon thread that owns the run and is inside a call), exit handlers
that use a module after the module's exit hook (on another thread, or a new run on the exiting thread), threads
that end a run together once its starting thread has ended, a child made by fork that calls the parent's run,
and a native thread that enters Python once per call. Each script runs in a child interpreter, since the process
may die or hang."""
import json

import pytest

from testing.encoder_env import BUILD_DIR, result_of, run_encoder, video_layer
from testing.renderer_env import AUTHOR_SCENE, run_renderer

needs_layer = pytest.mark.skipif(video_layer() is None, reason="the video-encode layer is not built")
NATIVE_HOST = BUILD_DIR / "bindings" / "testing" / "libqor_native_thread_host.so"
needs_host = pytest.mark.skipif(not NATIVE_HOST.exists(), reason="the native-thread host is not built")
LEAK = "Memory leak detected."

# What each module's scripts start with: the run's object `run` and what one unit of its work is.
RENDERER = AUTHOR_SCENE + """
author_scene(SCENE, 64, 48)
def start():
    r = start_renderer(64, 48)
    r.load_scene_from_file(SCENE)
    return r
def work(r):
    r.update()
    frame = r.render_frame(0)
    return None if frame is None else list(frame.shape)
def stopped(r):
    return r.update()
Fresh = qr.QorRenderer
"""

ENCODER = """
def report(value):
    print("RESULT " + json.dumps(value), file=sys.stderr)
source = cuda_alloc(64 * 48 * 3)
cuda_upload(source, bytes(64 * 48 * 3))
output = None
def start():
    global output
    e = qve.GPUVideoEncoder()
    p = qve.VideoEncoderStartupParams(); p.frameWidth, p.frameHeight = 64, 48
    e.startup(p)
    output = (ctypes.c_uint8 * e.max_buffer_size())()
    return e
def work(e):
    return e.encode_frame_srgb_to_cpu(source, ctypes.addressof(output)) > 0
def stopped(e):
    return e.max_buffer_size()
Fresh = qve.GPUVideoEncoder
"""

# A frame of each: what work() gives.
FRAME = {"renderer": [48, 64, 3], "encoder": True}


def run_module(module, body, tmp_path, timeout=120):
    if module == "renderer":
        return run_renderer(f"SCENE = {str(tmp_path / 'scene.json')!r}\n" + RENDERER + body, timeout=timeout)
    return run_encoder(ENCODER + body, timeout=timeout)


MODULES = ["renderer", pytest.param("encoder", marks=needs_layer)]


# The number of the device's pipeline builder threads alive in the process.
COUNT_BUILDERS = """
import os
def builder_threads():
    names = []
    for task in os.listdir("/proc/self/task"):
        try:
            with open(f"/proc/self/task/{task}/comm") as comm:
                names.append(comm.read().strip())
        except OSError:
            pass
    return names.count("qor-pipelines")
"""

# ---- A script that ends with its run going -------------------------------------------------------------------
BUILDERS_AT_EXIT = COUNT_BUILDERS + """
import atexit
atexit.register(lambda: report(["at exit", builder_threads()]))  # before startup: runs after the module's hook
run = start()
report(["running", builder_threads() > 0])
"""

# An exit handler registered before startup ends the run through a new object; the run's own object is then
# stopped (the renderer's update() is False, the encoder's max_buffer_size() 0).
SHUTDOWN_AT_EXIT = """
import atexit
def late():
    Fresh().shutdown()
    report(["after shutdown", stopped(run)])
atexit.register(late)
run = start()
report(["running", work(run)])
"""

# A daemon thread owns the run and renders or encodes without end; the script ends while it is inside a call.
DAEMON_AT_EXIT = """
import threading, time
busy = threading.Event()
def own():
    run = start()
    while True:
        work(run)
        busy.set()
threading.Thread(target=own, daemon=True).start()
report(["busy", busy.wait(120)])
time.sleep(0.05)
"""


def results_of(err):
    """Every value the script reported, in order."""
    return [json.loads(line[len("RESULT "):]) for line in err.splitlines() if line.startswith("RESULT ")]


@pytest.mark.parametrize("module", MODULES)
def test_builder_threads_are_stopped_when_a_script_ends_with_its_run_going(module, tmp_path):
    for attempt in range(2):
        code, log, err = run_module(module, BUILDERS_AT_EXIT, tmp_path)
        assert code == 0, f"attempt {attempt}: {err}\n" + "\n".join(log)
        assert results_of(err) == [["running", True], ["at exit", 0]], err
        assert not [line for line in log if LEAK in line], log
        assert "leaked" not in err, err


@pytest.mark.parametrize("module", MODULES)
def test_an_exit_handler_registered_before_startup_still_ends_the_run(module, tmp_path):
    stopped = False if module == "renderer" else 0
    for attempt in range(3):
        code, log, err = run_module(module, SHUTDOWN_AT_EXIT, tmp_path)
        assert code == 0, f"attempt {attempt}: {err}\n" + "\n".join(log)
        assert results_of(err) == [["running", FRAME[module]], ["after shutdown", stopped]], err
        assert not [line for line in log if LEAK in line or "shutdown: " in line], log
        assert "leaked" not in err, err


@pytest.mark.parametrize("module", MODULES)
def test_a_daemon_thread_inside_a_call_at_exit_never_aborts_the_process(module, tmp_path):
    for attempt in range(3):
        code, log, err = run_module(module, DAEMON_AT_EXIT, tmp_path)
        assert code == 0, f"attempt {attempt} ended with {code}: {err}\n" + "\n".join(log)
        assert results_of(err) == [["busy", True]], err
        assert "terminate called" not in err, err
        assert not [line for line in log if LEAK in line], log
        assert "leaked" not in err, err  # the parked thread keeps its references on purpose


# ---- Exit handlers that use a module after its exit hook ---------------------------------------------------------
# Each registers its handler before the first startup, so it runs after the module's exit hook.
#
# The handler starts a worker thread that starts a run of its own, and joins it; the script's run has ended.
WORKER_AT_EXIT = """
import atexit, threading
seen = []
def worker():
    try:
        start()
        seen.append("no error")
    except RuntimeError as e:
        seen.append(str(e))
def late():
    t = threading.Thread(target=worker); t.start(); t.join()
    report(seen)
atexit.register(late)
run = start()
work(run)
run.shutdown()
"""

# A daemon thread owns the run and waits between its calls until an exit handler asks it for one more; it notes
# what the call gave, then does then(run). The script defines then() and the handler, and starts `owner`.
ASK_THE_OWNER = """
import atexit, threading
ready, ask, answered, seen = threading.Event(), threading.Event(), threading.Event(), []
def own():
    run = start()
    work(run)
    ready.set()
    ask.wait()
    try:
        work(run)
        seen.append("no error")
    except RuntimeError as e:
        seen.append(str(e))
    answered.set()
    then(run)
owner = threading.Thread(target=own, daemon=True)
"""

# The handler asks the owner and joins it.
DAEMON_ASKED_AT_EXIT = ASK_THE_OWNER + """
def then(run):
    pass
def late():
    ask.set()
    owner.join()
    report(seen)
atexit.register(late)
owner.start()
ready.wait(120)
"""


@pytest.mark.parametrize("script", [WORKER_AT_EXIT, DAEMON_ASKED_AT_EXIT], ids=["worker", "daemon owner"])
@pytest.mark.parametrize("module", MODULES)
def test_a_call_begun_on_another_thread_at_exit_is_refused(module, script, tmp_path):
    """Once the exit hook has run, a thread other than the exiting one that begins a call is refused at once (the
    handler that joins it returns), where before it waited for the process to end."""
    for attempt in range(2):
        code, log, err = run_module(module, script, tmp_path, timeout=60)
        assert code == 0, f"attempt {attempt}: {err}\n" + "\n".join(log)
        [seen] = results_of(err)
        assert len(seen) == 1 and "while the interpreter is exiting" in seen[0], seen
        assert not [line for line in log if "[ERROR]" in line], log


# The owner, refused after the hook, goes on writing to stderr (its error, line by line, each line a write that
# gives the interpreter lock away), and no handler waits for it to finish: the handler returns once the call was
# refused.
DAEMON_REFUSED_AT_EXIT = ASK_THE_OWNER + """
def then(run):
    for line in range(5000):
        print(f"refused at exit ({line}): {seen[0]}", file=sys.stderr)
    while True:  # refused while exit handlers may still wait for it; once none can, the call parks, silently
        try:
            work(run)
        except RuntimeError:
            pass
def late():
    ask.set()
    answered.wait(20)
atexit.register(late)
owner.start()
report(ready.wait(120))
"""


@pytest.mark.parametrize("module", MODULES)
def test_a_daemon_owner_refused_at_exit_writes_its_error_before_the_interpreter_ends(module, tmp_path):
    """The interpreter aborts the process when a daemon thread it ends was writing to stderr: the module's last exit
    handler lets a thread refused at exit end or park first, and calls begun after it park without an error."""
    for attempt in range(4):
        code, log, err = run_module(module, DAEMON_REFUSED_AT_EXIT, tmp_path, timeout=60)
        assert code == 0, f"attempt {attempt} ended with {code}: {err[-3000:]}"
        assert results_of(err) == [True], err[-3000:]
        assert "refused at exit (4999): " in err and "while the interpreter is exiting" in err, err[-3000:]
        assert "leaked" not in err and "Traceback" not in err, err[-3000:]


# A handler on the exiting thread starts a new run after the hook and leaves it going.
RUN_STARTED_AT_EXIT = COUNT_BUILDERS + """
import atexit
def late():
    again = start()
    report(["at exit", work(again), builder_threads()])
atexit.register(late)
run = start()
report(["running", work(run)])
run.shutdown()
"""


@pytest.mark.parametrize("module", MODULES)
def test_a_run_started_by_an_exit_handler_starts_no_builder_threads(module, tmp_path):
    for attempt in range(2):
        code, log, err = run_module(module, RUN_STARTED_AT_EXIT, tmp_path)
        assert code == 0, f"attempt {attempt}: {err}\n" + "\n".join(log)
        assert results_of(err) == [["running", FRAME[module]], ["at exit", FRAME[module], 0]], err
        assert not [line for line in log if "[ERROR]" in line], log
        assert "leaked" not in err, err


# ---- Threads that end a run together ---------------------------------------------------------------------------
# The starting thread starts the run and ends; then `callers` threads call shutdown() at one moment; then the
# main thread starts a new run. What each caller met, and a unit of the new run's work.
SHUTDOWNS_AT_ONCE = """
import threading
held = {{}}
owner = threading.Thread(target=lambda: held.update(run=start()))
owner.start(); owner.join()
gate, answers = threading.Barrier({callers}), []
def end():
    gate.wait()
    try:
        held["run"].shutdown()
        answers.append("returned")
    except RuntimeError as e:
        answers.append(str(e))
threads = [threading.Thread(target=end) for _ in range({callers})]
for t in threads:
    t.start()
for t in threads:
    t.join()
again = start()
report([answers, work(again)])
again.shutdown()
"""

NOT_STARTED = {"renderer": "[ERROR][GPUBridge] shutdown: Bridge not started.",
               "encoder": "[ERROR][GPUVideoEncoder] shutdown: Video Encoder not started."}


@pytest.mark.parametrize("callers", [2, 3])
@pytest.mark.parametrize("module", MODULES)
def test_threads_that_end_a_run_at_once_stop_it_once(module, callers, tmp_path):
    """One caller stops the run; the others are answered as a shutdown without a run, never a second stop."""
    for attempt in range(3):
        code, log, err = run_module(module, SHUTDOWNS_AT_ONCE.format(callers=callers), tmp_path)
        assert code == 0, f"attempt {attempt} ended with {code}: {err}\n" + "\n".join(log)
        assert results_of(err) == [[["returned"] * callers, FRAME[module]]], err
        errors = [line for line in log if "[ERROR]" in line]
        assert errors == [NOT_STARTED[module]] * (callers - 1), log


# A native thread owns the run. Another thread asks to end it and waits for the owner to end; meanwhile the owner
# ends the run itself and, holding the interpreter lock until the waiter has seen its thread allocators go, starts
# a new one. The waiter gets the lock while that start-up runs: it must leave the new run alone.
OWNER_ENDS_IT_FIRST = """
import threading, time
sys.setswitchinterval(1.0)  # a thread that holds the interpreter lock keeps it until it lets it go itself
host = ctypes.CDLL({host!r})
host.qor_call_on_native_thread.argtypes = [ctypes.c_void_p, ctypes.c_int]
held, out, answers = {{}}, [], []
started, asked = threading.Event(), threading.Event()
def entry(i):
    try:
        if i == 0:
            held["run"] = start()
            started.set()
        elif i == 1:
            asked.wait()  # the other thread holds the lock until its shutdown waits without it
            held["run"].shutdown()
            until = time.monotonic() + 0.05
            while time.monotonic() < until:
                pass
            held["run"] = start()
            out.append(work(held["run"]))
        else:
            held.pop("run").shutdown()
            out.append("ended")
    except Exception as e:
        out.append([type(e).__name__, str(e)])
def other():
    started.wait()
    run = held["run"]
    asked.set()
    try:
        run.shutdown()
        answers.append("returned")
    except RuntimeError as e:
        answers.append(str(e))
asker = threading.Thread(target=other)
asker.start()
callback = ctypes.CFUNCTYPE(None, ctypes.c_int)(entry)
host.qor_call_on_native_thread(ctypes.cast(callback, ctypes.c_void_p), 3)
asker.join()
report([answers, out])
"""


@needs_host
@pytest.mark.parametrize("module", MODULES)
def test_a_shutdown_waiting_for_the_owner_leaves_the_owners_new_run_alone(module, tmp_path):
    for attempt in range(3):
        code, log, err = run_module(module, OWNER_ENDS_IT_FIRST.format(host=str(NATIVE_HOST)), tmp_path)
        assert code == 0, f"attempt {attempt} ended with {code}: {err}\n" + "\n".join(log)
        assert results_of(err) == [[["returned"], [FRAME[module], "ended"]]], err
        assert [line for line in log if "[ERROR]" in line] == [NOT_STARTED[module]], log


# ---- A run inherited through fork ------------------------------------------------------------------------------
FORK = """
import os, signal, time
run = start()
first = work(run)
calls = {"work": lambda: work(run), "shutdown": run.shutdown, "startup": lambda: Fresh().startup(type(PARAMS)()),
         "fresh object's shutdown": lambda: Fresh().shutdown()}
read, write = os.pipe()
pid = os.fork()
if pid == 0:  # the child: every call of the inherited run is refused at once; then it exits as a script does
    os.close(read)
    signal.alarm(20)  # a call that hangs ends the child
    out = {}
    for name, call in calls.items():
        began = time.monotonic()
        try:
            call()
            out[name] = "no error"
        except RuntimeError as e:
            out[name] = [str(e), time.monotonic() - began < 1]
    os.write(write, json.dumps(out).encode())
    os.close(write)
    sys.exit(0)
os.close(write)
text = b""
while chunk := os.read(read, 65536):
    text += chunk
_, status = os.waitpid(pid, 0)
child = json.loads(text) if text else "nothing"
report([first, child, os.waitstatus_to_exitcode(status), work(run), work(run)])
run.shutdown()
"""


@pytest.mark.parametrize("module", MODULES)
def test_a_forked_child_is_refused_the_parents_run_and_the_parent_goes_on(module, tmp_path):
    params = "qr.BridgeStartupParams()" if module == "renderer" else "qve.VideoEncoderStartupParams()"
    code, log, err = run_module(module, f"PARAMS = {params}\n" + FORK, tmp_path)
    assert code == 0, err + "\n".join(log)
    first, child, status, again, more = result_of(err)
    assert [first, status, again, more] == [FRAME[module], 0, FRAME[module], FRAME[module]]
    name = "QorRendererImplPy" if module == "renderer" else "GPUVideoEncoder"
    methods = {"work": "update" if module == "renderer" else "encode_frame_srgb_to_cpu", "shutdown": "shutdown",
               "startup": "startup", "fresh object's shutdown": "shutdown"}
    assert child == {call: [f"{name}: {method}() was called in a forked child process; a run belongs to the process "
                            "that called startup().", True] for call, method in methods.items()}
    assert not [line for line in log if LEAK in line], log


# ---- A native thread that enters Python once per call ------------------------------------------------------------
NATIVE = """
import threading
host = ctypes.CDLL({host!r})
host.qor_call_on_native_thread.argtypes = [ctypes.c_void_p, ctypes.c_int]
out, held = [], {{}}
def entry(i):
    try:
        out.append(threading.get_native_id())
        if i == 0:
            held["run"] = start()
        elif i == 1:
            out.append(work(held["run"]))
        else:
            held.pop("run").shutdown()
            out.append("ended")
    except Exception as e:
        out.append([type(e).__name__, str(e)])
callback = ctypes.CFUNCTYPE(None, ctypes.c_int)(entry)
host.qor_call_on_native_thread(ctypes.cast(callback, ctypes.c_void_p), 3)
report(out)
"""


@needs_host
@pytest.mark.parametrize("module", MODULES)
def test_a_native_thread_that_enters_python_for_each_call_keeps_its_run(module, tmp_path):
    code, log, err = run_module(module, NATIVE.format(host=str(NATIVE_HOST)), tmp_path)
    assert code == 0, err + "\n".join(log)
    out = result_of(err)
    assert out[1:] == [out[0], FRAME[module], out[0], "ended"], out
    assert not [line for line in log if LEAK in line or "must be called" in line], log
