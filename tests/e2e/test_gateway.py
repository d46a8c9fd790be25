"""Tevgate on its real binary: command line, start-up failures, exchanges and the connection loop."""

import contextlib
import fcntl
import os
import re
import resource
import shutil
import signal
import socket
import struct
import tempfile
import termios
import time

import pytest

from conftest import (CARD_NAME, EXIT_SOCKET_ERROR, VERSION, Card, Gateway, connect, exchange, read_until_close,
                      skip_under, writes_into)

USAGE = (
    f"Tevgate V{VERSION} by the Tevgate developers\n"
    "===================================\n"
    "This server program provides access to an Oxvel card over a TCP/IP network.\n\n"
    "Usage: Tevgate <comPort>\n"
    "Where: <comPort> is the serial port to which the Oxvel card is attached.\n"
    "Note: the Oxvellink service must be registered in the SERVICES file\n"
    "      on both the client and server computers.\n\n"
    "Example: Tevgate 2\n"
    "       will access the Oxvel card using the serial port named COM2\n"
    "       and listen for client connections over the Oxvellink.\n"
)
LISTENING = "server is now listening\n"
ACCEPTING = " accepting a socket \n"
GREETING = b"*IDN?\r*IDN?\r"


def passes(output):
    """The gateway's stdout with the socket numbers of each pass checked and replaced by L and C."""
    def accepted(match):
        passes.connection = match.group(2)
        return "socket L accepted as fd = C\n"

    def terminating(match):
        assert match.group(1) in (passes.connection, "-1"), output
        return "terminating socket C\n" if match.group(1) != "-1" else match.group(0)

    text = output.decode()
    text = re.sub(r"socket (\d+) accepted as fd = (\d+)\n", accepted, text)
    return re.sub(r"terminating socket (-?\d+)\n", terminating, text)


def one_pass(*body):
    return "socket L accepted as fd = C\n" + "".join(body) + "terminating socket C\n" + ACCEPTING



def open_error(err):
    """The port and error number of the serial link's open failure; the message's wording is the link's
    unit tests' to check."""
    found = re.search(rb"Port=(\S+) Error=(-?\d+)", err)
    assert found, err
    return found.group(1).decode(), int(found.group(2))


# What each start-up failure needs before the gateway starts; the card it returns is checked afterwards.
def attached_card(machine, stack):
    return machine.attach_card()


def no_terminal(machine, stack):
    machine.launcher.link_device("COM5", "/dev/null")


def port_held_by_another_program(machine, stack):
    held = machine.attach_card()
    holder = os.open(held.slave_path, os.O_RDWR | os.O_NOCTTY)
    stack.callback(os.close, holder)
    fcntl.flock(holder, fcntl.LOCK_EX | fcntl.LOCK_NB)
    return held


def card_named_by_the_first_124_characters(machine, stack):
    # An overlong argument opens nothing, not even the port its first 124 characters name.
    named = Card()
    stack.callback(named.close)
    machine.launcher.link_device("COM" + "9" * 124, named.slave_path)
    return named


def no_service(machine, stack):
    machine.set_service(None)
    return machine.attach_card()


def port_in_use(machine, stack):
    squatter = stack.enter_context(socket.socket())
    squatter.bind(("0.0.0.0", machine.port))
    squatter.listen()
    return machine.attach_card()


