"""Tevquery on its real binary, against a small server in the test that records what it receives."""

import re
import shutil
import socket
import struct
import threading
import time

import pytest

from conftest import EXIT_SOCKET_ERROR, VERSION, finish, skip_under, writes_into

USAGE = (
    f"Tevquery V{VERSION} by the Tevgate developers\n"
    "======================================\n"
    "This client program is used with the Tevgate program to access an Oxvel card\n"
    "over a TCP/IP network.\n\n"
    "Usage: Tevquery <server> [n|y] <command>\n"
    "Where: <server> is the name or IP address of the server computer.\n"
    "       n client will not wait for a response\n"
    "       y client awaits a response. (the server returns 'No Response' for\n"
    "         non-responsive commands)\n"
    "       <command> is the command that is sent to the Oxvel card\n\n"
    "Note: the Oxvellink service must be registered in the SERVICES file\n"
    "      on both the client and server computers.\n"
    "Note: the server computer name must be registered in the HOSTS file\n"
    "      on the client computer.(or in DNS<--see your local geek)\n\n"
    "Example: Tevquery myserver y re\n"
    "       will send the re command to the server named myserver and await a reply.\n"
)
BANNER = rb"Today is [A-Z][a-z]+day, day \d\d of [A-Z][a-z]+ in the year \d{4}\.\nOS time:\t\t\t\t\d\d:\d\d:\d\d\n"


def after_banner(out):
    match = re.match(BANNER, out)
    assert match, out
    return out[match.end():]


class FakeServer:
    """Accepts one connection, records what arrives until the client's close, answers as told."""

    def __init__(self, port, reply=None, reset=False, silent=False):
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", port))
        self.listener.listen()
        self.reply, self.reset, self.silent = reply, reset, silent
        self.received = bytearray()
        self.connected = threading.Event()
        self.release = threading.Event()
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        self.listener.settimeout(60)
        try:
            connection, _ = self.listener.accept()
        except OSError:
            return
        self.connected.set()
        with connection:
            connection.settimeout(60)
            while b"\r" not in self.received:
                chunk = connection.recv(4096)
                if not chunk:
                    return
                self.received += chunk
            if self.silent:
                self.release.wait(60)
            elif self.reset:
                connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            elif self.reply is not None:
                connection.sendall(self.reply)
            if not self.reset:
                # Wait for the client to end its side, so that it never sees a reset.
                connection.settimeout(5)
                try:
                    while connection.recv(4096):
                        pass
                except OSError:
                    pass

    def close(self):
        self.release.set()
        self.listener.close()
        self.thread.join(10)


@pytest.fixture
def server(machine):
    servers = []

    def start(**options):
        servers.append(FakeServer(machine.port, **options))
        return servers[-1]

    yield start
    for each in servers:
        each.close()


@pytest.mark.parametrize("args", [[], ["myserver"], ["myserver", "y"], ["myserver", "y", "re", "x"],
                                  ["a", "b", "c", "d", "e"]])
def test_wrong_argument_count_gives_the_usage_screen(machine, args):
    assert machine.run("Tevquery", args) == (EXIT_SOCKET_ERROR, USAGE.encode(), b"")


@pytest.mark.parametrize("token", ["-h", "-H", "-?", "/h", "/H", "/?", "help", "HELP"])
def test_help_token_with_three_arguments(machine, token):
    assert machine.run("Tevquery", [token, "y", "re"]) == (EXIT_SOCKET_ERROR, USAGE.encode(), b"")


@pytest.mark.parametrize("flag, command, sent, waits", [
    ("y", "re", b"yre\r", True),
    ("Y", "re", b"Yre\r", True),
    ("yes", "re", b"yesre\r", True),
    ("y", "", b"y\r", True),
    ("n", "re", b"nre\r", False),
    ("N", "re", b"Nre\r", False),
    ("", "re", b"re\r", False),
    ("", "yre", b"yre\r", False),
    ("7", "re", b"7re\r", False),
])
def test_request_is_flag_command_and_carriage_return(machine, server, flag, command, sent, waits):
    fake = server(reply=b"123")
    status, out, err = machine.run("Tevquery", ["myserver", flag, command])
    fake.thread.join(10)
    assert bytes(fake.received) == sent
    assert (status, err) == (0, b"")
    assert after_banner(out) == (b"value received is: 123" if waits else b"")


