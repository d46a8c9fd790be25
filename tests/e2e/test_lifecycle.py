"""What starts and stops the gateway: a stop that lets the exchange in flight finish, a listener handed
over by the service manager, the notices of what it does, and a service that serves without its card
while its port cannot be opened."""

import contextlib
import fcntl
import os
import re
import signal
import socket
import stat
import tempfile
import termios
import threading
import time
import uuid

import pytest

from conftest import (CARD_NAME, EXIT_SOCKET_ERROR, Card, Gateway, accept_failing, connect, end, exchange, finish,
                      hand_over, read_until_close, reserve_port, skip_under)

STOPPED = b"stop requested: the gateway ends, and no exchange was cut\n"
# A time of day as the notices give it.
CLOCK = r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d"
native_only = skip_under("wine", reason="signals, socket hand-over and the notify socket are Linux's; "
                                       "the Windows stop is the service host's (test_service.py)")
wine_only = skip_under("native", "memcheck", reason="the console's Ctrl-C and the service host's stop event are "
                                                    "Windows' (Wine turns a SIGINT into the console's Ctrl-C)")
IGNORED = ("TEVGATE_STOP_EVENT names no stop event of the service host (error {}): ignored, only Ctrl-C or "
           "Ctrl-Break stops the gateway\n")


def listening_gateway(machine, env=None, wrapper=()):
    card = machine.card or machine.attach_card()
    card.answers[b"*IDN?\r"] = b"OXVEL,TEST CARD,0,1.0\r"
    card.answers[b"re\r"] = b"123\r"
    process = machine.start("Tevgate", ["5"], wrapper=wrapper, env=env)
    return card, process


@native_only
@pytest.mark.parametrize("stop", [signal.SIGTERM, signal.SIGINT])
def test_stop_while_idle_ends_at_once(machine, stop):
    _, process = listening_gateway(machine)
    process.out.wait_for(b" accepting a socket \n")
    stopped_at = time.monotonic()
    process.send_signal(stop)
    status, out, err = finish(process, 5)
    print(f"\nstop while idle ({stop.name}): ended in {(time.monotonic() - stopped_at) * 1000:.0f} ms")
    assert (status, err) == (0, b"")
    assert out.endswith(b" accepting a socket \n" + STOPPED)


@native_only
@pytest.mark.parametrize("stop", [signal.SIGTERM, signal.SIGINT])
def test_stop_finishes_the_exchange_in_flight_and_accepts_no_other(machine, stop):
    card, process = listening_gateway(machine)
    card.delay = 0.5
    process.out.wait_for(b" accepting a socket \n")
    card.take()
    with connect(machine) as client, connect(machine):
        client.sendall(b"yre\r")
        card.wait_for(b"re\r")
        process.send_signal(stop)
        assert read_until_close(client) == b"123"
        status, out, err = finish(process, 5)
    assert (status, err) == (0, b"")
    # The second client, waiting behind the first, was never accepted.
    assert re.search(rb"Reply: 123\nterminating socket \d+\n" + re.escape(STOPPED) + rb"$", out), out
    assert out.count(b"accepted as fd") == 1
    with pytest.raises(ConnectionRefusedError):
        connect(machine)


@native_only
def test_second_stop_ends_at_once(machine):
    card, process = listening_gateway(machine)
    card.delay = 5
    process.out.wait_for(b" accepting a socket \n")
    with connect(machine) as client:
        client.sendall(b"yre\r")
        card.wait_for(b"re\r")
        process.send_signal(signal.SIGTERM)
        time.sleep(0.2)
        process.send_signal(signal.SIGTERM)
        assert process.wait(2) == -signal.SIGTERM
        assert read_until_close(client) == b""