STARTUP_FAILURES = [
    # args, what comes first, (exit status, stdout, stderr or the open failure's port and error), what the
    # card receives
    *[pytest.param(args, attached_card, lambda m: (EXIT_SOCKET_ERROR, USAGE.encode(), b""), b"",
                   marks=pytest.mark.memcheck, id="usage " + " ".join(args))
      for args in ([], ["-h"], ["-H"], ["-?"], ["/h"], ["/H"], ["/?"], ["help"], ["HELP"], ["help", "5"])],
    # A word near a help token is a port name.
    *[pytest.param([port], None,
                   lambda m, port=port: (EXIT_SOCKET_ERROR, b"", (f"COM{port}", m.errors["no_such_file"])), None,
                   marks=pytest.mark.memcheck, id="missing device COM" + port)
      for port in ("Help", "-help", "h", "7")],
    pytest.param(["5"], no_terminal, lambda m: (
        EXIT_SOCKET_ERROR, b"", b"PurgeComm failed: Port=COM5 Error=%d\n" % m.errors["not_a_terminal"]), None,
        id="device that is no terminal fails the purge"),
    pytest.param(["5"], port_held_by_another_program, lambda m: (
        EXIT_SOCKET_ERROR, b"", ("COM5", m.errors["port_held"])), b"", id="port held by another program",
        marks=skip_under("wine", reason="a port opened without sharing is not exclusive under Wine")),
    pytest.param(["9" * 125], card_named_by_the_first_124_characters, lambda m: (
        EXIT_SOCKET_ERROR, b"", b"COM open failed: the port argument has 125 characters, more than 124\n"), b"",
        id="overlong port argument"),
    pytest.param(["5", "ignored"], no_service, lambda m: (
        EXIT_SOCKET_ERROR,
        f"{m.launcher.argv0('Tevgate')}: unknown service Oxvellink: error code is {m.errors['no_service']} - "
        "check SERVICES file\n".encode(), b""), GREETING, marks=pytest.mark.memcheck, id="missing service"),
    pytest.param(["5"], port_in_use, lambda m: (
        0, b"bind error: rc is -1 error code is %d\n" % m.errors["address_in_use"], b""), GREETING,
        id="port in use"),
]


@pytest.mark.parametrize("args, arrange, expected, card_receives", STARTUP_FAILURES)
def test_start_up_failure(machine, args, arrange, expected, card_receives):
    with contextlib.ExitStack() as stack:
        card_used = arrange(machine, stack) if arrange else None
        status, out, err = machine.run("Tevgate", args)
        if card_receives:
            card_used.wait_for(card_receives)
        if card_receives is not None:
            assert card_used.take() == card_receives
    want_status, want_out, want_err = expected(machine)
    if isinstance(want_err, tuple):
        err = open_error(err)
    assert (status, out, err) == (want_status, want_out, want_err)


@pytest.mark.parametrize("args, wrapper, message", [
    pytest.param(["9" * 200], (), b"COM open failed: the port argument has 200 characters, more than 124\n",
                 id="overlong port argument"),
    # Without a device folder only COM1, COM2 and so on name a device.
    pytest.param(["x"], ("env", "-u", "TEVGATE_DEVICE_DIR"),
                 b"COM open failed: Port=COMx Error=2 - No such file or directory\n", id="name of no device",
                 marks=skip_under("wine", reason="every name is a device's under Wine")),
])
def test_open_failure_that_no_try_can_cure_ends_a_service_too(machine, args, wrapper, message):
    """Run by a service manager, a port that no later try could open ends the gateway as a start by hand
    does: no notice, no listener."""
    status, out, err = machine.run("Tevgate", args, wrapper=wrapper, env=machine.launcher.service_environment())
    assert (status, out, err) == (EXIT_SOCKET_ERROR, b"", message)


@skip_under("wine", reason="Wine names COM ports by its own device folder")
@pytest.mark.skipif(not os.path.exists("/dev/ttyS0"), reason="needs a /dev/ttyS0 to stand in for")
def test_com_port_without_a_device_folder_is_the_pc_serial_port(machine):
    """COM1 is /dev/ttyS0: in the gateway's own mount namespace, the card stands in for it."""
    card = machine.attach_card()
    card.answers[b"re\r"] = b"1\r"
    gateway = machine.start("Tevgate", ["1"], limits=f"mount --bind {card.slave_path} /dev/ttyS0 && "
                                                     "unset TEVGATE_DEVICE_DIR &&")
    try:
        gateway.out.wait_for(LISTENING.encode())
        assert exchange(machine, b"yre\r") == b"1"
        assert card.take() == GREETING + b"re\r"
    finally:
        gateway.kill()
        gateway.wait(10)


