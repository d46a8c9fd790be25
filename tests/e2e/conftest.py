"""Runs the real programs against a card played by the test on a pseudo-terminal.

Each program runs in a private mount namespace whose /etc/services, /etc/hosts and /etc/nsswitch.conf
are the test's own, so nothing of the machine's configuration is read or changed and no name leaves the
machine. The test holds the master side of the card's pseudo-terminal: it sees every byte written to the
card and answers with chosen bytes at chosen times.
"""

import os
import re
import select
import shlex
import socket
import subprocess
import sys
import threading
import time

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), ".."))
from project import VERSION, reserve_port  # noqa: E402,F401  (the suites import VERSION from here)

BIN_DIR = os.environ.get("TEV_BIN_DIR", os.path.join(os.path.dirname(__file__), "../../build/native/bin"))
# The socket library's SOCKET_ERROR, -1, as a parent process sees it.
EXIT_SOCKET_ERROR = 255
CARD_NAME = "COM5"
# What tells a program that a service manager runs it, on Linux and on Windows.
SERVICE_MANAGER_VARIABLES = ("NOTIFY_SOCKET", "LISTEN_PID", "LISTEN_FDS", "TEVGATE_SERVICE_HOST", "TEVGATE_STOP_EVENT")
SERVER_NAME = "myserver"


class Card:
    """The card: records what the gateway writes, answers by rule or by hand."""

    def __init__(self):
        self.master, self.slave = os.openpty()
        self.slave_path = os.ttyname(self.slave)
        self.received = bytearray()
        self.answers = {}
        # How long the card takes to answer, in seconds.
        self.delay = 0.0
        # A card that takes no bytes: what the gateway writes waits in the line until it is full.
        self.paused = False
        self.lock = threading.Condition()
        self.closed = False
        self._pending = bytearray()
        self._timers = []
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        while not self.closed:
            if self.paused:
                time.sleep(0.01)
                continue
            try:
                ready, _, _ = select.select([self.master], [], [], 0.05)
                if not ready:
                    continue
                data = os.read(self.master, 4096)
            except OSError:
                return
            with self.lock:
                self.received += data
                self._pending += data
                while b"\r" in self._pending:
                    end = self._pending.index(b"\r") + 1
                    command = bytes(self._pending[:end])
                    del self._pending[:end]
                    answer = self.answers.get(command)
                    if answer is not None and self.delay:
                        timer = threading.Timer(self.delay, self.send, (answer,))
                        self._timers.append(timer)
                        timer.start()
                    elif answer is not None:
                        os.write(self.master, answer)
                self.lock.notify_all()

    def send(self, data):
        # Under the lock that the close takes too: never a write into a descriptor closed and reused.
        with self.lock:
            if not self.closed:
                os.write(self.master, data)

    def wait_for(self, data, timeout=5.0):
        """Waits until the card has received `data` (all bytes so far end with or hold it)."""
        deadline = time.monotonic() + timeout
        with self.lock:
            while data not in self.received:
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(f"card never received {data!r}; it has {bytes(self.received)!r}")
                self.lock.wait(left)

    def take(self):
        with self.lock:
            data = bytes(self.received)
            self.received.clear()
            return data

    def unplug(self):
        with self.lock:
            self.closed = True
            for timer in self._timers:
                timer.cancel()
        self._thread.join()
        with self.lock:
            os.close(self.master)

    def close(self):
        if not self.closed:
            self.unplug()
        os.close(self.slave)


class Stream:
    """Collects a child's output as it comes."""

    def __init__(self, pipe, normalize):
        self.data = bytearray()
        self.cond = threading.Condition()
        self.normalize = normalize
        self.thread = threading.Thread(target=self._run, args=(pipe,), daemon=True)
        self.thread.start()

    def _run(self, pipe):
        for chunk in iter(lambda: os.read(pipe.fileno(), 4096), b""):
            with self.cond:
                self.data += chunk
                self.cond.notify_all()
        with self.cond:
            self.cond.notify_all()

    def text(self):
        with self.cond:
            return self.normalize(bytes(self.data))

    def wait_for(self, needle, timeout=10.0):
        deadline = time.monotonic() + timeout
        with self.cond:
            while needle not in self.normalize(bytes(self.data)):
                left = deadline - time.monotonic()
                if left <= 0 or not self.thread.is_alive():
                    raise AssertionError(f"never saw {needle!r} in {self.normalize(bytes(self.data))!r}")
                self.cond.wait(min(left, 0.1))