@native_only
@pytest.mark.parametrize("socket_port_is_the_entrys", [True, False])
def test_handed_listener_is_served_as_its_own(machine, socket_port_is_the_entrys):
    """systemd-socket-activate passes the listener as systemd does (LISTEN_PID, LISTEN_FDS); the
    gateway starts on the first connect, which waits in the listener meanwhile."""
    listen_port = machine.port if socket_port_is_the_entrys else reserve_port()
    wrapper = ["systemd-socket-activate", "-l", f"127.0.0.1:{listen_port}", "-E", "TEVGATE_DEVICE_DIR"]
    _, process = listening_gateway(machine, wrapper=wrapper)
    try:
        time.sleep(0.3)
        with socket.create_connection(("127.0.0.1", listen_port), timeout=10) as client:
            client.sendall(b"yre\r")
            try:
                reply = read_until_close(client)
            except ConnectionResetError:
                reply = None
        if socket_port_is_the_entrys:
            assert reply == b"123"
            process.out.wait_for(b"server is now listening\n accepting a socket \nsocket 3 accepted as fd = ")
            assert exchange(machine, b"yre\r") == b"123"
            process.send_signal(signal.SIGTERM)
            assert finish(process, 5)[0] == 0
        else:
            # The gateway ended with the connect unanswered in the listener: reset, or closed.
            assert reply in (None, b"")
            # Standard error holds systemd-socket-activate's own lines.
            status, out, _ = finish(process, 5)
            assert status == 0
            assert out == (f"the socket unit listens on TCP port {listen_port}, the Oxvellink services entry "
                           f"names {machine.port}: make them agree\n").encode()
    finally:
        end(process)


@native_only
@pytest.mark.parametrize("kind", ["a TCP socket that does not listen", "a UDP socket", "an IPv6 listener",
                                  "a local stream listener", "two IPv4 listeners"])
def test_handed_descriptors_other_than_one_ipv4_listener_are_not_served(machine, kind):
    _, process = listening_gateway(machine, wrapper=hand_over(kind))
    try:
        status, out, err = finish(process, 10)
    finally:
        end(process)
    assert (status, out, err) == (
        0, b"the service manager passed no single listening IPv4 TCP socket: check the socket unit\n", b"")


@native_only
def test_handed_listener_is_made_blocking_as_one_of_its_own(machine):
    """systemd passes its sockets non-blocking; the gateway's accept waits on it as on its own."""
    _, process = listening_gateway(machine, wrapper=hand_over("a non-blocking IPv4 listener", machine.port))
    try:
        process.out.wait_for(b"server is now listening\n accepting a socket \n")
        with open(f"/proc/{process.pid}/fdinfo/3") as info:
            flags = int(re.search(r"^flags:\s+([0-7]+)$", info.read(), re.M).group(1), 8)
        assert flags & os.O_NONBLOCK == 0, oct(flags)
        assert exchange(machine, b"yre\r") == b"123"
        process.send_signal(signal.SIGTERM)
        assert finish(process, 5)[0] == 0
    finally:
        end(process)


@native_only
@pytest.mark.parametrize("abstract", [False, True], ids=["path", "abstract"])
def test_ready_and_status_go_to_the_notify_socket(machine, tmp_path, abstract):
    """NOTIFY_SOCKET names a path, or with a leading "@" a name in the abstract namespace."""
    name = f"tevgate-notify-{uuid.uuid4().hex}"
    bound, named = ("\0" + name, "@" + name) if abstract else ((str(tmp_path / "notify"),) * 2)
    with socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM) as notify:
        notify.bind(bound)
        notify.settimeout(10)
        _, process = listening_gateway(machine, env={"NOTIFY_SOCKET": named})
        try:
            notice = notify.recv(4096).decode()
            # Written before the notice; the reader of the gateway's output may not have it yet.
            process.out.wait_for(b"server is now listening\n")
            device = machine.launcher.device_link("COM5")
            assert re.fullmatch(re.escape(f"READY=1\nSTATUS=serving COM5 ({device}) on TCP port {machine.port} of "
                                          "the Oxvellink service since ") + f"{CLOCK}; " + figures(0, 0, 0),
                                notice), notice
        finally:
            process.send_signal(signal.SIGTERM)
            assert finish(process, 5)[0] == 0