def test_greets_card_twice_and_no_client_gets_the_answer(machine):
    card = machine.attach_card()
    card.answers[b"*IDN?\r"] = b"OXVEL,SIMULATED CARD,0,1.0\r"
    card.answers[b"re\r"] = b"101\r"
    gateway = Gateway(machine)
    try:
        card.wait_for(GREETING)
        greeted = time.monotonic()
        gateway.wait_listening()
        # Both answers have come at once: the gateway listens without waiting for the card to fall
        # silent, which would take 1.33 s.
        assert time.monotonic() - greeted < 1.0
        assert card.take() == GREETING
        # The greeting reads took six bytes of each answer; the rest never reaches a client.
        assert gateway.exchange(b"yre\r") == b"101"
    finally:
        gateway.stop()


@pytest.mark.memcheck
@pytest.mark.parametrize("delay", [0.12, 0.2, 0.4])
def test_card_slower_than_the_greeting_reads_answers_each_client_its_own(machine, delay):
    """The first client comes at once, as clients waiting through a restart do."""
    card = machine.attach_card()
    card.delay = delay
    card.answers[b"*IDN?\r"] = b"OXVEL,SLOW CARD,0,1.0\r"
    for number in range(1, 5):
        card.answers[b"q%d\r" % number] = b"answer %d\r" % number
    gateway = Gateway(machine)
    gateway.out.wait_for(LISTENING.encode())
    try:
        assert [gateway.exchange(b"yq%d\r" % number) for number in range(1, 5)] == [
            b"answer %d" % number for number in range(1, 5)]
    finally:
        gateway.stop()


def test_gateway_started_again_at_once_binds_its_port(machine):
    machine.attach_card().answers[b"re\r"] = b"7\r"
    first = Gateway(machine).wait_listening()
    # Served connections, closed by the gateway first, hold the port in TIME_WAIT.
    assert [first.exchange(b"yre\r") for _ in range(3)] == [b"7"] * 3
    first.stop()
    second = Gateway(machine).wait_listening()
    try:
        assert second.exchange(b"yre\r") == b"7"
    finally:
        second.stop()


@skip_under("wine", "memcheck", reason="runs the native gateway as another user")
def test_port_is_free_once_an_unprivileged_gateway_ends(machine):
    """The card's side stays open, as a simulated card or another program would keep it."""
    card = machine.attach_card()
    card.answers[b"re\r"] = b"5\r"
    as_user = []
    if os.geteuid() == 0:
        as_user = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]
        os.chown(card.slave_path, 65534, -1)
    # A folder every user reaches, which the test's own temporary folder is not.
    with tempfile.TemporaryDirectory() as device_dir:
        os.chmod(device_dir, 0o755)
        os.symlink(card.slave_path, os.path.join(device_dir, CARD_NAME))
        serve_end_and_serve_again(machine, as_user, {"TEVGATE_DEVICE_DIR": device_dir})


def serve_end_and_serve_again(machine, as_user, env):
    for ending in (signal.SIGTERM, signal.SIGKILL):
        gateway = machine.start("Tevgate", ["5"], wrapper=as_user, env=env)
        try:
            gateway.out.wait_for(LISTENING.encode())
            # While it runs the port is held: a second gateway is refused.
            status, out, err = machine.run("Tevgate", ["5"], wrapper=as_user, env=env)
            assert (status, out, open_error(err)) == (EXIT_SOCKET_ERROR, b"", ("COM5", machine.errors["port_held"]))
            assert exchange(machine, b"yre\r") == b"5"
        finally:
            gateway.send_signal(ending)
            gateway.wait(10)
    gateway = machine.start("Tevgate", ["5"], wrapper=as_user, env=env)
    try:
        gateway.out.wait_for(LISTENING.encode())
        assert exchange(machine, b"yre\r") == b"5"
    finally:
        gateway.kill()
        gateway.wait(10)
    assert gateway.err.text() == b""