class NativeLauncher:
    """Runs the programs built for this machine."""

    name = "native"
    # The platform's own numbers for the failures the tests provoke.
    ERRORS = {"no_such_file": 2, "port_held": 11, "no_service": 2, "not_a_terminal": 25, "address_in_use": 98,
              "refused": 111, "reset": 104, "timed_out": 110, "too_many_files": 24, "send_to_gone_peer": (104, 32)}

    def __init__(self, root):
        self.root = root
        self.device_dir = os.path.join(root, "dev")
        os.makedirs(self.device_dir)

    def program(self, name):
        return [os.path.join(BIN_DIR, name)]

    def argv0(self, name):
        return self.program(name)[-1]

    def environment(self):
        return {"TEVGATE_DEVICE_DIR": self.device_dir}

    def device_link(self, com_name):
        return os.path.join(self.device_dir, com_name)

    def link_device(self, com_name, target):
        os.symlink(target, self.device_link(com_name))

    def service_environment(self):
        """What tells the gateway that a service manager runs it: systemd's notify socket, which no
        test here reads."""
        return {"NOTIFY_SOCKET": os.path.join(self.root, "notify")}

    def write_services(self, text):
        pass

    def check(self):
        pass

    @staticmethod
    def normalize(data):
        return data


class Machine:
    """One computer as the programs see it: its services, hosts and card."""

    def __init__(self, root, launcher):
        self.root = root
        self.launcher = launcher
        self.port = reserve_port()
        self.etc = os.path.join(root, "etc")
        os.makedirs(self.etc)
        self.set_service(self.port)
        with open(os.path.join(self.etc, "hosts"), "w") as hosts:
            hosts.write(f"127.0.0.1\tlocalhost {SERVER_NAME}\n")
        with open(os.path.join(self.etc, "nsswitch.conf"), "w") as nsswitch:
            nsswitch.write("hosts: files\nservices: files\n")
        self.card = None

    def set_service(self, port):
        text = "" if port is None else f"Oxvellink\t{port}/tcp\n"
        with open(os.path.join(self.etc, "services"), "w") as services:
            services.write(text)
        self.launcher.write_services(text)

    @property
    def errors(self):
        return self.launcher.ERRORS

    def attach_card(self):
        """A new card on COM5; one that was there before stays unplugged."""
        if self.card is not None:
            self.card.close()
            os.unlink(self.launcher.device_link(CARD_NAME))
        self.card = Card()
        self.launcher.link_device(CARD_NAME, self.card.slave_path)
        return self.card

    def command(self, program, args, limits="", wrapper=()):
        mounts = " && ".join(
            f"mount --bind {shlex.quote(os.path.join(self.etc, name))} /etc/{name}"
            for name in ("services", "hosts", "nsswitch.conf"))
        unshare = ["unshare", "-m"] if os.geteuid() == 0 else ["unshare", "-rm"]
        script = f'{mounts} && {limits} exec "$@"'
        return unshare + ["sh", "-c", script, "sh"] + list(wrapper) + self.launcher.program(program) + list(args)

    def start(self, program, args, limits="", wrapper=(), env=None):
        # Whatever runs the tests may itself be a service: the programs see a service manager only where
        # a test sets one up.
        inherited = {name: value for name, value in os.environ.items() if name not in SERVICE_MANAGER_VARIABLES}
        env = {**inherited, **self.launcher.environment(), **(env or {})}
        process = subprocess.Popen(self.command(program, args, limits, wrapper), env=env,
                                   stdin=subprocess.DEVNULL,
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        process.out = Stream(process.stdout, self.launcher.normalize)
        process.err = Stream(process.stderr, self.launcher.normalize)
        return process

    def run(self, program, args, timeout=60, wrapper=(), env=None):
        return finish(self.start(program, args, wrapper=wrapper, env=env), timeout)


def end(process):
    """Ends a program that the test started, by its pid, should it still run."""
    if process.poll() is None:
        process.kill()
        process.wait()


def finish(process, timeout=15):
    """The exit status, stdout and stderr of a program that is expected to end by itself."""
    status = process.wait(timeout)
    # A process the program started may hold its streams open after it ends; what it wrote is read.
    process.out.thread.join(2)
    process.err.thread.join(2)
    return status, process.out.text(), process.err.text()


# accept(2) that fails with ACCEPT_FAIL_ERRNO (numbers apart by commas, taken in turn) without taking the
# connection, as a network or a system at fault would: for the first ACCEPT_FAIL_COUNT calls, or while
# the file ACCEPT_FAIL_UNTIL is missing, or for the calls that ACCEPT_FAIL_PATTERN marks "f" (a letter a
# call, in turn; every call beyond the pattern as accept does); after that with ACCEPT_FAIL_THEN, or as
# accept does. Each call adds a byte to the file ACCEPT_CALLS.
ACCEPT_SHIM = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

int accept(int listener, struct sockaddr *address, socklen_t *length) {
    static int calls;
    const char *until = getenv("ACCEPT_FAIL_UNTIL"), *count = getenv("ACCEPT_FAIL_COUNT");
    const char *then = getenv("ACCEPT_FAIL_THEN"), *counted = getenv("ACCEPT_CALLS");
    const char *pattern = getenv("ACCEPT_FAIL_PATTERN");
    int failing = until ? access(until, F_OK) != 0 : count ? calls < atoi(count)
                : pattern ? calls < (int)strlen(pattern) && pattern[calls] == 'f' : 0;
    ++calls;
    if (counted) {
        int file = open(counted, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
        if (file >= 0) {
            (void)!write(file, "a", 1);
            close(file);
        }
    }
    if (failing) {
        const char *errors = getenv("ACCEPT_FAIL_ERRNO");
        int listed = 1;
        for (const char *at = errors; *at; ++at) {
            listed += *at == ',';
        }
        for (int skipped = (calls - 1) % listed; skipped > 0; --skipped) {
            errors = strchr(errors, ',') + 1;
        }
        errno = atoi(errors);
        return -1;
    }
    if (then) {
        errno = atoi(then);
        return -1;
    }
    int (*real)(int, struct sockaddr *, socklen_t *) =
        (int (*)(int, struct sockaddr *, socklen_t *))dlsym(RTLD_NEXT, "accept");
    return real(listener, address, length);
}
"""


def accept_failing(directory, errno, count=None, until=None, then=None, pattern=None):
    """The wrapper that runs a program with accept(2) failing (ACCEPT_SHIM, built into `directory`), and
    the file that counts the calls."""
    library = os.path.join(directory, "accept_shim.so")
    if not os.path.exists(library):
        source = os.path.join(directory, "accept_shim.c")
        with open(source, "w") as shim:
            shim.write(ACCEPT_SHIM)
        subprocess.run(["cc", "-shared", "-fPIC", "-O2", "-o", library, source, "-ldl"], check=True, timeout=60)
    calls = os.path.join(directory, "accept-calls")
    settings = [f"ACCEPT_FAIL_ERRNO={errno}", f"ACCEPT_CALLS={calls}"]
    settings += [f"ACCEPT_FAIL_COUNT={count}"] if count is not None else []
    settings += [f"ACCEPT_FAIL_UNTIL={until}"] if until is not None else []
    settings += [f"ACCEPT_FAIL_THEN={then}"] if then is not None else []
    settings += [f"ACCEPT_FAIL_PATTERN={pattern}"] if pattern is not None else []
    # A sanitizer's runtime would insist on coming first.
    return ("env", f"LD_PRELOAD={library}", "ASAN_OPTIONS=verify_asan_link_order=0", *settings), calls


class MemcheckLauncher(NativeLauncher):
    """The native programs under valgrind's memcheck, which reports into a log per process; the logs
    must hold nothing once the test is over."""

    name = "memcheck"

    def program(self, name):
        log = os.path.join(self.root, "memcheck.%p.log")
        return ["valgrind", "-q", "--error-exitcode=1", "--leak-check=full", "--errors-for-leak-kinds=definite",
                f"--log-file={log}"] + super().program(name)

    def check(self):
        for name in sorted(os.listdir(self.root)):
            if name.startswith("memcheck."):
                with open(os.path.join(self.root, name), "rb") as log:
                    findings = [line for line in log if line.strip(b"= 0123456789\n")]
                assert not findings, b"".join(findings).decode()


class WineLauncher:
    """Runs the Windows programs under Wine, in one prefix made for the test run. The card's
    pseudo-terminal is the prefix's com5; the services file is the prefix's own; names resolve through
    the namespace's /etc/hosts."""

    name = "wine"
    ERRORS = {"no_such_file": 2, "no_service": 11004, "not_a_terminal": 6, "address_in_use": 10048,
              "refused": 10061, "reset": 10054, "timed_out": 10060, "send_to_gone_peer": (10054, 10053, 10058)}

    def __init__(self, root):
        self.root = root
        self.prefix = os.environ["TEV_WINEPREFIX"]
        self.bin_dir = os.environ["TEV_WIN32_BIN_DIR"]
        self.dosdevices = os.path.join(self.prefix, "dosdevices")
        self.services = os.path.join(self.prefix, "drive_c/windows/system32/drivers/etc/services")
        for name in os.listdir(self.dosdevices):
            if name.startswith("com") and os.path.islink(os.path.join(self.dosdevices, name)):
                os.unlink(os.path.join(self.dosdevices, name))

    def program(self, name):
        return ["wine", os.path.join(self.bin_dir, name + ".exe")]

    def argv0(self, name):
        return "Z:" + self.program(name)[-1].replace("/", "\\")

    def environment(self):
        return {"WINEPREFIX": self.prefix, "WINEDEBUG": "-all"}

    def device_link(self, com_name):
        return os.path.join(self.dosdevices, com_name.lower())

    def link_device(self, com_name, target):
        os.symlink(target, self.device_link(com_name))

    @staticmethod
    def service_environment():
        """What tells the gateway that a service manager runs it: the Windows host's variable."""
        return {"TEVGATE_SERVICE_HOST": "Tevgate5"}

    def write_services(self, text):
        with open(self.services, "wb") as services:
            services.write(text.replace("\n", "\r\n").encode())

    @staticmethod
    def normalize(data):
        # A Windows console program's text-mode newline, undone.
        return data.replace(b"\r\n", b"\n")

    def check(self):
        pass


LAUNCHERS = {"native": NativeLauncher, "memcheck": MemcheckLauncher, "wine": WineLauncher}


def skip_under(*launchers, reason):
    """Marks a test that cannot hold for the given launchers, with the platform's reason."""
    return pytest.mark.skip_launchers(launchers=launchers, reason=reason)


def pytest_configure(config):
    config.addinivalue_line("markers", "skip_launchers(launchers, reason): not for these launchers")
    config.addinivalue_line("markers", "memcheck: a main path, also run under valgrind's memcheck")


def pytest_collection_modifyitems(config, items):
    launcher = config.getoption("--launcher")
    for item in items:
        for mark in item.iter_markers("skip_launchers"):
            if launcher in mark.kwargs["launchers"]:
                item.add_marker(pytest.mark.skip(reason=mark.kwargs["reason"]))


def pytest_addoption(parser):
    parser.addoption("--launcher", default="native", choices=sorted(LAUNCHERS),
                     help="which build of the programs to run")


@pytest.fixture
def machine(tmp_path, request):
    launcher = LAUNCHERS[request.config.getoption("--launcher")](str(tmp_path))
    built = Machine(str(tmp_path), launcher)
    yield built
    if built.card is not None:
        built.card.close()
    launcher.check()


# Starts the program named after it with the descriptors of KIND, IPv4 ones on PORT (0: any), as a
# service manager passes them: from 3 on, LISTEN_FDS their count, LISTEN_PID the program's process (the
# one this script execs into).
HAND_OVER = """
import fcntl, os, socket, sys
kind, port, program = sys.argv[1], int(sys.argv[2]), sys.argv[3:]
def tcp(family=socket.AF_INET, address=("127.0.0.1", port), listens=True, type=socket.SOCK_STREAM):
    made = socket.socket(family, type)
    made.bind(address)
    if listens:
        made.listen()
    return made
handed = {
    "a TCP socket that does not listen": lambda: [tcp(listens=False)],
    "a UDP socket": lambda: [tcp(listens=False, type=socket.SOCK_DGRAM)],
    "an IPv6 listener": lambda: [tcp(socket.AF_INET6, ("::1", 0))],
    "a local stream listener": lambda: [tcp(socket.AF_UNIX, "\\0tevgate-handed-" + str(os.getpid()))],
    "two IPv4 listeners": lambda: [tcp(), tcp()],
    "an IPv4 listener": lambda: [tcp()],
    # As systemd passes its sockets.
    "a non-blocking IPv4 listener": lambda: [tcp()],
}[kind]()
for made in handed:
    made.setblocking(kind != "a non-blocking IPv4 listener")
# Out of the way first, so that moving one to its place never closes another.
high = [fcntl.fcntl(made.fileno(), fcntl.F_DUPFD, 100) for made in handed]
for made in handed:
    made.close()
for index, descriptor in enumerate(high):
    os.dup2(descriptor, 3 + index)
    os.close(descriptor)
os.environ.update(LISTEN_PID=str(os.getpid()), LISTEN_FDS=str(len(high)))
os.execv(program[0], program)
"""


def hand_over(kind, port=0):
    """The wrapper that starts a program with descriptors of `kind` handed over, as by HAND_OVER."""
    return [sys.executable, "-c", HAND_OVER, kind, str(port)]


class Gateway:
    """A running Tevgate serving the machine's card on COM5."""

    def __init__(self, machine, args=("5",), limits="", play_card=True, wrapper=(), env=None):
        self.machine = machine
        self.card = (machine.card or machine.attach_card()) if play_card else None
        self.process = machine.start("Tevgate", list(args), limits, wrapper, env)
        self.out = self.process.out
        self.err = self.process.err

    def wait_listening(self):
        self.out.wait_for(b"server is now listening\n accepting a socket \n")
        return self

    def wait_passes(self, count, timeout=10.0):
        wait_passes(self.process, self.out, count, timeout)

    def exchange(self, request, half_close=False):
        return exchange(self.machine, request, half_close)

    def finish(self, timeout=15):
        return finish(self.process, timeout)

    def stop(self):
        end(self.process)


@pytest.fixture
def gateway(machine):
    """A gateway that listens, whose card has been greeted and has forgotten the greeting."""
    served = Gateway(machine).wait_listening()
    served.card.wait_for(b"*IDN?\r*IDN?\r")
    served.card.take()
    yield served
    served.stop()


def wait_passes(process, out, count, timeout=10.0):
    """Waits until the gateway `process`, whose standard output `out` collects, has served `count`
    connections and begun its next accept."""
    deadline = time.monotonic() + timeout
    while out.text().count(b" accepting a socket \n") < count + 1:
        assert time.monotonic() < deadline and process.poll() is None, out.text()
        time.sleep(0.005)


def connect(machine, timeout=10.0):
    client = socket.create_connection(("127.0.0.1", machine.port), timeout=timeout)
    return client


def read_until_close(client):
    data = bytearray()
    while True:
        chunk = client.recv(4096)
        if not chunk:
            return bytes(data)
        data += chunk


def exchange(machine, request, half_close=False):
    """Sends `request` on a new connection and returns all the gateway sent before closing."""
    with connect(machine) as client:
        client.sendall(request)
        if half_close:
            client.shutdown(socket.SHUT_WR)
        return read_until_close(client)


def writes_into(log_path, pipe, data, timeout=10.0):
    """The bytes of each write into `pipe` that strace logged (-y -xx), in order, once they add up to
    `data`, what came out of the pipe."""
    pipe_name = b"pipe:[%d]" % os.fstat(pipe.fileno()).st_ino
    write = re.compile(rb'write\(\d+<((?:\\x[0-9a-f]{2})*)>, "((?:\\x[0-9a-f]{2})*)"')

    def unhex(text):
        return bytes.fromhex(text.replace(b"\\x", b"").decode())

    deadline = time.monotonic() + timeout
    while True:
        with open(log_path, "rb") as log:
            writes = [unhex(match.group(2)) for match in write.finditer(log.read())
                      if unhex(match.group(1)) == pipe_name]
        if b"".join(writes) == data or time.monotonic() > deadline:
            return writes
        time.sleep(0.05)