def fill(path):
    """Fills the queue of the datagram socket at `path` until it takes no more."""
    with socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM) as filler:
        filler.setblocking(False)
        try:
            while True:
                filler.sendto(b"x" * 512, path)
        except BlockingIOError:
            pass


def full_queue(tmp_path, stack):
    """A datagram socket whose queue the test fills and never reads."""
    path = str(tmp_path / "full")
    notify = stack.enter_context(socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM))
    notify.bind(path)
    fill(path)
    return path


def stream_socket(tmp_path, stack):
    path = str(tmp_path / "stream")
    listener = stack.enter_context(socket.socket(socket.AF_UNIX, socket.SOCK_STREAM))
    listener.bind(path)
    listener.listen()
    return path


def plain_file(tmp_path, stack):
    path = tmp_path / "file"
    path.write_text("")
    return str(path)


@native_only
@pytest.mark.parametrize("notify_socket, error", [
    (full_queue, 11),
    (lambda tmp_path, stack: str(tmp_path / "missing"), 2),
    (plain_file, 111),
    (stream_socket, 91),
    (lambda tmp_path, stack: "notify", 22),
    (lambda tmp_path, stack: "/" + "n" * 120, 22),
])
def test_notice_that_cannot_go_is_dropped_and_the_gateway_serves(machine, tmp_path, notify_socket, error):
    with contextlib.ExitStack() as stack:
        _, process = listening_gateway(machine, env={"NOTIFY_SOCKET": notify_socket(tmp_path, stack)})
        try:
            process.out.wait_for(b" accepting a socket \n", timeout=5)
            assert exchange(machine, b"yre\r") == b"123"
            process.send_signal(signal.SIGTERM)
            status, out, _ = finish(process, 5)
        finally:
            end(process)
    assert status == 0
    dropped = b"notice to the service manager dropped: error code is %d\n" % error
    assert out.startswith(b"server is now listening\n" + dropped + b" accepting a socket \n"), out
    assert out.count(b"notice to the service manager") == 1


class Notices:
    """The service manager's end of NOTIFY_SOCKET: every datagram the gateway sends, with when it came."""

    def __init__(self, folder):
        self.path = os.path.join(folder, "notify")
        self.socket = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.socket.bind(self.path)
        # An unprivileged gateway sends to it too.
        os.chmod(self.path, 0o777)
        self.socket.settimeout(0.05)
        self.received = []
        self.cond = threading.Condition()
        self.closed = False
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while not self.closed:
            try:
                data = self.socket.recv(4096)
            except socket.timeout:
                continue
            with self.cond:
                self.received.append((time.monotonic(), data.decode()))
                self.cond.notify_all()

    def wait_for(self, pattern, timeout=5.0, after=0.0):
        """The first notice that came after `after` (by the monotonic clock) and matches `pattern` (a
        regular expression), with when it came."""
        deadline = time.monotonic() + timeout
        with self.cond:
            while True:
                for at, notice in self.received:
                    if at > after and re.fullmatch(pattern, notice, re.S):
                        return at, notice
                left = deadline - time.monotonic()
                assert left > 0, f"no notice matches {pattern!r}: {self.notices()!r}"
                self.cond.wait(left)

    def notices(self):
        with self.cond:
            return [notice for _, notice in self.received]

    def close(self):
        self.closed = True
        self.thread.join()
        self.socket.close()


@pytest.fixture
def notices(tmp_path):
    received = Notices(str(tmp_path))
    yield received
    received.close()


def figures(answered, no_response, without_reply, last_answer="none yet"):
    """The figures that end a status line, a regular expression: the counts may be expressions too."""
    return (f"exchanges since the gateway started at {CLOCK}: {answered} answered, {no_response} No Response, "
            f"{without_reply} without reply; last answer from the card: {last_answer}")