def test_answer_with_flow_control_bytes_passes_and_the_line_goes_on(machine):
    card = machine.attach_card()
    # A fresh terminal takes 0x11 and 0x13 as flow control, a Windows port does not; with input flow
    # control as well, the line settings the gateway reads (under Wine, the DCB) have both on.
    attributes = termios.tcgetattr(card.slave)
    assert attributes[0] & termios.IXON
    attributes[0] |= termios.IXOFF
    termios.tcsetattr(card.slave, termios.TCSANOW, attributes)
    card.answers[b"re\r"] = b"a\x11b\x13c\r"
    card.answers[b"next\r"] = b"8\r"
    gateway = Gateway(machine).wait_listening()
    try:
        assert termios.tcgetattr(card.slave)[0] & (termios.IXON | termios.IXOFF) == 0
        assert gateway.exchange(b"yre\r") == b"a\x11b\x13c"
        assert gateway.exchange(b"ynext\r") == b"8"
    finally:
        gateway.stop()
    assert gateway.err.text() == b""


@pytest.mark.memcheck
def test_exchange_with_reply(gateway):
    gateway.card.answers[b"re\r"] = b"123\r"
    assert gateway.exchange(b"yre\r") == b"123"
    gateway.wait_passes(1)
    assert gateway.card.take() == b"re\r"
    assert passes(gateway.out.text()) == LISTENING + ACCEPTING + one_pass(
        " Message received: LL:4 Data: yre\r \n", "Reply: 123\n")
    assert gateway.err.text() == b""


@pytest.mark.memcheck
@pytest.mark.parametrize("request_bytes, command", [
    (b"nre\r", b"re\r"),
    (b"Nre\r", b"re\r"),
    (b"1re\r", b"re\r"),
    (b" re\r", b"re\r"),
    (b"re\r", b"e\r"),
])
def test_exchange_without_reply(gateway, request_bytes, command):
    gateway.card.answers[command] = b"42\r"
    assert gateway.exchange(request_bytes) == b""
    gateway.wait_passes(1)
    gateway.card.wait_for(command)
    assert gateway.card.take() == command
    data = request_bytes.decode()
    assert passes(gateway.out.text()) == LISTENING + ACCEPTING + one_pass(
        f" Message received: LL:{len(request_bytes)} Data: {data} \n")
    # The unread answer waits for the next request that asks for one.
    assert gateway.exchange(b"Y\r") == b"42"


@pytest.mark.skipif(shutil.which("strace") is None, reason="strace counts the gateway's writes")
def test_each_message_leaves_in_one_write(machine, tmp_path):
    # console::Print: one system call per message, not one per character; on a Windows console each is a
    # console call.
    log = str(tmp_path / "writes.log")
    # -D keeps the gateway the process that the test started and stops.
    trace = ("strace", "-D", "-f", "-qq", "-y", "-xx", "-s", "4096", "-e", "trace=write", "-o", log)
    line_end = b"\r\n" if machine.launcher.name == "wine" else b"\n"
    gateway = Gateway(machine, wrapper=trace).wait_listening()
    try:
        gateway.card.answers[b"re\r"] = b"123\r"
        assert gateway.exchange(b"yre\r") == b"123"
        assert gateway.exchange(b"nre\r") == b""
        gateway.wait_passes(2)
        gateway.card.unplug()
        assert gateway.exchange(b"yre\r") == b"No Response"
        gateway.wait_passes(3)
        gateway.err.wait_for(b"Read of serial port failed")
        for stream, pipe in ((gateway.out, gateway.process.stdout), (gateway.err, gateway.process.stderr)):
            # Each message of these passes is one line, ending in the platform's own line end.
            data = bytes(stream.data)
            lines = re.findall(rb"[^\n]*\n", data)
            assert lines and all(line.endswith(line_end) for line in lines)
            assert writes_into(log, pipe, data) == lines
    finally:
        gateway.stop()


@pytest.mark.memcheck
@pytest.mark.parametrize("answer, reply", [
    (b"123\r", b"123"),
    (b"7", b""),
    (b"12\x003\r", b"12"),
    (b"yes\n\r", b"yes\n"),
    (b"\x00abc\r", b""),
])
def test_reply_is_the_answer_less_its_last_byte(gateway, answer, reply):
    gateway.card.answers[b"re\r"] = answer
    assert gateway.exchange(b"yre\r") == reply
    gateway.wait_passes(1)
    assert f"Reply: {reply.decode()}\n".encode() in gateway.out.text()


