"""Faults, bad input and load against the real gateway: it goes on serving wherever it is meant to, and
no accepted command is lost."""

import os
import re
import socket
import threading
import time

import pytest

from conftest import (EXIT_SOCKET_ERROR, Gateway, accept_failing, connect, exchange, finish, read_until_close,
                      skip_under)


# How much the resident memory may grow over 900 exchanges: the programs allocate nothing, so only the
# pages that the C library or Wine's runtime touch late; a leak of 300 bytes an exchange passes it.
MEMORY_SLACK_KIB = 256


def resident_kib(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise AssertionError("no VmRSS")


def test_card_that_disappears_and_comes_back(gateway):
    gateway.card.unplug()
    for _ in range(3):
        assert gateway.exchange(b"yre\r") == b"No Response"
    assert gateway.exchange(b"nre\r") == b""
    gateway.wait_passes(4)
    # Under Wine the read waits out its time-out and finds nothing, as for a silent card.
    failure = rb"(Write|Read) (?:to|of) serial port failed: RC=\d, Bytes \w+=0, Error=\d+\n"
    deadline = time.monotonic() + 5
    while len(re.findall(failure, gateway.err.text())) < 7 and time.monotonic() < deadline:
        time.sleep(0.01)
    assert re.findall(failure, gateway.err.text()) == [b"Write", b"Read"] * 3 + [b"Write"]
    assert gateway.process.poll() is None

    # Plugged in again under the same name, the card is served from the next exchange on.
    card = gateway.machine.attach_card()
    card.answers[b"re\r"] = b"314\r"
    assert gateway.exchange(b"yre\r") == b"314"
    assert card.take() == b"re\r"
    print("\ncard unplugged: 4 exchanges served, 3 answered No Response; plugged in again: served")


def test_service_without_its_port_answers_and_serves_the_card_within_two_seconds_of_its_arrival(machine):
    """Run by a service manager, a gateway whose port is absent serves without it and tries the port
    again also while no client comes: on Windows the wait for a client then ends by a select."""
    gateway = Gateway(machine, play_card=False, env=machine.launcher.service_environment())
    try:
        gateway.out.wait_for(b" accepting a socket \n")
        assert exchange(machine, b"yre\r") == b"No Response"
        assert exchange(machine, b"nre\r") == b""
        # Long enough for the tries' back-off to reach its ceiling.
        time.sleep(3)
        card = machine.attach_card()
        card.answers[b"re\r"] = b"123\r"
        plugged = time.monotonic()
        card.wait_for(b"*IDN?\r*IDN?\r", timeout=2.5)
        assert exchange(machine, b"yre\r") == b"123"
        served = time.monotonic() - plugged
        print(f"\nport absent at the start: the card served {served:.2f} s after it came")
        assert served <= 2.0
        gateway.out.wait_for(b"is open and its card greeted: serving it\n")
        assert card.take() == b"*IDN?\r*IDN?\rre\r"
        # Three passes, however many times the wait for a client ended for a try.
        gateway.wait_passes(3)
        out = gateway.out.text()
        assert out.count(b"cannot be opened: clients are served without the card") == 1
        assert out.count(b" accepting a socket \n") == 4
        not_sent = b"COM5 cannot be opened: the command is not sent to the card\n"
        assert re.fullmatch(rb"COM open failed: Port=COM5 Error=\d+ - [^\n]+\n+" + not_sent * 2, gateway.err.text())
    finally:
        gateway.stop()


def test_card_replaced_between_exchanges_costs_no_exchange(gateway):
    """An adapter unplugged and plugged in again while no exchange was made: the next exchange finds the
    old device gone, opens the name again at once and is served by the new card."""
    for request, reply in ((b"yre\r", b"314"), (b"nre\r", b"")):
        card = gateway.machine.attach_card()
        card.answers[b"re\r"] = b"314\r"
        assert gateway.exchange(request) == reply
        card.wait_for(b"re\r")
        assert card.take() == b"re\r"
    gateway.wait_passes(2)
    assert gateway.err.text() == b""
    assert b"error invoking" not in gateway.out.text()


def test_card_gone_and_back_while_no_client_comes_is_told_and_served(gateway):
    """No client at all: the gateway tells within a second that its card went, and within two seconds of
    its return that it is back, opened again as an exchange opens it, without a greeting."""
    gateway.card.unplug()
    unplugged = time.monotonic()
    gateway.out.wait_for(b") went away: every reply is No Response until it is back\n", timeout=1.0)
    noticed = time.monotonic() - unplugged
    # Long enough for the tries' back-off to reach its ceiling.
    time.sleep(1)
    card = gateway.machine.attach_card()
    plugged = time.monotonic()
    gateway.out.wait_for(b") is back: serving its card\n", timeout=2.0)
    served = time.monotonic() - plugged
    print(f"\nno client: the card's going told after {noticed * 1000:.0f} ms, its return after {served * 1000:.0f} ms")
    card.answers[b"re\r"] = b"314\r"
    assert gateway.exchange(b"yre\r") == b"314"
    assert card.take() == b"re\r"
    gateway.wait_passes(1)
    out = gateway.out.text()
    assert out.count(b"COM5 (") == 2 and out.count(b") went away: ") == 1 and out.count(b") is back: ") == 1
    assert gateway.err.text() == b""
    assert b"error invoking" not in out


def test_bytes_the_card_sends_between_exchanges_wait_for_the_next_read(machine):
    """The gateway looks at its card while it waits for a client (here also when the wait ends to bring
    the service manager's figures up to date), and reads nothing of it: what the card sends meanwhile is
    what the next exchange's read returns first."""
    gateway = Gateway(machine, env=machine.launcher.service_environment())
    gateway.out.wait_for(b" accepting a socket \n")
    try:
        card = gateway.card
        card.wait_for(b"*IDN?\r*IDN?\r")
        card.answers[b"re\r"] = b"314\r"
        assert gateway.exchange(b"yre\r") == b"314"
        card.send(b"777\r")
        # Looked at meanwhile.
        time.sleep(1.5)
        assert gateway.exchange(b"yquiet\r") == b"777"
        assert card.take().endswith(b"re\rquiet\r")
        assert b"went away" not in gateway.out.text()
    finally:
        gateway.stop()


def test_line_that_stops_taking_bytes(gateway):
    """Commands fill the line of a card that takes no bytes until one goes only in part. That one is
    reported, none of it reaches the card, and the next command reaches the card whole."""
    card = gateway.card
    card.paused = True
    commands = []
    # The pass's own output tells of the failed write; the link's message may come a moment later.
    while b"error invoking WriteComPort\n" not in gateway.out.text():
        assert len(commands) < 1000
        tag = b"<%04d>" % len(commands)
        commands.append(tag + bytes([97 + len(commands) % 26]) * 490 + tag + b"\r")
        assert gateway.exchange(b"n" + commands[-1]) == b""
        gateway.wait_passes(len(commands))
    gateway.err.wait_for(b"Bytes Written=")
    moved = re.fullmatch(rb"Write to serial port failed: RC=1, Bytes Written=(\d+), Error=\d+\n",
                         gateway.err.text())
    assert moved and int(moved.group(1)) < len(commands[-1]), gateway.err.text()
    assert gateway.out.text().count(b"error invoking WriteComPort\n") == 1
    card.paused = False
    assert gateway.exchange(b"nQnext\r") == b""
    card.wait_for(b"Qnext\r")
    time.sleep(0.05)
    received = card.take()
    assert commands[-1][:6] not in received
    # Whole commands in order, up to the one the card was taking in when the line was emptied, which
    # alone may have lost its end; then the next command.
    assert received.endswith(b"Qnext\r")
    stream, whole = received[:-len(b"Qnext\r")], 0
    while stream.startswith(commands[whole]):
        stream, whole = stream[len(commands[whole]):], whole + 1
    assert whole > 0 and commands[whole].startswith(stream)
    print(f"\nstalled line: {len(commands) - 1} commands written, 1 cut and reported, {whole} whole at the card")


def test_card_that_never_stops_talking(gateway):
    stop = threading.Event()

    def chatter():
        letters = bytes(range(ord("a"), ord("z") + 1))
        while not stop.is_set():
            try:
                os.write(gateway.card.master, letters)
            except BlockingIOError:
                pass
            time.sleep(0.001)

    os.set_blocking(gateway.card.master, False)
    talker = threading.Thread(target=chatter, daemon=True)
    talker.start()
    try:
        replies = [gateway.exchange(b"yre\r") for _ in range(20)]
    finally:
        stop.set()
        talker.join()
    assert all(0 < len(reply) <= 127 for reply in replies), [len(reply) for reply in replies]
    assert all(set(reply) <= set(b"abcdefghijklmnopqrstuvwxyz") for reply in replies)
    assert gateway.exchange(b"nre\r") == b""
    print(f"\ntalking card: 20 replies of {min(map(len, replies))} to {max(map(len, replies))} bytes")


BINARY = bytes(b for b in range(1, 256) if b != 13)


@pytest.mark.parametrize("request_bytes, card_gets, reply", [
    (b"y" + BINARY + b"\r", BINARY + b"\r", b"No Response"),
    (b"yab\x00cd\r", b"", b"No Response"),
    (b"nabcd\x00" + b"e" * 1017 + b"\r", b"", b""),
    (b"na\rb\r", b"a\rb\r", b""),
    (b"yre\r\n", b"re\r", b"No Response"),
    (b"\rabc", b"", b""),
    (b"\x00yre\r", b"yre\r", b""),
    (b"\r", b"", b""),
    (b"n" + b"c" * 510 + b"\r", b"c" * 510 + b"\r", b""),
    (b"y" + b"c" * 511 + b"\r", b"", b"No Response"),
    (b"n" + b"a" * 1023, b"", b""),
    (b"n" + b"a" * 1022 + b"\r", b"", b""),
])
def test_awkward_requests(gateway, request_bytes, card_gets, reply):
    assert gateway.exchange(request_bytes) == reply
    gateway.wait_passes(1)
    if card_gets:
        gateway.card.wait_for(card_gets)
    time.sleep(0.05)
    assert gateway.card.take() == card_gets
    assert gateway.exchange(b"nre\r") == b""
    gateway.card.wait_for(b"re\r")


def test_request_longer_than_the_buffer_in_many_pieces(gateway):
    with connect(gateway.machine) as client:
        try:
            for _ in range(15):
                client.sendall(b"n" * 100)
                time.sleep(0.01)
            assert read_until_close(client) == b""
        except (ConnectionResetError, BrokenPipeError):
            pass  # The gateway closed with the rest of the request unread.
    gateway.wait_passes(1)
    out = gateway.out.text()
    # Pieces that arrive while the gateway is busy come in one receive: count bytes, not receives.
    pieces = [int(length) for length in re.findall(rb" Message received: LL:(\d+) ", out)]
    assert len(pieces) >= 2 and sum(pieces) == 1024, pieces
    assert b"error invoking WriteComPort\n" in out
    assert gateway.card.take() == b""
    assert gateway.exchange(b"Yre\r") == b"No Response"


def test_client_that_drips_past_the_time_limit(gateway):
    with connect(gateway.machine, timeout=20) as slow:
        started = time.monotonic()
        for byte in b"yre":
            slow.sendall(bytes([byte]))
            time.sleep(3.4)
        assert read_until_close(slow) == b""
        assert time.monotonic() - started <= 11.0
    # The client sees the close before the gateway's reader has its lines: wait for the pass to end.
    gateway.wait_passes(1)
    assert b"no complete request within 10 seconds: dropping the client\n" in gateway.out.text()
    assert gateway.card.take() == b""
    gateway.card.answers[b"re\r"] = b"42\r"
    assert gateway.exchange(b"yre\r") == b"42"


def test_thousand_exchanges_in_a_row(gateway):
    exchanges = 1000
    sent = []
    memory = {}
    for number in range(exchanges):
        command = b"n%04d\r" % number
        with connect(gateway.machine) as client:
            client.sendall(command)
            assert read_until_close(client) == b""
        sent.append(command[1:])
        if number + 1 == 100:
            gateway.wait_passes(100)
            memory["after 100"] = resident_kib(gateway.process.pid)
    expected = b"".join(sent)
    gateway.card.wait_for(expected[-6:], timeout=20)
    gateway.wait_passes(exchanges)
    memory["after 1000"] = resident_kib(gateway.process.pid)
    received = gateway.card.take()
    commands = received.count(b"\r")
    print(f"\nexchanges: {exchanges}, commands sent: {len(sent)}, received by the card: {commands}, "
          f"lost: {len(sent) - commands}; resident memory {memory['after 100']} KiB after 100, "
          f"{memory['after 1000']} KiB after {exchanges}")
    assert received == expected
    assert memory["after 1000"] <= memory["after 100"] + MEMORY_SLACK_KIB


def test_twenty_clients_at_once(gateway):
    clients = 20
    for number in range(clients):
        gateway.card.answers[b"c%02d\r" % number] = b"%02d!\r" % number
    replies = {}
    start = threading.Barrier(clients)

    def client(number):
        start.wait()
        with socket.create_connection(("127.0.0.1", gateway.machine.port), timeout=30) as connection:
            connection.sendall(b"yc%02d\r" % number)
            replies[number] = read_until_close(connection)

    threads = [threading.Thread(target=client, args=(number,)) for number in range(clients)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(60)
    gateway.wait_passes(clients)
    order = [line.split(b"Data: y")[1][:3] for line in gateway.out.text().split(b"\n")
             if b" Message received: " in line]
    received = gateway.card.take()
    commands = received.count(b"\r")
    print(f"\nclients: {clients}, accepted: {len(order)}, answered: {len(replies)}, "
          f"commands received by the card: {commands}, lost: {clients - commands}")
    assert replies == {number: b"%02d!" % number for number in range(clients)}
    assert received == b"".join(command + b"\r" for command in order)


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


WAITED = "the gateway waited up to 1 s before each next accept"
NOT_PRELOADED = "the Windows programs under Wine cannot be given a preloaded accept"


@skip_under("wine", reason=NOT_PRELOADED)
@pytest.mark.parametrize("errno", [103, 71, 100])
def test_accept_error_of_the_connections_own_that_persists_does_not_spin(machine, tmp_path, errno):
    """accept fails with ECONNABORTED, EPROTO or ENETDOWN, without taking the waiting client, for 4 s:
    three warnings, then waits that grow to a second and no line until the errors end, with one line
    that counts them; the client is served within the last wait."""
    ended = tmp_path / "accept-works"
    wrapper, calls = accept_failing(str(tmp_path), errno, until=str(ended))
    card = machine.attach_card()
    card.answers[b"re\r"] = b"42\r"
    gateway = Gateway(machine, wrapper=wrapper).wait_listening()
    try:
        with connect(machine) as client:
            client.sendall(b"yre\r")
            gateway.out.wait_for(b"accept error: error code is %d\n" % errno)
            started, cpu = time.monotonic(), cpu_seconds(gateway.process.pid)
            lines, accepts = gateway.out.text().count(b"\n"), os.path.getsize(calls)
            time.sleep(4)
            spent = time.monotonic() - started
            cpu = cpu_seconds(gateway.process.pid) - cpu
            lines = gateway.out.text().count(b"\n") - lines
            accepts = os.path.getsize(calls) - accepts
            ended.touch()
            ending = time.monotonic()
            assert read_until_close(client) == b"42"
            served = time.monotonic() - ending
        gateway.wait_passes(1)
        out = gateway.out.text().decode()
    finally:
        gateway.stop()
    more = os.path.getsize(calls) - 4
    failed = f"accept error: error code is {errno}\n"
    assert out.startswith("server is now listening\n accepting a socket \n" + (
        failed + "terminating socket -1\n accepting a socket \n") * 2 + failed +
        f"accept error: {more} more in a row, the last with error code {errno}: {WAITED}\n"
        "socket "), out
    assert served <= 1.5
    # The figures of a spin were about a million lines a second at a whole CPU.
    assert cpu / spent < 0.2 and lines / spent < 5 and accepts / spent < 10, (cpu, lines, accepts, spent)
    print(f"\naccept failing with {errno} for {spent:.1f} s: {accepts / spent:.1f} accepts/s, {lines / spent:.1f} "
          f"lines/s, CPU {100 * cpu / spent:.1f} %; the client served {served:.2f} s after the errors ended")


@skip_under("wine", reason=NOT_PRELOADED)
def test_stop_ends_the_wait_after_accept_errors_at_once(machine, tmp_path):
    wrapper, _ = accept_failing(str(tmp_path), 103, until=str(tmp_path / "never"))
    gateway = Gateway(machine, wrapper=wrapper).wait_listening()
    with connect(machine):
        # By then each wait is a second long.
        time.sleep(2.5)
        asked = time.monotonic()
        gateway.process.terminate()
        status, out, _ = gateway.finish()
        stopped = time.monotonic() - asked
    assert status == 0
    assert re.search(rb"accept error: error code is 103\naccept error: \d+ more in a row, the last with error code "
                     rb"103: %s\nstop requested: the gateway ends, and no exchange was cut\n$" % WAITED.encode(), out), out
    assert stopped < 0.5
    print(f"\nstopped {1000 * stopped:.0f} ms after SIGTERM, during a wait after accept errors")


@skip_under("wine", reason=NOT_PRELOADED)
def test_accept_errors_apart_make_no_wait(machine, tmp_path):
    """Only errors in a row count toward the wait: a client served between them starts the count again."""
    wrapper, _ = accept_failing(str(tmp_path), 103, pattern="ffaffa")
    card = machine.attach_card()
    card.answers[b"re\r"] = b"42\r"
    gateway = Gateway(machine, wrapper=wrapper).wait_listening()
    try:
        assert [exchange(machine, b"yre\r") for _ in range(2)] == [b"42", b"42"]
        # Each failed accept ends its pass: two of them, then the client, for each client.
        gateway.wait_passes(6)
        out = gateway.out.text()
    finally:
        gateway.stop()
    assert out.count(b"accept error: error code is 103\nterminating socket -1\n") == 4, out
    assert b"more in a row" not in out, out


@skip_under("wine", reason=NOT_PRELOADED)
@pytest.mark.parametrize("own, then, status, tail", [
    # Fewer in a row than make the gateway wait: each ends its pass, and the client is served.
    (2, None, None, "accept error: error code is 71\nterminating socket -1\n accepting a socket \nsocket "),
    # The third makes the gateway wait before it accepts again; with none after it, no line counts them.
    (3, None, None, "terminating socket -1\n accepting a socket \naccept error: error code is 103\nsocket "),
    # Any other error still ends the run, after the line that counts those before it.
    (5, 24, EXIT_SOCKET_ERROR, f"accept error: 2 more in a row, the last with error code 103: {WAITED}\n"
                               "accept error: error code is 24\nterminating socket -1\n"),
    (1, 9, EXIT_SOCKET_ERROR, "accept error: error code is 103\nterminating socket -1\n accepting a socket \n"
                              "accept error: error code is 9\nterminating socket -1\n"),
    # The line names the last of those it counts.
    (4, 24, EXIT_SOCKET_ERROR, "accept error: error code is 71\nterminating socket -1\n accepting a socket \n"
                               "accept error: error code is 103\n"
                               f"accept error: 1 more in a row, the last with error code 71: {WAITED}\n"
                               "accept error: error code is 24\n"),
])
def test_accept_errors_of_the_connections_own_end_only_their_pass(machine, tmp_path, own, then, status, tail):
    wrapper, _ = accept_failing(str(tmp_path), "103,71", count=own, then=then)
    card = machine.attach_card()
    card.answers[b"re\r"] = b"42\r"
    gateway = Gateway(machine, wrapper=wrapper).wait_listening()
    try:
        with connect(machine) as client:
            client.sendall(b"yre\r")
            if status is None:
                assert read_until_close(client) == b"42"
                gateway.wait_passes(1)
                out = gateway.out.text().decode()
            else:
                ended, out, _ = gateway.finish()
                out = out.decode()
                assert ended == status
    finally:
        gateway.stop()
    assert tail in out, out
