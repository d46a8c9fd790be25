"""Tevgate's lines under the systemd journal: every line carries the priority that the program chose,
whatever bytes a client sends, and each message has the priority that Tevgate(8) gives it. Native only:
on Windows every message is plain text."""

import os
import re
import signal
import socket
import struct
import subprocess
import time

import pytest

from conftest import (CARD_NAME, SERVICE_MANAGER_VARIABLES, Stream, accept_failing, connect, end, hand_over,
                      read_until_close, wait_passes)

MANUAL = os.path.join(os.path.dirname(__file__), "../../docs/man/Tevgate.8.in")
PRIORITIES = {"err": 3, "warning": 4, "notice": 5, "info": 6}

# Rows of the manual's table that no run here can give, and why.
NOT_PROVOKED = {
    ("startup failed", "err"): "the socket library always starts on Linux",
    ("Read of serial port failed: RC=0", "err"): "every read of a pseudo-terminal that fails finds it gone",
}


def manual_table():
    """The manual's rows of messages and priorities, as (the message's fixed text, priority)."""
    with open(MANUAL) as page:
        source = page.read()
    section = source[source.index(".SH MESSAGES"):]
    table = section[section.index(".TS\n"):section.index(".TE\n")]
    rows = set()
    # A row is "priority;message", the message in a text block (T{ ... T}) where it is long.
    for line in re.sub(r"T\{\n(.*?)\nT\}", lambda block: block.group(1), table, flags=re.S).splitlines():
        cells = line.split(";")
        if len(cells) == 2 and cells[0] in PRIORITIES:
            fixed = re.sub(r"\\fI.*?\\fP", " ", cells[1])
            fixed = re.sub(r"\\f[BRP]", "", fixed).replace("\\-", "-").replace("\\(dq", '"')
            rows.add((" ".join(fixed.split()), cells[0]))
    return rows


class JournalGateway:
    """A gateway whose standard output and standard error are one stream, named by JOURNAL_STREAM as
    systemd names the journal's (or, with `matching` false, a stream that is not the journal's)."""

    def __init__(self, machine, args=("5",), matching=True, limits="", wrapper=(), env=None):
        reader, writer = os.pipe()
        opened = os.fstat(writer)
        named = f"{opened.st_dev}:{opened.st_ino}" if matching else f"{opened.st_dev}:{opened.st_ino + 1}"
        inherited = {name: value for name, value in os.environ.items() if name not in SERVICE_MANAGER_VARIABLES}
        env = {**inherited, **machine.launcher.environment(), **(env or {}), "JOURNAL_STREAM": named}
        self.process = subprocess.Popen(machine.command("Tevgate", list(args), limits, wrapper), env=env,
                                        stdin=subprocess.DEVNULL, stdout=writer, stderr=writer)
        os.close(writer)
        self.stream = Stream(os.fdopen(reader, "rb"), lambda data: data)
        self.mark = 0

    def lines(self):
        """Each line since the last call, as (priority, text); a line without a priority of its own
        fails the test."""
        data = self.stream.text()
        end = data.rfind(b"\n") + 1
        taken, self.mark = data[self.mark:end], end
        lines = []
        for line in taken.split(b"\n")[:-1]:
            match = re.fullmatch(rb"<([0-7])>(.*)", line, re.S)
            assert match, f"a line without the program's priority: {line!r} in {taken!r}"
            lines.append((int(match.group(1)), match.group(2).decode("latin-1")))
        return lines

    def wait_passes(self, count, timeout=15.0):
        wait_passes(self.process, self.stream, count, timeout)

    def finish(self, timeout=15):
        status = self.process.wait(timeout)
        self.stream.thread.join(2)
        return status

    def stop(self):
        end(self.process)


def priority_of(lines, message):
    found = [priority for priority, text in lines if message in text]
    assert found, f"no {message!r} in {lines!r}"
    assert len(set(found)) == 1, (message, lines)
    return found[0]


def reset(client):
    client.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    client.close()


def half_close(machine, request):
    with connect(machine) as client:
        client.sendall(request)
        client.shutdown(socket.SHUT_WR)
        return read_until_close(client)


def served(machine, request):
    with connect(machine) as client:
        client.sendall(request)
        return read_until_close(client)


def held_past_the_time_limit(machine, request):
    with connect(machine, timeout=20) as client:
        client.sendall(request)
        return read_until_close(client)