def status(text):
    """A notice whose STATUS= line matches `text`, a regular expression."""
    return r"(READY=1\n)?STATUS=" + text


@native_only
def test_figures_and_the_stop_go_to_the_notify_socket(machine, notices):
    _, process = listening_gateway(machine, env={"NOTIFY_SOCKET": notices.path})
    try:
        device = re.escape(machine.launcher.device_link("COM5"))
        _, first = notices.wait_for(r".*")
        assert re.fullmatch(f"READY=1\nSTATUS=serving COM5 \\({device}\\) on TCP port {machine.port} of the "
                            f"Oxvellink service since {CLOCK}; " + figures(0, 0, 0), first)
        assert exchange(machine, b"yre\r") == b"123"
        # The figures come at once when the last notice is a second old, else once it is.
        notices.wait_for(status("serving COM5 .*; " + figures(1, 0, 0, CLOCK)))
    finally:
        process.send_signal(signal.SIGTERM)
        assert finish(process, 5)[0] == 0
    _, last = notices.wait_for("STOPPING=1.*")
    assert re.fullmatch(f"STOPPING=1\nSTATUS=stopped on request at {CLOCK}; " + figures(1, 0, 0, CLOCK), last)
    assert notices.notices()[-1] == last
    assert sum("READY=1" in notice for notice in notices.notices()) == 1
    # Stopped between two exchanges, it finished none: no "stopping: " line came before the last.
    assert not any("STATUS=stopping: " in notice for notice in notices.notices()), notices.notices()


STOPPING = ("STOPPING=1\nSTATUS=stopping: finishing the exchange of the connected client; "
            + figures(0, 0, 0))


@native_only
@pytest.mark.parametrize("phase", ["waiting for the request", "reading the card"])
def test_stop_during_an_exchange_is_told_at_once_and_the_exchange_finished(machine, notices, phase):
    """STOPPING=1 with the stopping status comes within moments of the stop, whatever the exchange waits
    for; the exchange is served all the same, and the last notice comes after it, as ever."""
    card, process = listening_gateway(machine, env={"NOTIFY_SOCKET": notices.path})
    card.delay = 1.0
    try:
        notices.wait_for(status("serving .*"))
        with connect(machine) as client:
            process.out.wait_for(b"accepted as fd")
            if phase == "reading the card":
                client.sendall(b"yre\r")
                card.wait_for(b"re\r")
            else:
                # The receive waits for the request.
                time.sleep(0.3)
            stopped_at = time.monotonic()
            process.send_signal(signal.SIGTERM)
            told_at, _ = notices.wait_for(STOPPING, after=stopped_at)
            if phase == "waiting for the request":
                time.sleep(1)
                client.sendall(b"yre\r")
            assert read_until_close(client) == b"123"
        exit_status, out, err = finish(process, 5)
    finally:
        end(process)
    print(f"\nstop while {phase}: told after {(told_at - stopped_at) * 1000:.0f} ms")
    assert told_at - stopped_at < 0.5
    assert (exit_status, err) == (0, b"")
    assert re.search(rb"Reply: 123\nterminating socket \d+\n" + re.escape(STOPPED) + rb"$", out), out
    told = notices.notices()
    assert re.fullmatch(STOPPING, told[-2]), told
    assert re.fullmatch(f"STOPPING=1\nSTATUS=stopped on request at {CLOCK}; " + figures(1, 0, 0, CLOCK),
                        told[-1]), told