def test_long_answer_is_cut_and_its_rest_comes_next(gateway):
    answer = bytes(ord("A") + i % 26 for i in range(200))
    gateway.card.answers[b"re\r"] = answer
    assert gateway.exchange(b"yre\r") == answer[:127]
    assert gateway.exchange(b"y\r") == answer[128:199]


def test_silent_card_gives_no_response_after_the_read_time_out(gateway):
    with connect(gateway.machine) as client:
        client.sendall(b"yre\r")
        gateway.card.wait_for(b"re\r")
        sent_at = time.monotonic()
        reply = read_until_close(client)
        waited = time.monotonic() - sent_at
    assert reply == b"No Response"
    assert 1.30 <= waited <= 1.60
    gateway.wait_passes(1)
    assert passes(gateway.out.text()).endswith(
        "error invoking ReadComPort\nReply: No Response\nterminating socket C\n" + ACCEPTING)
    gateway.err.wait_for(b"\n")
    assert re.fullmatch(rb"Read of serial port failed: RC=1, Bytes read=0, Error=-?\d+\n", gateway.err.text())


@pytest.mark.memcheck
def test_request_in_two_pieces_is_kept_whole(gateway):
    gateway.card.answers[b"re\r"] = b"55\r"
    with connect(gateway.machine) as client:
        client.sendall(b"yr")
        gateway.out.wait_for(b"Data: yr \n")
        client.sendall(b"e\r")
        assert read_until_close(client) == b"55"
    gateway.wait_passes(1)
    assert gateway.card.take() == b"re\r"
    assert passes(gateway.out.text()) == LISTENING + ACCEPTING + one_pass(
        " Message received: LL:2 Data: yr \n", " Message received: LL:2 Data: yre\r \n", "Reply: 55\n")


def test_bytes_after_the_last_carriage_return_never_reach_the_card(gateway):
    assert gateway.exchange(b"nre\rxyz") == b""
    gateway.card.wait_for(b"re\r")
    gateway.card.answers[b"re\r"] = b"77\r"
    assert gateway.exchange(b"yre\r") == b"77"
    assert gateway.card.take() == b"re\rre\r"
    gateway.wait_passes(2)
    assert gateway.err.text() == b"3 bytes after the last carriage return are not sent to the card\n"


@pytest.mark.memcheck
def test_client_that_closes_without_sending(gateway):
    with connect(gateway.machine):
        pass
    gateway.wait_passes(1)
    assert passes(gateway.out.text()) == LISTENING + ACCEPTING + one_pass("error invoking WriteComPort\n")
    gateway.err.wait_for(b"\n")
    assert re.fullmatch(rb"Write to serial port failed: RC=1, Bytes Written=0, Error=-?\d+\n",
                        gateway.err.text())
    gateway.card.answers[b"re\r"] = b"123\r"
    assert gateway.exchange(b"yre\r") == b"123"


CLOSED_INSIDE = b"the client closed before its carriage return: its command is not sent to the card\n"
ZERO_INSIDE = b"a zero byte came before the carriage return: the command is not sent to the card\n"


@pytest.mark.memcheck
@pytest.mark.parametrize("request_bytes, shown, reply, message", [
    (b"nhalf", "nhalf", b"", CLOSED_INSIDE),
    (b"yhalf", "yhalf", b"No Response", CLOSED_INSIDE),
    (b"yab\x00cd\r", "yab", b"No Response", ZERO_INSIDE),
    (b"nab\x00cd\r", "nab", b"", ZERO_INSIDE),
])
def test_command_without_its_carriage_return_never_reaches_the_card(gateway, request_bytes, shown, reply, message):
    assert gateway.exchange(request_bytes, half_close=True) == reply
    gateway.wait_passes(1)
    replied = "Reply: No Response\n" if reply else ""
    assert passes(gateway.out.text()) == LISTENING + ACCEPTING + one_pass(
        f" Message received: LL:{len(request_bytes)} Data: {shown} \n", replied)
    gateway.err.wait_for(message)
    assert gateway.err.text() == message
    gateway.card.answers[b"next\r"] = b"42\r"
    assert gateway.exchange(b"ynext\r") == b"42"
    assert gateway.card.take() == b"next\r"


