"""A thread storm over the SDK: rounds of 2 to 6 threads that start and end runs, build scenes and camera
profiles, import and export them, drop them and collect garbage, all at once. Each storm runs in a child
process watched by this driver: a child that outlives its time limit has every thread's Python stack
(faulthandler: its own timer at 90% of the limit, and SIGUSR1 from the driver) and native stack (gdb)
written to a report, then is killed.
Usage: python tests/stress/sdk_storm.py [--processes N] [--rounds R] [--timeout S] [--jobs J] [--report DIR]
(QOR_PYTHON_PACKAGE_DIR names the module folder, default build/python/qor). Exit status 0 when no child
hung or failed."""
import argparse
import faulthandler
import gc
import os
import pathlib
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent.parent
# Errors the SDK answers to a call made at the wrong time or place; anything else fails the storm.
EXPECTED = (RuntimeError, OSError, ValueError)


def storm_round(sdk, rng, folder, kept, threads, wait=True):
    """One round: `threads` threads each run a random sequence of SDK calls; `kept` carries records over to
    later rounds (and runs). Answers the unexpected errors (without `wait`, the threads are left running
    and the answer is the list they are still filling)."""
    failures = []

    def build_scene():
        scene = sdk.SceneAsset()
        scene.rootFolder = "root/"
        scene.instance_resize(2)
        instance = scene.get_instance(1)
        instance.name = f"i{rng.random()}"
        instance.type = sdk.EInstanceType.Mesh
        instance.mesh_uri = "m.glb"
        scene.set_instance(1, instance)
        scene.light_resize(1)
        if rng.random() < 0.8:  # else the export fails: a light needs a type
            light = scene.get_light(0)
            light.type = sdk.ELightType.Point
            scene.set_light(0, light)
        scene.animation_resize(1)
        return scene

    def step(local, name):
        choice = rng.choice((0, 1, 2, 3, 4, 4, 4, 5, 5, 5, 6, 6, 7, 8, 9, 10, 11))
        path = str(folder / f"{name}_{rng.randrange(3)}.json")
        if choice == 0:
            sdk.startup()
        elif choice == 1:
            sdk.shutdown()
        elif choice in (2, 3):
            local.append(build_scene())
        elif choice == 4 and local:
            sdk.export_scene_file(path, local[-1])
        elif choice == 5 and local:
            sdk.import_scene_file(path, local[-1])
        elif choice == 6:
            profile = sdk.CameraProfileAsset()
            profile.lens.optical.fovY = 0.5
            sdk.export_camera_profile_file(path, profile)
            sdk.import_camera_profile_file(path, profile)
        elif choice == 7:
            gc.collect()
        elif choice == 8 and local:
            kept.append(local.pop())  # outlives this thread, maybe its run
        elif choice == 9 and kept:
            try:
                local.append(kept.pop())
            except IndexError:
                pass
        elif choice == 10:
            local.clear()
        else:
            repr(local[-1]) if local else sdk.generate_uuid()

    def worker(index):
        local = []
        try:
            if rng.random() < 0.5:
                try:
                    sdk.startup()  # when no run is active, this thread's file calls then reach the engine
                except EXPECTED:
                    pass
            for _ in range(rng.randrange(1, 12)):
                try:
                    step(local, f"t{index}")
                except EXPECTED:
                    pass
                if rng.random() < 0.2:
                    time.sleep(0)
        except BaseException as error:  # noqa: BLE001 - reported, not swallowed
            failures.append(f"thread {index}: {type(error).__name__}: {error}")

    pool = [threading.Thread(target=worker, args=(i,), daemon=True) for i in range(threads)]
    for thread in pool:
        thread.start()
        if rng.random() < 0.3:
            time.sleep(0)
    for thread in pool:
        if wait:
            thread.join()
    return failures


def child(rounds, seed, folder, timeout=None):
    """The storm itself, in this process: `rounds` rounds, then every run ended. One child in four instead
    leaves the interpreter while its last round's threads still run, maybe inside a run. Exit status 1 on an
    unexpected error."""
    faulthandler.register(signal.SIGUSR1, all_threads=True)
    if timeout is not None:  # its own watchdog too, should the driver's signal not get through
        faulthandler.dump_traceback_later(timeout, exit=False)
    sys.path.insert(0, os.path.abspath(os.environ.get("QOR_PYTHON_PACKAGE_DIR", ROOT / "build" / "python" / "qor")))
    import qor_py_sdk as sdk

    rng = random.Random(seed)
    kept = []
    failures = []
    folder = pathlib.Path(folder)
    for _ in range(rounds):
        failures += storm_round(sdk, rng, folder, kept, rng.randrange(2, 7))
    if rng.random() < 0.25:
        storm_round(sdk, rng, folder, kept, rng.randrange(2, 7), wait=False)
        print(f"storm done: {rounds} rounds, leaving with threads running", file=sys.stderr)
        return 1 if failures else 0
    kept.clear()
    gc.collect()
    sdk.shutdown()  # every thread is gone: whichever started the run, this one may end it
    for failure in failures:
        print(failure, file=sys.stderr)
    print(f"storm done: {rounds} rounds", file=sys.stderr)
    return 1 if failures else 0