@native_only
def test_a_failed_accept_is_told_as_not_serving(machine, notices, tmp_path):
    """An accept that fails with an error of the listener's own (EMFILE) ends the run, and the service
    manager hears why, with the figures, as the last word."""
    wrapper, _ = accept_failing(str(tmp_path), 24, count=1)
    _, process = listening_gateway(machine, env={"NOTIFY_SOCKET": notices.path}, wrapper=wrapper)
    try:
        notices.wait_for(status("serving .*"))
        with connect(machine):
            status_code, out, _ = finish(process, 10)
    finally:
        end(process)
    assert status_code == EXIT_SOCKET_ERROR
    assert out.endswith(b"accept error: error code is 24\nterminating socket -1\n"), out
    last = notices.wait_for(status("not serving: .*"))[1]
    assert re.fullmatch(r"STATUS=not serving: accepting a client failed \(error 24\); " + figures(0, 0, 0), last), last
    assert notices.notices()[-1] == last


@native_only
def test_figures_come_at_most_once_a_second_and_the_last_when_idle(machine, notices):
    _, process = listening_gateway(machine, env={"NOTIFY_SOCKET": notices.path})
    try:
        notices.wait_for(status("serving .*; " + figures(0, 0, 0)))
        started = time.monotonic()
        count = 0
        while time.monotonic() - started < 2.5:
            # A command that asks for no reply, which the card does not answer: no answer fills its line
            # meanwhile.
            assert exchange(machine, b"nquiet\r") == b""
            count += 1
        ended = time.monotonic()
        # The last figures arrive though no client comes after them.
        at, _ = notices.wait_for(status("serving .*; " + figures(0, 0, count)), timeout=3)
        print(f"\n{count} exchanges in {ended - started:.1f} s; the last figures {at - ended:.2f} s after them; "
              f"{len(notices.notices())} notices")
        assert at - ended <= 1.2
        times = [when for when, notice in notices.received]
        assert all(later - earlier >= 0.95 for earlier, later in zip(times, times[1:]))
    finally:
        process.send_signal(signal.SIGTERM)
        assert finish(process, 5)[0] == 0


@native_only
def test_a_card_gone_is_told_with_its_time_and_its_return_too(machine, notices):
    card, process = listening_gateway(machine, env={"NOTIFY_SOCKET": notices.path})
    device = machine.launcher.device_link("COM5")
    try:
        process.out.wait_for(b" accepting a socket \n")
        assert exchange(machine, b"yre\r") == b"123"
        card.unplug()
        assert exchange(machine, b"yre\r") == b"No Response"
        notices.wait_for(status(f"without its card since {CLOCK}: COM5 \\({re.escape(device)}\\) went away, opened "
                                f"again at each exchange; TCP port {machine.port} of the Oxvellink service answers "
                                "No Response meanwhile; " + figures(1, 1, 0, CLOCK)))
        process.out.wait_for(f"COM5 ({device}) went away: every reply is No Response until it is back\n".encode())
        assert exchange(machine, b"yre\r") == b"No Response"
        back = machine.attach_card()
        back.answers[b"re\r"] = b"314\r"
        assert exchange(machine, b"yre\r") == b"314"
        notices.wait_for(status("serving COM5 .*; " + figures(2, 2, 0, CLOCK)))
        process.out.wait_for(f"COM5 ({device}) is back: serving its card\n".encode())
        out = process.out.text()
        assert out.count(b") went away: ") == 1 and out.count(b") is back: ") == 1
    finally:
        process.send_signal(signal.SIGTERM)
        assert finish(process, 5)[0] == 0


@native_only
def test_stop_during_a_silent_clients_wait_keeps_its_time_limit(machine):
    """The signal interrupts the receive that waits for the request; the receive goes on for what is left
    of the 10 s, not for 10 s again."""
    _, process = listening_gateway(machine)
    process.out.wait_for(b" accepting a socket \n")
    with connect(machine, timeout=20) as silent:
        accepted = time.monotonic()
        process.out.wait_for(b"accepted as fd")
        time.sleep(6 - (time.monotonic() - accepted))
        process.send_signal(signal.SIGTERM)
        assert read_until_close(silent) == b""
        dropped = time.monotonic() - accepted
    print(f"\nsilent client, SIGTERM after 6 s: dropped after {dropped:.2f} s")
    assert 9.5 <= dropped <= 10.5
    status, out, err = finish(process, 5)
    assert (status, err) == (0, b"")
    assert re.search(rb"accepted as fd = \d+\nno complete request within 10 seconds: dropping the client\n"
                     rb"terminating socket \d+\n" + re.escape(STOPPED) + rb"$", out), out