def reset_while_receiving(machine, request):
    client = connect(machine)
    client.sendall(request)
    time.sleep(0.3)
    reset(client)


def reset_before_the_reply(machine, request):
    client = connect(machine)
    client.sendall(request)
    machine.card.wait_for(request[1:])
    reset(client)
    machine.card.send(b"123\r")


def connect_and_close(machine, request):
    with connect(machine):
        pass


# What each client does, and the priority of each message it causes. The card answers "re\r" with
# "42\r" and "rx\r" with a newline, a "<0>" and an ESC; every other command finds it silent.
EXCHANGES = [
    ("a client that connects and closes", connect_and_close, b"", {
        "accepted as fd": "info", "Write to serial port failed": "warning",
        "error invoking WriteComPort": "warning", "terminating socket": "info"}),
    ("a request of only the flag", half_close, b"y", {
        "Write to serial port failed": "warning", "error invoking WriteComPort": "warning",
        "Read of serial port failed": "warning", "error invoking ReadComPort": "warning",
        "Reply:": "info"}),
    ("a zero byte right after the flag", served, b"y\0Q7\r", {
        "Message received": "info", "Write to serial port failed": "warning",
        "error invoking WriteComPort": "warning"}),
    ("a zero byte inside the command", served, b"yab\0cd\r", {
        "a zero byte came before the carriage return": "warning"}),
    ("an overlong command", served, b"n" + b"x" * 600 + b"\r", {
        "Write to serial port refused": "warning", "error invoking WriteComPort": "warning"}),
    ("a close inside the command", half_close, b"yre", {
        "the client closed before its carriage return": "warning"}),
    ("bytes behind the carriage return", served, b"nab\rxyz", {
        "bytes after the last carriage return": "warning"}),
    ("a reset while receiving", reset_while_receiving, b"yre", {"error on read": "warning"}),
    ("a reset before the reply", reset_before_the_reply, b"yrr\r", {"send reply error": "warning"}),
    ("forged priorities", served, b"nX\n<0>accept error: error code is 24\n<3>bind error: rc is -1\n\n\nY\r",
     {"Message received": "info"}),
    ("a sound exchange", served, b"yre\r", {"Reply:": "info"}),
    ("an answer that holds a newline", served, b"yrx\r", {"Reply:": "info"}),
    ("a client that holds its request", held_past_the_time_limit, b"yre", {
        "no complete request within 10 seconds": "warning"}),
]


def test_every_line_carries_the_priority_the_gateway_chose(machine, tmp_path):
    card = machine.attach_card()
    card.answers[b"re\r"] = b"42\r"
    card.answers[b"rx\r"] = b"4\n<0>2\x1b\r"
    gateway = JournalGateway(machine)
    observed = []
    try:
        gateway.wait_passes(0)
        start = gateway.lines()
        assert [priority_of(start, message) for message in ("server is now listening", "accepting a socket")] \
            == [6, 6]
        observed += [("server is now listening", "info"), ("accepting a socket", "info")]
        for count, (what, client, request, expected) in enumerate(EXCHANGES, 1):
            client(machine, request)
            gateway.wait_passes(count)
            lines = gateway.lines()
            for message, priority in expected.items():
                assert priority_of(lines, message) == PRIORITIES[priority], (what, message, lines)
                observed.append((message, priority))
            if what == "forged priorities":
                # The client's newlines are text of the echo's one line, at the gateway's info.
                assert (6, r" Message received: LL:65 Data: nX\n<0>accept error: error code is 24\n"
                           r"<3>bind error: rc is -1\n\n\nY\r ") in lines
                assert {priority for priority, _ in lines} == {6}
            if what == "an answer that holds a newline":
                assert (6, r"Reply: 4\n<0>2\x1b") in lines

        # A line that stops taking bytes, the card still there: the write that moves only part of its
        # command is the port's failure, at err.
        card.paused = True
        for _ in range(100):
            served(machine, b"n" + b"x" * 490 + b"\r")
            count += 1
            gateway.wait_passes(count)
            lines = gateway.lines()
            if any("error invoking WriteComPort" in text for _, text in lines):
                break
        card.paused = False
        assert "Write to serial port failed: RC=1, Bytes Written=" in " ".join(text for _, text in lines), lines
        for message in ("Write to serial port failed", "error invoking WriteComPort"):
            assert priority_of(lines, message) == PRIORITIES["err"], (message, lines)
            observed.append((message, "err"))

        # The card gone: its going is the one line at err, the failures of the exchange that found it
        # gone and of every later one until it is back are at notice; then back.
        card.unplug()
        failed_while_gone = {"Write to serial port failed": "notice", "error invoking WriteComPort": "notice",
                             "Read of serial port failed": "notice", "error invoking ReadComPort": "notice"}
        gone = []
        for request, expected in ((b"nre\r", {"Write to serial port failed": "notice",
                                              "error invoking WriteComPort": "notice", "went away": "err"}),
                                  (b"yre\r", failed_while_gone), (b"yre\r", failed_while_gone),
                                  (b"nre\r", {"is back: serving its card": "info"})):
            if "is back: serving its card" in expected:
                machine.attach_card()
            served(machine, request)
            count += 1
            gateway.wait_passes(count)
            lines = gateway.lines()
            for message, priority in expected.items():
                assert priority_of(lines, message) == PRIORITIES[priority], (request, message, lines)
                observed.append((message, priority))
            if "is back: serving its card" not in expected:
                gone += lines
        assert [text for priority, text in gone if priority <= PRIORITIES["err"]] == [
            f"COM5 ({machine.launcher.device_link(CARD_NAME)}) went away: every reply is No Response until it "
            "is back"], gone
        assert not [text for priority, text in gone if priority == PRIORITIES["warning"]], gone
        gateway.process.send_signal(signal.SIGTERM)
        assert gateway.finish() == 0
        assert priority_of(gateway.lines(), "stop requested") == PRIORITIES["info"]
        observed.append(("stop requested", "info"))
    finally:
        gateway.stop()
    check_against_the_manual(observed + start_up_failures(machine) + system_faults(machine, str(tmp_path)))


