#!/usr/bin/env python3
"""The X displays that the window tests of one CTest run share.

  displays.py start BASE SPEC   starts one Xvfb for each id of the resource "heavy" in the resource spec file
  displays.py stop BASE         stops them

CTest runs "start" before the first window test and "stop" after the last (a fixture, tests/CMakeLists.txt).
The displays of a run are described under BASE/<pid of ctest>/: the file <id> holds "<display number> <pid of
Xvfb>". A window test that holds slot <id> of "heavy" uses that display (tests/desktop/webdriver.cpp); since a
slot holds one test at a time, no two tests share a display at once. Xvfb resets itself whenever its last client
goes, so each test finds the server as it was at its start. Without these files a test starts its own display.

A watcher ends the displays when the ctest process ends, also when nothing runs "stop" (an interrupted run).
"""

import json
import os
import select
import signal
import subprocess
import sys
import time

SCREEN = ["-screen", "0", "1600x1000x24", "-nolisten", "tcp"]


def heavy_ids(spec_path):
    try:
        with open(spec_path, encoding="utf-8") as f:
            spec = json.load(f)
    except (OSError, ValueError):
        return []
    ids = []
    for node in spec.get("local", []):
        for resource in node.get("heavy", []):
            ids.append(str(resource["id"]))
    return ids


def start_xvfb(log_path):
    """Starts Xvfb in a session of its own; (display number, pid) or None."""
    read_end, write_end = os.pipe()
    with open(log_path, "wb") as log:
        xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write_end)] + SCREEN, pass_fds=[write_end],
                                stdin=subprocess.DEVNULL, stdout=log, stderr=log, start_new_session=True)
    os.close(write_end)
    number = b""
    deadline = time.monotonic() + 30
    while not number.endswith(b"\n") and time.monotonic() < deadline:
        ready, _, _ = select.select([read_end], [], [], max(0.0, deadline - time.monotonic()))
        if not ready:
            break
        chunk = os.read(read_end, 16)
        if not chunk:
            break
        number += chunk
    os.close(read_end)
    if not number.endswith(b"\n"):
        xvfb.kill()
        xvfb.wait()
        return None
    return int(number), xvfb.pid


def end(pids):
    """SIGTERM (Xvfb then removes its lock file), SIGKILL for what is left after ten seconds."""
    for pid in pids:
        try:
            os.kill(pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        alive = [pid for pid in pids if is_xvfb(pid)]
        if not alive:
            return
        time.sleep(0.05)
    for pid in pids:
        if is_xvfb(pid):
            os.kill(pid, signal.SIGKILL)


def is_xvfb(pid):
    try:
        with open(f"/proc/{pid}/stat", encoding="utf-8") as f:
            stat = f.read()
    except OSError:
        return False
    name = stat[stat.find("(") + 1:stat.rfind(")")]
    state = stat[stat.rfind(")") + 2:][:1]
    return name == "Xvfb" and state not in ("Z", "X")


def read_pids(run_dir):
    pids = []
    for name in os.listdir(run_dir):
        if name.endswith(".log") or name.startswith("."):
            continue
        try:
            with open(os.path.join(run_dir, name), encoding="utf-8") as f:
                pids.append(int(f.read().split()[1]))
        except (OSError, ValueError, IndexError):
            pass
    return pids


def watch(owner, pids, run_dir):
    """Forks a process that ends the displays once `owner` has ended; its pid goes to run_dir/.watcher."""
    first = os.fork()
    if first != 0:
        os.waitpid(first, 0)
        return
    os.setsid()
    if os.fork() != 0:
        os._exit(0)
    with open(os.path.join(run_dir, ".watcher"), "w", encoding="utf-8") as f:
        f.write(f"{os.getpid()}\n")
    devnull = os.open(os.devnull, os.O_RDWR)
    for fd in (0, 1, 2):
        os.dup2(devnull, fd)
    try:
        owner_fd = os.pidfd_open(owner)
        select.select([owner_fd], [], [])
    except OSError:
        pass  # the owner has already ended
    end(pids)
    if os.path.isdir(run_dir):
        remove(run_dir)
    os._exit(0)


def stop_watcher(run_dir):
    try:
        with open(os.path.join(run_dir, ".watcher"), encoding="utf-8") as f:
            pid = int(f.read())
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            if b"displays.py" not in f.read():
                return
        os.kill(pid, signal.SIGTERM)
    except (OSError, ValueError):
        pass


def stop(run_dir):
    stop_watcher(run_dir)
    end(read_pids(run_dir))
    if os.path.isdir(run_dir):
        remove(run_dir)


def remove(run_dir):
    for name in os.listdir(run_dir):
        try:
            os.remove(os.path.join(run_dir, name))
        except FileNotFoundError:
            pass
    try:
        os.rmdir(run_dir)
    except OSError:
        pass


def main():
    if len(sys.argv) < 3 or sys.argv[1] not in ("start", "stop") or (sys.argv[1] == "start" and len(sys.argv) != 4):
        sys.exit("usage: displays.py start BASE SPEC | stop BASE")
    owner = os.getppid()
    run_dir = os.path.join(sys.argv[2], str(owner))
    if os.path.isdir(run_dir):
        stop(run_dir)
    if sys.argv[1] == "stop":
        return
    os.makedirs(run_dir)
    pids = []
    for resource_id in heavy_ids(sys.argv[3]):
        started = start_xvfb(os.path.join(run_dir, resource_id + ".log"))
        if started is None:
            print(f"no display for slot {resource_id}: its tests start their own", file=sys.stderr)
            continue
        number, pid = started
        pids.append(pid)
        # Written whole, then renamed: a test never reads half a file.
        temp = os.path.join(run_dir, "." + resource_id)
        with open(temp, "w", encoding="utf-8") as f:
            f.write(f"{number} {pid}\n")
        os.rename(temp, os.path.join(run_dir, resource_id))
        print(f"slot {resource_id}: display :{number} (Xvfb {pid})")
    if pids:
        watch(owner, pids, run_dir)


if __name__ == "__main__":
    main()