# What keeps a service's port from opening, as (what is done before the start, what then lets it open,
# the open's failure); each is given the folder of the device links and the card.
def absent(folder, card, stack):
    return lambda: None


def replaced(make):
    def arrange(folder, card, stack):
        path = os.path.join(folder, CARD_NAME)
        make(path)
        return lambda: remove(path)
    return arrange


def remove(path):
    os.rmdir(path) if stat.S_ISDIR(os.lstat(path).st_mode) else os.unlink(path)


def regular_file(path):
    with open(path, "w"):
        pass
    os.chmod(path, 0o666)


def fifo(path):
    os.mkfifo(path, 0o666)
    os.chmod(path, 0o666)


def terminal_of_no_session(folder, card, stack):
    os.symlink("/dev/tty", os.path.join(folder, CARD_NAME))
    return lambda: os.unlink(os.path.join(folder, CARD_NAME))


def held_by_another_program(lock):
    def arrange(folder, card, stack):
        os.symlink(card.slave_path, os.path.join(folder, CARD_NAME))
        holder = os.open(card.slave_path, os.O_RDWR | os.O_NOCTTY)
        stack.callback(os.close, holder)
        lock(holder, True)
        return lambda: lock(holder, False)
    return arrange


def flocked(holder, held):
    fcntl.flock(holder, fcntl.LOCK_EX | fcntl.LOCK_NB if held else fcntl.LOCK_UN)


def exclusive(holder, held):
    fcntl.ioctl(holder, termios.TIOCEXCL if held else termios.TIOCNXCL)


UNOPENABLE = [
    pytest.param(absent, "COM open failed: Port=COM5 Error=2 - No such file or directory", id="absent"),
    pytest.param(replaced(os.mkdir), "COM open failed: Port=COM5 Error=21 - Is a directory", id="directory"),
    pytest.param(replaced(regular_file), "PurgeComm failed: Port=COM5 Error=25", id="regular file"),
    pytest.param(replaced(fifo), "PurgeComm failed: Port=COM5 Error=25", id="FIFO"),
    pytest.param(terminal_of_no_session, "COM open failed: Port=COM5 Error=6 - No such device or address",
                 id="/dev/tty"),
    pytest.param(held_by_another_program(flocked),
                 "COM open failed: Port=COM5 Error=11 - Resource temporarily unavailable", id="flocked"),
    pytest.param(held_by_another_program(exclusive),
                 "COM open failed: Port=COM5 Error=16 - Device or resource busy", id="TIOCEXCL"),
]


@contextlib.contextmanager
def unprivileged_service():
    """What an unprivileged gateway needs to run as a service: a device folder and a notify socket it
    reaches, and the wrapper that starts it as nobody, in a session of its own (no terminal of its
    own), as systemd starts it."""
    with tempfile.TemporaryDirectory() as folder:
        os.chmod(folder, 0o755)
        devices = os.path.join(folder, "dev")
        os.mkdir(devices, 0o755)
        notices = Notices(folder)
        as_user = ["setsid"]
        if os.geteuid() == 0:
            as_user += ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]
        try:
            yield devices, notices, as_user, {"TEVGATE_DEVICE_DIR": devices, "NOTIFY_SOCKET": notices.path}
        finally:
            notices.close()