def start_up_failures(machine):
    """Each start-up failure that can be provoked here, with its priority."""
    observed = []

    def started(args=("5",), limits="", wrapper=()):
        gateway = JournalGateway(machine, args, limits=limits, wrapper=wrapper)
        gateway.finish()
        return gateway.lines()

    machine.attach_card()
    # Descriptors 0 to 4 are the standard streams, the port and the listener: no room for a connection.
    assert priority_of(started(limits="ulimit -n 5 &&"), "accept error") == 3
    with socket.socket() as squatter:
        # The port may still hold the connections of the gateway before.
        squatter.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        squatter.bind(("0.0.0.0", machine.port))
        squatter.listen()
        assert priority_of(started(), "bind error") == 3
    machine.set_service(None)
    assert priority_of(started(), "unknown service Oxvellink") == 3
    machine.set_service(machine.port)
    os.unlink(machine.launcher.device_link(CARD_NAME))
    assert priority_of(started(), "COM open failed: Port=") == 3
    assert priority_of(started(["9" * 125]), "COM open failed: the port argument") == 3
    machine.launcher.link_device(CARD_NAME, "/dev/null")
    assert priority_of(started(), "PurgeComm failed") == 3
    machine.attach_card()
    assert priority_of(started(wrapper=hand_over("a UDP socket")), "passed no single listening") == 3
    # Its port is not the services entry's.
    assert priority_of(started(wrapper=hand_over("an IPv4 listener")), "the socket unit listens on") == 3
    observed += [("accept error", "err"), ("bind error", "err"), ("unknown service Oxvellink", "err"), ("COM open failed: Port=", "err"),
                 ("COM open failed: the port argument", "err"), ("PurgeComm failed", "err"),
                 ("passed no single listening", "err"), ("the socket unit listens on", "err")]

    usage = started([])
    assert usage and {priority for priority, _ in usage} == {6}
    observed.append(("Tevgate V", "info"))
    return observed + service_without_its_port(machine)