def native_stacks(pid):
    """Every thread's native stack of process `pid` through gdb; a note when gdb is missing or fails."""
    gdb = shutil.which("gdb")
    if gdb is None:
        return "(gdb not found: no native stacks)\n"
    try:
        done = subprocess.run([gdb, "-p", str(pid), "-batch", "-nx", "-ex", "set pagination off",
                               "-ex", "thread apply all bt"], capture_output=True, text=True, timeout=120)
        return done.stdout + done.stderr
    except subprocess.TimeoutExpired:
        return "(gdb timed out)\n"


def run_one(index, seed, rounds, timeout, report):
    """Runs one storm child; answers "ok", "failed" or "hung" (the last two leave a report file)."""
    # The child's files go to a folder of its own, removed once it has ended (its threads may outlive its
    # main code). The engine logs to stdout: it goes to a file, so a full pipe can never block the child.
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err, \
            tempfile.TemporaryDirectory(prefix="qor_storm_") as folder:
        process = subprocess.Popen([sys.executable, __file__, "--child", str(rounds), str(seed), folder,
                                    str(timeout * 0.9)], stdout=out, stderr=err)
        try:
            code = process.wait(timeout=timeout)
            outcome = "ok" if code == 0 else "failed"
            stacks = ""
        except subprocess.TimeoutExpired:
            outcome, code = "hung", None
            process.send_signal(signal.SIGUSR1)  # Python stacks of every thread, from a signal handler
            time.sleep(1)
            stacks = native_stacks(process.pid)
            process.kill()
            process.wait()
        if outcome == "ok":
            return outcome
        out.seek(0)
        err.seek(0)
        report.mkdir(parents=True, exist_ok=True)
        path = report / f"storm_{index}_seed{seed}_{outcome}.txt"
        path.write_bytes(b"exit code: %s\n--- stderr (Python stacks on a hang) ---\n" % str(code).encode()
                         + err.read() + b"\n--- native stacks ---\n" + stacks.encode()
                         + b"\n--- stdout (engine log, last 20000 bytes) ---\n" + out.read()[-20000:])
        print(f"storm {index} (seed {seed}) {outcome}: {path}", file=sys.stderr)
        return outcome


def driver(args):
    from concurrent.futures import ThreadPoolExecutor

    report = pathlib.Path(args.report)
    seeds = [args.seed + i for i in range(args.processes)]
    start = time.monotonic()
    outcomes = []

    def one(i):
        outcome = run_one(i, seeds[i], args.rounds, args.timeout, report)
        outcomes.append(outcome)
        if len(outcomes) % 100 == 0:
            print(f"{len(outcomes)} storms, {outcomes.count('ok')} ok", flush=True)
        return outcome

    with ThreadPoolExecutor(max_workers=args.jobs) as pool:
        list(pool.map(one, range(args.processes)))
    counts = {name: outcomes.count(name) for name in ("ok", "failed", "hung")}
    print(f"storms: {len(outcomes)} processes x {args.rounds} rounds in {time.monotonic() - start:.0f} s: "
          f"{counts['ok']} ok, {counts['failed']} failed, {counts['hung']} hung")
    return 0 if counts["ok"] == len(outcomes) else 1


def main():
    if len(sys.argv) in (5, 6) and sys.argv[1] == "--child":
        timeout = float(sys.argv[5]) if len(sys.argv) == 6 else None
        return child(int(sys.argv[2]), int(sys.argv[3]), sys.argv[4], timeout)
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--processes", type=int, default=20, help="storm processes to run")
    parser.add_argument("--rounds", type=int, default=50, help="rounds of threads per process")
    parser.add_argument("--timeout", type=float, default=120, help="seconds before a process counts as hung")
    parser.add_argument("--jobs", type=int, default=2, help="processes at once")
    parser.add_argument("--seed", type=int, default=int(time.time()), help="seed of the first process")
    parser.add_argument("--report", default=str(pathlib.Path(tempfile.gettempdir()) / "qor_storm_reports"),
                        help="folder for the reports of failed and hung processes")
    return driver(parser.parse_args())


if __name__ == "__main__":
    sys.exit(main())