@native_only
@pytest.mark.parametrize("arrange, failure", UNOPENABLE)
def test_service_whose_port_cannot_be_opened_serves_and_greets_the_card_once_it_opens(machine, arrange, failure):
    card = Card()
    card.answers[b"*IDN?\r"] = b"OXVEL,TEST CARD,0,1.0\r"
    card.answers[b"re\r"] = b"123\r"
    if os.geteuid() == 0:
        os.chown(card.slave_path, 65534, -1)
    with unprivileged_service() as (folder, notices, as_user, env), contextlib.ExitStack() as stack:
        stack.callback(card.close)
        release = arrange(folder, card, stack)
        process = machine.start("Tevgate", ["5"], wrapper=as_user, env=env)
        try:
            device = os.path.join(folder, CARD_NAME)
            process.out.wait_for(b"server is now listening\n accepting a socket \n")
            _, first = notices.wait_for(r".*")
            assert re.fullmatch(
                f"READY=1\nSTATUS=waiting for COM5 \\({re.escape(device)}\\), which cannot be opened since {CLOCK}: "
                f"{re.escape(failure)}; TCP port {machine.port} of the Oxvellink service answers No Response "
                "meanwhile; " + figures(0, 0, 0), first), first
            # Served as after an unplug, with nothing written to the card.
            assert exchange(machine, b"yre\r") == b"No Response"
            assert exchange(machine, b"nre\r") == b""
            # The open is tried again quietly meanwhile.
            time.sleep(1.5)
            assert card.take() == b""
            not_sent = b"COM5 cannot be opened: the command is not sent to the card\n"
            assert process.err.text() == failure.encode() + b"\n" + not_sent * 2
            assert process.out.text().startswith(
                f"COM5 ({device}) cannot be opened: clients are served without the card, every reply No "
                "Response, while it is tried again\nserver is now listening\n accepting a socket \n".encode())
            assert process.out.text().count(b" accepting a socket \n") == 3
            # Between two tries the gateway holds nothing of the device, a device that failed its
            # configuration included.
            fds = f"/proc/{process.pid}/fd"
            held = [os.readlink(os.path.join(fds, fd)) for fd in os.listdir(fds)]
            assert not any(link.startswith(folder) for link in held), held

            openable = time.monotonic()
            release()
            if not os.path.lexists(device):
                os.symlink(card.slave_path, device)
            card.wait_for(b"*IDN?\r*IDN?\r", timeout=2.5)
            assert exchange(machine, b"yre\r") == b"123"
            served = time.monotonic() - openable
            print(f"\n{failure}: served {served:.2f} s after the port could be opened")
            assert served <= 2.0
            assert card.take() == b"*IDN?\r*IDN?\rre\r"
            process.out.wait_for(f"COM5 ({device}) is open and its card greeted: serving it\n".encode())
            notices.wait_for(status(f"serving COM5 \\({re.escape(device)}\\) on TCP port {machine.port} of the "
                                    f"Oxvellink service since {CLOCK}; " + figures("[01]", 1, 1, ".*")))
            notices.wait_for(status("serving .*; " + figures(1, 1, 1, CLOCK)))
        finally:
            process.send_signal(signal.SIGTERM)
            status_code, out, err = finish(process, 5)
    assert status_code == 0
    # One line for the failure, one for each exchange without the card; no line for the tries.
    assert err == failure.encode() + b"\n" + not_sent * 2
    assert sum("READY=1" in notice for notice in notices.notices()) == 1


