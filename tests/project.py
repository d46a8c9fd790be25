"""Facts about the project that more than one test suite needs, each read from the one place it is
written."""

import fcntl
import os
import random
import socket
import tempfile

_ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def _version():
    """The version the build gives the programs: project(Tevgate VERSION ...) in CMakeLists.txt."""
    with open(os.path.join(_ROOT, "CMakeLists.txt")) as build:
        for line in build:
            if line.startswith("project(Tevgate VERSION "):
                return line.split()[2]
    raise AssertionError("no project version in CMakeLists.txt")


VERSION = _version()


# Test ports come from below Linux's ephemeral range (32768 on), so that no connection's own end takes
# one, and each is held by a lock file for as long as the process that took it runs: two tests, in one
# suite or in suites that run side by side, never get the same port.
PORT_RANGE = range(20000, 30000)
_PORT_LOCKS = os.path.join(tempfile.gettempdir(), "tevgate-test-ports")
_held_ports = []


def _bindable(port):
    with socket.socket() as probe:
        try:
            probe.bind(("0.0.0.0", port))
            return True
        except OSError:
            return False


def reserve_port():
    """A TCP port that is free and that no other test holds, kept for the rest of this process."""
    os.makedirs(_PORT_LOCKS, exist_ok=True)
    try:
        # Shared by every user that runs the tests, as /tmp is.
        os.chmod(_PORT_LOCKS, 0o1777)
    except PermissionError:
        pass
    start = random.randrange(len(PORT_RANGE))
    for offset in range(len(PORT_RANGE)):
        port = PORT_RANGE[(start + offset) % len(PORT_RANGE)]
        lock = os.open(os.path.join(_PORT_LOCKS, str(port)), os.O_RDWR | os.O_CREAT, 0o666)
        try:
            fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except OSError:
            os.close(lock)
            continue
        if _bindable(port):
            _held_ports.append(lock)
            return port
        os.close(lock)
    raise AssertionError(f"no free port in {PORT_RANGE}")