@pytest.mark.parametrize("reply, printed", [
    (b"", b"value received is: "),
    (b"42\n", b"value received is: 42\n"),
    (b"No Response", b"value received is: No Response"),
    (b"ab\x00cd", b"value received is: ab"),
    (bytes(range(65, 91)) * 20, b"value received is: " + (bytes(range(65, 91)) * 20)[:255]),
])
def test_reply_is_printed_as_it_came(machine, server, reply, printed):
    server(reply=reply)
    status, out, _ = machine.run("Tevquery", ["myserver", "y", "re"])
    assert (status, after_banner(out)) == (0, printed)


@pytest.mark.parametrize("server_argument, serving, service, printed", [
    pytest.param("Help", None, True, b"gethostbyname failed - check HOSTS file\n", id="near help token is a name"),
    pytest.param("127.0.0.1", {"reply": b"9"}, True, b"value received is: 9", id="server as address text"),
    pytest.param("nosuchhost", None, True, b"gethostbyname failed - check HOSTS file\n", id="unresolvable server"),
    pytest.param("myserver", None, False, b"cannot find service - check SERVICES file\n", id="missing service"),
    pytest.param("myserver", None, True, b"connect failed: rc is -1 errno is {refused}\n", id="refused connection"),
    pytest.param("myserver", {"reset": True}, True, b"recv failed: rc is -1 errno is {reset}\n",
                 id="reset while waiting", marks=skip_under(
                     "wine", reason="a receive after the peer's reset returns 0 under Wine, as for a close")),
    pytest.param("s" * 256, None, True, b"server name too long: at most 255 characters\n",
                 id="overlong server name refused before any lookup"),
])
def test_run_prints_one_line_after_the_banner(machine, server, server_argument, serving, service, printed):
    """Whatever the run's outcome, its exit status is 0 once the socket library started; only the
    printed line tells."""
    if serving is not None:
        server(**serving)
    if not service:
        machine.set_service(None)
    status, out, err = machine.run("Tevquery", [server_argument, "y", "re"])
    expected = printed.decode().format(**machine.errors).encode()
    assert (status, after_banner(out), err) == (0, expected, b"")


@pytest.mark.skipif(shutil.which("strace") is None, reason="strace counts the client's writes")
def test_each_line_leaves_in_one_write(machine, tmp_path):
    # A failure's line, its result and its error number, too: on Windows each message is a write of its own.
    log = str(tmp_path / "writes.log")
    # -D keeps the client the process that the test started and waits for.
    trace = ("strace", "-D", "-f", "-qq", "-y", "-xx", "-s", "4096", "-e", "trace=write", "-o", log)
    # A sanitizer's leak check cannot run under strace, and would fail the run as it ends.
    client = machine.start("Tevquery", ["myserver", "y", "re"], wrapper=trace, env={"ASAN_OPTIONS": "detect_leaks=0"})
    status, out, _ = finish(client)
    assert (status, after_banner(out)) == (0, b"connect failed: rc is -1 errno is %d\n" % machine.errors["refused"])
    data = bytes(client.out.data)
    lines = re.findall(rb"[^\n]*\n", data)
    assert writes_into(log, client.stdout, data) == lines


def test_reply_time_limit(machine, server):
    fake = server(silent=True)
    started = time.monotonic()
    status, out, _ = machine.run("Tevquery", ["myserver", "y", "re"])
    waited = time.monotonic() - started
    assert (status, after_banner(out)) == (0, b"recv failed: rc is -1 errno is %d\n" % machine.errors["timed_out"])
    assert 29.9 <= waited <= 32
    assert bytes(fake.received) == b"yre\r"


def test_overlong_server_name_is_refused_before_any_lookup(machine):
    status, out, _ = machine.run("Tevquery", ["s" * 256, "y", "re"])
    assert (status, after_banner(out)) == (0, b"server name too long: at most 255 characters\n")


@pytest.mark.parametrize("flag, command, accepted", [
    ("y", "c" * 510, True),
    ("yes", "c" * 508, True),
    ("y", "c" * 511, False),
    ("n" * 300, "c" * 300, False),
])
def test_request_limit(machine, server, flag, command, accepted):
    fake = server(reply=b"ok")
    status, out, _ = machine.run("Tevquery", ["myserver", flag, command])
    assert status == 0
    if accepted:
        fake.thread.join(10)
        assert bytes(fake.received) == (flag + command + "\r").encode()
    else:
        assert after_banner(out) == b"request too long: flag and command together at most 511 characters\n"
        assert not fake.connected.wait(0.2)