@native_only
def test_service_says_once_when_the_reason_changes(machine):
    """Each change is seen at the next try: after a long idle too, the tries come every 200 ms at the
    latest."""
    with unprivileged_service() as (folder, notices, as_user, env):
        device = os.path.join(folder, CARD_NAME)
        process = machine.start("Tevgate", ["5"], wrapper=as_user, env=env)
        try:
            notices.wait_for(status("waiting for COM5 .*Error=2 - No such file or directory;.*"))
            seen = []
            for wait, change, reason in ((2.5, lambda: os.mkdir(device), "Error=21 - Is a directory"),
                                         (1.0, lambda: os.rmdir(device), "Error=2 - No such file or directory")):
                time.sleep(wait)
                changed = time.monotonic()
                change()
                at, _ = notices.wait_for(status(f"waiting for COM5 .*{reason};.*"), after=changed)
                seen.append(at - changed)
            print(f"\nchanges of the reason seen after {', '.join(f'{delay:.2f}' for delay in seen)} s")
            assert max(seen) <= 0.4
            time.sleep(1)
        finally:
            process.send_signal(signal.SIGTERM)
            status_code, out, err = finish(process, 5)
    assert status_code == 0
    assert err == b"COM open failed: Port=COM5 Error=2 - No such file or directory\n"
    assert out == (f"COM5 ({device}) cannot be opened: clients are served without the card, every reply No "
                   "Response, while it is tried again\nserver is now listening\n accepting a socket \n"
                   f"COM5 ({device}) still cannot be opened: COM open failed: Port=COM5 Error=21 - Is a "
                   "directory\n"
                   f"COM5 ({device}) still cannot be opened: COM open failed: Port=COM5 Error=2 - No such "
                   "file or directory\n").encode() + STOPPED


@native_only
def test_notice_dropped_again_after_one_went_is_reported_again(machine, tmp_path):
    """The warning comes once while notices are dropped, and again for a drop after one got through."""
    path = str(tmp_path / "notify")
    with socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM) as notify:
        notify.bind(path)
        fill(path)
        card, process = listening_gateway(machine, env={"NOTIFY_SOCKET": path})
        try:
            process.out.wait_for(b" accepting a socket \n", timeout=5)
            notify.setblocking(False)
            with contextlib.suppress(BlockingIOError):
                while True:
                    notify.recv(4096)
            # A change of state: the card's notice goes through.
            card.unplug()
            assert exchange(machine, b"yre\r") == b"No Response"
            notify.settimeout(10)
            while b"without its card" not in notify.recv(4096):
                pass
            fill(path)
            process.send_signal(signal.SIGTERM)
            status, out, _ = finish(process, 5)
        finally:
            end(process)
    assert status == 0
    assert out.count(b"notice to the service manager dropped: error code is 11\n") == 2, out


@wine_only
def test_second_ctrl_c_ends_at_once(machine):
    card, process = listening_gateway(machine)
    card.delay = 5
    process.out.wait_for(b" accepting a socket \n")
    try:
        with connect(machine) as client:
            client.sendall(b"yre\r")
            card.wait_for(b"re\r")
            process.send_signal(signal.SIGINT)
            time.sleep(0.2)
            process.send_signal(signal.SIGINT)
            process.wait(2)
            assert read_until_close(client) == b""
        assert b"Reply: " not in process.out.text()
    finally:
        end(process)


@wine_only
@pytest.mark.parametrize("value, error", [
    # Handle numbers, which in the gateway are objects of its own, one of its events among them.
    ("8", 2), ("12", 2), ("16", 2), ("24", 2),
    ("garbage", 2), ("18446744073709551621", 2), ("-1", 2),
    # The longest name whose companion, with ".watched", the system takes; one longer.
    ("x" * 251, 2), ("x" * 252, 123),
])
def test_stop_event_that_the_host_did_not_make_is_ignored(machine, value, error):
    """Only the event the service host made by that name stops the gateway: any other value is ignored,
    with one line, and the gateway serves until it is stopped."""
    _, process = listening_gateway(machine, env={"TEVGATE_STOP_EVENT": value})
    try:
        process.out.wait_for(b" accepting a socket \n")
        assert exchange(machine, b"yre\r") == b"123"
        time.sleep(0.3)
        assert process.poll() is None
        assert process.out.text().startswith(b"server is now listening\n" + IGNORED.format(error).encode() +
                                             b" accepting a socket \n")
        assert process.out.text().count(b"TEVGATE_STOP_EVENT") == 1
        process.send_signal(signal.SIGINT)
        status, out, _ = finish(process, 5)
        assert (status, out.endswith(STOPPED)) == (0, True), out
    finally:
        end(process)