@pytest.mark.memcheck
def test_overlong_command_is_refused_and_the_reply_still_sent(gateway):
    assert gateway.exchange(b"y" + b"c" * 511 + b"\r") == b"No Response"
    gateway.wait_passes(1)
    assert gateway.card.take() == b""
    out = passes(gateway.out.text())
    assert out.endswith("error invoking WriteComPort\nerror invoking ReadComPort\nReply: No Response\n"
                        "terminating socket C\n" + ACCEPTING)
    gateway.err.wait_for(b"Read of serial port failed")
    assert gateway.err.text().startswith(
        b"Write to serial port refused: the command has 512 characters, more than 511\n")


def test_reset_while_receiving_ends_only_that_clients_pass(gateway):
    gateway.card.answers[b"first\r"] = b"1!\r"
    gateway.card.answers[b"second\r"] = b"2!\r"
    client = connect(gateway.machine)
    client.sendall(b"yre")
    gateway.out.wait_for(b"Data: yre \n")
    waiting = [connect(gateway.machine) for _ in range(2)]
    waiting[0].sendall(b"yfirst\r")
    waiting[1].sendall(b"ysecond\r")
    client.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    client.close()
    assert [read_until_close(connection) for connection in waiting] == [b"1!", b"2!"]
    for connection in waiting:
        connection.close()
    gateway.wait_passes(3)
    assert gateway.process.poll() is None
    assert gateway.card.take() == b"first\rsecond\r"
    out = gateway.out.text()
    reset = gateway.machine.errors["reset"]
    if gateway.machine.launcher.name == "wine" and b"error on read" not in out:
        # Wine: a receive after the reset has arrived returns 0, as for a close, and the reply's send
        # then finds the reset.
        gateway.err.wait_for(CLOSED_INSIDE)
        assert b" Message received: LL:3 Data: yre \nReply: No Response\n" in out
    else:
        assert re.search(rb" Message received: LL:3 Data: yre \nerror on read: -1 error code is %d\n"
                         rb"terminating socket \d+\n accepting a socket \n" % reset, out), out


def test_client_that_resets_in_the_backlog_costs_nobody_else(gateway):
    """H holds its request while Q connects and resets in the backlog: Windows fails the accept that
    finds Q (Wine with 10057), and that accept error ends only its own pass."""
    gateway.card.answers[b"H\r"] = b"1!\r"
    gateway.card.answers[b"next\r"] = b"2!\r"
    held = connect(gateway.machine)
    held.sendall(b"yH")
    gateway.out.wait_for(b"Data: yH \n")
    gone = connect(gateway.machine)
    gone.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    gone.close()
    time.sleep(0.2)
    held.sendall(b"\r")
    assert read_until_close(held) == b"1!"
    held.close()
    assert gateway.exchange(b"ynext\r") == b"2!"
    assert gateway.process.poll() is None
    assert gateway.card.take() == b"H\rnext\r"
    out = gateway.out.text().decode()
    # The reset connection's pass: an accept error, or, where accept takes it, an empty or failed receive.
    assert re.search(r"Reply: 1!\nterminating socket \d+\n accepting a socket \n"
                     r"(accept error: error code is \d+\nterminating socket -1\n"
                     r"|socket \d+ accepted as fd = \d+\n.*?terminating socket \d+\n) accepting a socket \n"
                     r"socket \d+ accepted as fd = \d+\n Message received: LL:6 Data: ynext\r \n", out, re.S), out
    print("the reset client's pass:", re.findall(r"accept error: error code is \d+|error on read.*", out))


@pytest.mark.memcheck
def test_failed_reply_send_is_reported_and_serving_goes_on(gateway):
    client = connect(gateway.machine)
    client.sendall(b"yre\r")
    gateway.card.wait_for(b"re\r")
    client.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    client.close()
    gateway.card.send(b"123\r")
    gateway.wait_passes(1)
    codes = "|".join(map(str, gateway.machine.errors["send_to_gone_peer"]))
    assert re.search(rf"Reply: 123\nsend reply error: RC = -1 error code is ({codes})\nterminating socket C\n",
                     passes(gateway.out.text()))
    gateway.card.answers[b"re\r"] = b"9\r"
    assert gateway.exchange(b"Yre\r") == b"9"