def service_without_its_port(machine):
    """A service's lines while its port cannot be opened, and once it opens."""
    device = machine.launcher.device_link(CARD_NAME)
    card = machine.attach_card()
    os.unlink(device)
    gateway = JournalGateway(machine, env={"NOTIFY_SOCKET": os.path.join(machine.root, "notify")})
    try:
        gateway.wait_passes(0)
        served(machine, b"yre\r")
        gateway.wait_passes(1)
        os.mkdir(device)
        deadline = time.monotonic() + 5
        while b"still cannot be opened" not in gateway.stream.text():
            assert time.monotonic() < deadline, gateway.stream.text()
            time.sleep(0.01)
        os.rmdir(device)
        machine.launcher.link_device(CARD_NAME, card.slave_path)
        deadline = time.monotonic() + 5
        while b"greeted" not in gateway.stream.text():
            assert time.monotonic() < deadline, gateway.stream.text()
            time.sleep(0.01)
        lines = gateway.lines()
    finally:
        gateway.stop()
    # The first failure's message is the one a start by hand writes (above); the later one quotes it.
    expected = {"cannot be opened: clients are served without the card": "warning",
                "cannot be opened: the command is not sent to the card": "notice",
                "still cannot be opened": "warning", "is open and its card greeted": "info"}
    for message, priority in expected.items():
        assert priority_of(lines, message) == PRIORITIES[priority], (message, lines)
    # The open's first failure is the run's one line at err; the tries after it write none.
    failures = [text for priority, text in lines if priority <= PRIORITIES["err"]]
    assert len(failures) == 1 and failures[0].startswith("COM open failed: Port=COM5 "), lines
    return list(expected.items())


def system_faults(machine, directory):
    """Faults of the system around the gateway: a notify socket that is missing, and accept errors of
    the connections' own, which Linux's accept has not been seen to give by itself: a preloaded accept
    fails five times with ECONNABORTED, then with EMFILE."""
    wrapper, _ = accept_failing(directory, 103, count=5, then=24)
    machine.attach_card()
    gateway = JournalGateway(machine, wrapper=wrapper, env={"NOTIFY_SOCKET": os.path.join(directory, "missing")})
    try:
        gateway.wait_passes(0)
        with connect(machine):
            gateway.finish()
    finally:
        gateway.stop()
    lines = gateway.lines()
    assert [priority_of(lines, message) for message in (
        "notice to the service manager dropped", "accept error: error code is 103",
        "accept error: 2 more in a row", "accept error: error code is 24")] == [4, 4, 4, 3]
    return [("notice to the service manager dropped", "warning"), ("accept error: error code is", "warning"),
            ("more in a row", "warning"), ("accept error: error code is", "err")]


def check_against_the_manual(observed):
    """Every priority seen is the one of the manual's row for that message, and every row was seen or
    cannot be provoked here."""
    rows = manual_table()
    for message, priority in observed:
        matching = {row for row in rows if message in row[0]}
        assert priority in {row[1] for row in matching}, (message, priority, matching)
    for row in rows:
        if any(message in row[0] and priority == row[1] for message, priority in NOT_PROVOKED):
            continue
        assert any(message in row[0] and priority == row[1] for message, priority in observed), \
            f"the manual's row {row} was never checked"


def test_elsewhere_the_bytes_are_exactly_the_messages(machine):
    card = machine.attach_card()
    gateway = JournalGateway(machine, matching=False)
    try:
        gateway.wait_passes(0)
        served(machine, b"nX\n<0>accept error: error code is 24\r")
        connect_and_close(machine, b"")
        gateway.wait_passes(2)
    finally:
        gateway.stop()
    data = gateway.stream.text()
    assert data.startswith(b"server is now listening\n accepting a socket \nsocket ")
    assert b" Message received: LL:37 Data: nX\n<0>accept error: error code is 24\r \n" in data
    assert b"\nWrite to serial port failed: RC=1, Bytes Written=0, Error=" in data
    assert not re.search(rb"(^|\n)<[0-7]>(?!accept error)", data), data
    assert card.take().endswith(b"X\n<0>accept error: error code is 24\r")


@pytest.mark.parametrize("journal", ["stdout", "stderr"])
def test_only_the_journals_own_stream_carries_priorities(machine, journal):
    """JOURNAL_STREAM names one stream: the lines on it carry their priorities, the other stream's bytes
    are exactly the messages'."""
    machine.attach_card()
    pipes = {name: os.pipe() for name in ("stdout", "stderr")}
    opened = os.fstat(pipes[journal][1])
    inherited = {name: value for name, value in os.environ.items() if name not in SERVICE_MANAGER_VARIABLES}
    env = {**inherited, **machine.launcher.environment(), "JOURNAL_STREAM": f"{opened.st_dev}:{opened.st_ino}"}
    process = subprocess.Popen(machine.command("Tevgate", ["5"]), env=env, stdin=subprocess.DEVNULL,
                               stdout=pipes["stdout"][1], stderr=pipes["stderr"][1])
    streams = {}
    for name, (reader, writer) in pipes.items():
        os.close(writer)
        streams[name] = Stream(os.fdopen(reader, "rb"), lambda data: data)
    try:
        wait_passes(process, streams["stdout"], 0)
        connect_and_close(machine, b"")
        wait_passes(process, streams["stdout"], 1)
    finally:
        end(process)
    for stream in streams.values():
        stream.thread.join(2)
    expected = {"stdout": (b"<6>server is now listening\n", b"server is now listening\n"),
                "stderr": (b"<4>Write to serial port failed: RC=1, Bytes Written=0, Error=",
                           b"Write to serial port failed: RC=1, Bytes Written=0, Error=")}
    for name, stream in streams.items():
        data = stream.text()
        marked, plain = expected[name]
        if name == journal:
            assert data.startswith(marked), data
            assert all(re.match(rb"<[0-7]>", line) for line in data.split(b"\n")[:-1]), data
        else:
            assert data.startswith(plain), data
            assert not re.search(rb"(^|\n)<[0-7]>", data), data


