"""What starts and stops the gateway: a stop that lets the exchange in flight finish, a listener handed
over by the service manager, and the notice that it serves."""

import contextlib
import os
import re
import signal
import socket
import time
import uuid

import pytest

from conftest import Gateway, connect, exchange, finish, hand_over, read_until_close, reserve_port, skip_under

STOPPED = b"stop requested: no exchange in flight, the gateway ends\n"
native_only = skip_under("wine", reason="signals, socket hand-over and the notify socket are Linux's; "
                                       "the Windows stop is the service host's (test_service.py)")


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
        if process.poll() is None:
            process.kill()
            process.wait()


@native_only
@pytest.mark.parametrize("kind", ["a TCP socket that does not listen", "a UDP socket", "an IPv6 listener",
                                  "a local stream listener", "two IPv4 listeners"])
def test_handed_descriptors_other_than_one_ipv4_listener_are_not_served(machine, kind):
    _, process = listening_gateway(machine, wrapper=hand_over(kind))
    try:
        status, out, err = finish(process, 10)
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()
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
        if process.poll() is None:
            process.kill()
            process.wait()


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
            assert notice == (f"READY=1\nSTATUS=serving COM5 ({device}) on TCP port {machine.port} of the "
                              "Oxvellink service")
        finally:
            process.send_signal(signal.SIGTERM)
            assert finish(process, 5)[0] == 0


def full_queue(tmp_path, stack):
    """A datagram socket whose queue the test fills and never reads."""
    path = str(tmp_path / "full")
    notify = stack.enter_context(socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM))
    notify.bind(path)
    with socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM) as filler:
        filler.setblocking(False)
        try:
            while True:
                filler.sendto(b"x" * 512, path)
        except BlockingIOError:
            pass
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
            if process.poll() is None:
                process.kill()
                process.wait()
    assert status == 0
    dropped = b"notice to the service manager dropped: error code is %d\n" % error
    assert out.startswith(b"server is now listening\n" + dropped + b" accepting a socket \n"), out
    assert out.count(b"notice to the service manager") == 1
