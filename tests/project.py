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


# The names a service instance may be given (Tevgate@N under systemd, TevgateService install N on
# Windows), each with whether it is a COM port's number: 1 to 256, without a leading zero. Both
# platforms refuse every other with NO_COM_PORT, behind their own words.
INSTANCE_NAMES = [("1", True), ("2", True), ("12", True), ("256", True),
                  ("0", False), ("02", False), ("05", False), ("257", False), ("1000", False), ("4294967301", False),
                  ("99999999999999999999", False), ("2" * 200, False), ("", False), ("x", False), ("2x", False),
                  ("-2", False), ("+2", False), (" 2", False), ("2 ", False)]
NO_COM_PORT = "{instance} names no COM port: a port is its number, 1 to 256 without a leading zero (2 for COM2)"