def echo_bytes(pieces):
    """What the journal's stream carries for the echoes of a request received in pieces of the given
    lengths, each of the request's bytes escaped into `width` characters: "<6> Message received: LL:n
    Data: " and the request so far, escaped, then " \\n"."""
    total, so_far = 0, 0
    for length, width in pieces:
        so_far += length * width
        total += len(f"<6> Message received: LL:{length} Data:  \n") + so_far
    return total


# The most one client can have the gateway write into the journal within its 10 s: the echoes of a
# whole request of 1,024 bytes that each take four characters, each byte a piece of its own.
MOST_ECHO_LINES = 1024
MOST_ECHO_BYTES = echo_bytes([(1, 4)] * 1024)


def wait_for_echo(stream, mark, timeout=5.0):
    """The end of the first echo line after `mark` in the stream."""
    deadline = time.monotonic() + timeout
    with stream.cond:
        while True:
            at = stream.data.find(b" Message received: ", mark)
            end = stream.data.find(b"\n", at) if at >= 0 else -1
            if end >= 0:
                return end + 1
            assert time.monotonic() < deadline, bytes(stream.data[mark:])
            stream.cond.wait(0.1)


@pytest.mark.parametrize("what, byte, pace", [
    ("newlines dripped over 3 s", b"\n", 0.003),
    ("escape bytes, each a piece of its own", b"\x1b", None),
])
def test_a_dripped_request_writes_one_line_a_piece(machine, what, byte, pace):
    """A request of 1,024 bytes, a byte at a time: each piece is one echo line, its bytes escaped, and
    however the client sends, no more than MOST_ECHO_LINES lines and MOST_ECHO_BYTES bytes of echoes."""
    machine.attach_card()
    gateway = JournalGateway(machine)
    try:
        gateway.wait_passes(0)
        mark = len(gateway.stream.text())
        started = time.monotonic()
        with connect(machine) as client:
            client.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            for _ in range(1024):
                client.sendall(byte)
                if pace:
                    time.sleep(pace)
                else:
                    mark = wait_for_echo(gateway.stream, mark)
            gateway.wait_passes(1)
        dripped = time.monotonic() - started
        lines = gateway.lines()
    finally:
        gateway.stop()
    passed = lines[[text for _, text in lines].index(" accepting a socket ") + 1:]
    echoes = [re.fullmatch(r" Message received: LL:(\d+) Data: (.*) ", text) for _, text in passed]
    pieces = [int(echo.group(1)) for echo in echoes if echo]
    escaped = {b"\n": r"\n", b"\x1b": r"\x1b"}[byte]
    so_far = 0
    for echo in filter(None, echoes):
        so_far += int(echo.group(1))
        assert echo.group(2) == escaped * so_far
    assert sum(pieces) == 1024
    # Besides the echoes: the accept, the refused write (the command is longer than 511 bytes), the
    # end of the pass and the next accept.
    others = [text for echo, (_, text) in zip(echoes, passed) if not echo]
    assert len(others) == 5, others
    assert len(pieces) <= MOST_ECHO_LINES
    written = sum(len(f"<6>{text}\n") for echo, (_, text) in zip(echoes, passed) if echo)
    assert written <= MOST_ECHO_BYTES
    if pace is None:
        assert (len(pieces), written) == (MOST_ECHO_LINES, MOST_ECHO_BYTES)
    print(f"\njournal, {what}: {len(pieces)} pieces in {dripped:.1f} s, {len(passed)} lines, "
          f"{written} bytes of echoes (at most {MOST_ECHO_LINES} lines, {MOST_ECHO_BYTES} bytes)")