@skip_under("wine", reason="Wine itself cannot start under so low a descriptor limit")
def test_accept_failure_stops_the_gateway(machine):
    # Descriptors 0 to 4 are the standard streams, the port and the listener: accept finds no room for
    # a connection and fails before any client comes.
    gateway = Gateway(machine, limits="ulimit -n 5 &&")
    status, out, _ = gateway.finish()
    assert status == EXIT_SOCKET_ERROR
    code = machine.errors["too_many_files"]
    assert out.decode() == LISTENING + ACCEPTING + f"accept error: error code is {code}\nterminating socket -1\n"


def test_accept_waits_past_the_request_time_limit(gateway):
    """The request's time limit, set on the listening socket, bounds receives, not the wait for a client."""
    time.sleep(11)
    assert gateway.process.poll() is None, gateway.out.text()
    gateway.card.answers[b"re\r"] = b"123\r"
    assert gateway.exchange(b"yre\r") == b"123"
    gateway.wait_passes(1)
    assert passes(gateway.out.text()) == LISTENING + ACCEPTING + one_pass(
        " Message received: LL:4 Data: yre\r \n", "Reply: 123\n")


def test_unfinished_request_is_dropped_after_the_time_limit(gateway):
    with connect(gateway.machine, timeout=20) as slow:
        slow.sendall(b"yre")
        started = time.monotonic()
        assert read_until_close(slow) == b""
        waited = time.monotonic() - started
    assert 9.8 <= waited <= 11.0
    gateway.wait_passes(1)
    assert passes(gateway.out.text()) == LISTENING + ACCEPTING + one_pass(
        " Message received: LL:3 Data: yre \n",
        "no complete request within 10 seconds: dropping the client\n")
    assert gateway.card.take() == b""
    gateway.card.answers[b"re\r"] = b"123\r"
    assert gateway.exchange(b"yre\r") == b"123"


@skip_under("wine", reason="libfaketime does not reach a Wine program's clock")
@pytest.mark.skipif(shutil.which("faketime") is None, reason="needs faketime")
def test_time_limit_spent_while_a_piece_arrives_drops_the_client(machine):
    """The gateway's clock runs ten times as fast as its receive's time-out: the second piece comes 15 s
    after the accept by its clock, so the limit is spent before the next receive begins."""
    # The clock library preloaded by env, which runs the gateway in its own place, as the faketime
    # command, which would stay its parent, does not: stopping the test's process stops the gateway. It
    # comes ahead of a sanitizer's runtime.
    clock = ("env", "LD_PRELOAD=/usr/$LIB/faketime/libfaketime.so.1", "FAKETIME=+0 x10")
    gateway = Gateway(machine, wrapper=clock, env={"ASAN_OPTIONS": "verify_asan_link_order=0"}).wait_listening()
    try:
        with connect(machine, timeout=30) as slow:
            slow.sendall(b"yre")
            gateway.out.wait_for(b"Data: yre \n")
            time.sleep(1.5)
            slow.sendall(b"x")
            assert read_until_close(slow) == b""
        gateway.wait_passes(1)
        assert passes(gateway.out.text()).endswith(one_pass(
            " Message received: LL:3 Data: yre \n", " Message received: LL:1 Data: yrex \n",
            "no complete request within 10 seconds: dropping the client\n"))
    finally:
        gateway.stop()


def test_second_client_waits_in_the_backlog(gateway):
    gateway.card.answers[b"first\r"] = b"1!\r"
    gateway.card.answers[b"second\r"] = b"2!\r"
    first = connect(gateway.machine)
    gateway.out.wait_for(b"accepted")
    second = connect(gateway.machine)
    second.sendall(b"ysecond\r")
    time.sleep(0.2)
    assert gateway.card.take() == b""
    first.sendall(b"yfirst\r")
    assert read_until_close(first) == b"1!"
    assert read_until_close(second) == b"2!"
    first.close()
    second.close()
    assert gateway.card.take() == b"first\rsecond\r"
