"""TevgateService under Wine's own service manager: installed from the programs' folder as RUNNING.txt
says, started, keeping the gateway running through kills, a missing device and a missing gateway, with
the waits between its starts; logging with times and within bounded disk; reporting its events in the
Application log (Wine's event log trace shows them); stopped and removed.

The test's own processes are those of its Wine prefix: found by the WINEPREFIX in their environment and
ended by their Windows process ids, which the host's log names."""

import contextlib
import json
import os
import re
import shutil
import socket
import struct
import subprocess
import time

import pytest

from conftest import connect, exchange, read_until_close, reserve_port
from project import INSTANCE_NAMES, NO_COM_PORT

SOURCE_DIR = os.path.join(os.path.dirname(__file__), "..", "..")

SERVICE = "Tevgate5"
STAMP = r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} "
# Where RUNNING.txt installs the programs, as the prefix's Windows sees it and as Linux does.
FOLDER = r"C:\Program Files\Tevgate"
FOLDER_IN_PREFIX = "drive_c/Program Files/Tevgate"
LOG = r"C:\ProgramData\Tevgate" + "\\" + SERVICE + ".log"
EVENT_SOURCE = r"HKLM\SYSTEM\CurrentControlSet\Services\EventLog\Application" + "\\" + SERVICE

# The message table's events (platform/win32/service_messages.mc), with the severity in their two top
# bits, and the event types ReportEvent is given.
STARTED, STOPPED, ENDED, NOT_STARTED, KEEPS_ENDING, LOG_NOT_WRITTEN = (
    0x40000001, 0x40000002, 0x80000003, 0xC0000004, 0xC0000005, 0xC0000006)
# A whole text each, by severity: the gateway's state as it changes, the host's other notices.
NOTICE_INFORMATION, NOTICE_WARNING = 0x40000007, 0x80000008
CANNOT_SERVE = 0xC0000009
ERROR, WARNING, INFORMATION = 1, 2, 4


def wine_environment(prefix, debug="-all"):
    return {**os.environ, "WINEPREFIX": prefix, "WINEDEBUG": debug}


def start_wine(prefix, debug, trace):
    """Ends every Wine process of the prefix and starts its server and services again, as at boot; the
    services, and the programs they start, write Wine's debug channels `debug` into `trace`."""
    env = wine_environment(prefix, debug)
    subprocess.run(["wineserver", "-k"], env=env, check=False)
    subprocess.run(["wineserver", "-w"], env=env, check=False)
    # The server and the first program, which starts Wine's services, keep their streams: none of the
    # test's pipes, which the test runner waits on.
    subprocess.run(["wineserver", "-p"], env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, check=True)
    with open(trace, "ab") as stream:
        subprocess.run(["wine", "cmd", "/c", "exit"], env=env, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=stream, check=True)


class EventTrace:
    """The events the host reports, from Wine's event log trace: ReportEventW's call (type and id)
    followed, on the same thread, by its insertion strings. The trace shows a string's first 290 or so
    characters only, followed by "..." when there are more: such a string ends in CUT here."""

    CALL = re.compile(r"^(\w+):fixme:advapi:ReportEventW \(\w+,0x(\w+),0x\w+,0x(\w+),\w+,0x(\w+),")
    STRING = re.compile(r'^(\w+):(?:trace|warn|err):eventlog:ReportEventW L"(.*)"(\.\.\.)?$')
    CUT = "..."

    def __init__(self, path):
        self.path = path
        self.mark = 0

    def all(self):
        found = []
        thread = None
        with open(self.path, errors="replace") as trace:
            for line in trace:
                call = self.CALL.match(line)
                string = self.STRING.match(line.rstrip("\n"))
                if call:
                    thread = call.group(1)
                    found.append((int(call.group(2), 16), int(call.group(3), 16), []))
                elif string and string.group(1) == thread:
                    found[-1][2].append(re.sub(r"\\(.)", r"\1", string.group(2)) + (string.group(3) or ""))
        return found

    def new(self):
        """The events since the test began."""
        return self.all()[self.mark:]

    def wait_for(self, event, seconds=20):
        wait_until(lambda: event in self.new(), seconds, f"never reported {event}: {self.new()}")


def message_table(path):
    """A program's message table, the texts Event Viewer shows for its events, by event id: read from
    its resources (type 11, its first name and language) as Windows reads them."""
    with open(path, "rb") as program:
        data = program.read()
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    sections, _, _, _, optional = struct.unpack_from("<HIIIH", data, pe + 6)
    # The resource table's address: the third entry of a PE32 optional header's data directory.
    resources = struct.unpack_from("<I", data, pe + 24 + 96 + 2 * 8)[0]
    for index in range(sections):
        _, size, address, raw_size, raw = struct.unpack_from("<8sIIII", data, pe + 24 + optional + 40 * index)
        if address <= resources < address + max(size, raw_size):
            shift = raw - address
    root = resources + shift

    def entries(directory):
        named, numbered = struct.unpack_from("<HH", data, directory + 12)
        return [struct.unpack_from("<II", data, directory + 16 + 8 * k) for k in range(named + numbered)]

    names = root + (dict(entries(root))[11] & 0x7FFFFFFF)
    languages = root + (entries(names)[0][1] & 0x7FFFFFFF)
    block = struct.unpack_from("<I", data, root + entries(languages)[0][1])[0] + shift
    texts = {}
    for index in range(struct.unpack_from("<I", data, block)[0]):
        low, high, entry = struct.unpack_from("<III", data, block + 4 + 12 * index)
        entry += block
        for event in range(low, high + 1):
            length, flags = struct.unpack_from("<HH", data, entry)
            texts[event] = data[entry + 4:entry + length].decode("utf-16-le" if flags & 1 else "cp1252").rstrip("\0")
            entry += length
    return texts


def event_text(table, event):
    """The text Event Viewer shows for a reported event: its message with the strings inserted."""
    _, event_id, strings = event
    return re.sub(r"%(\d)", lambda insert: strings[int(insert.group(1)) - 1], table[event_id]).rstrip()


@pytest.fixture(scope="module")
def traced_prefix(request, tmp_path_factory):
    """The suite's Wine prefix with its services tracing their events; left as tools/wine-setup made it."""
    if request.config.getoption("--launcher") != "wine":
        pytest.skip("the service host is a Windows program, run under Wine's service manager")
    prefix = os.environ["TEV_WINEPREFIX"]
    trace = str(tmp_path_factory.mktemp("wine") / "eventlog.trace")
    start_wine(prefix, "+eventlog", trace)
    try:
        yield trace
    finally:
        start_wine(prefix, "-all", os.devnull)


@pytest.fixture
def wine_machine(machine, traced_prefix):
    machine.trace = EventTrace(traced_prefix)
    machine.trace.mark = len(machine.trace.all())
    return machine


def wine(machine, *args, timeout=60):
    return subprocess.run(["wine", *args], env=wine_environment(machine.launcher.prefix), stdin=subprocess.DEVNULL,
                          capture_output=True, timeout=timeout)


def host(machine, *args):
    ran = wine(machine, FOLDER + r"\TevgateService.exe", *args)
    return ran.returncode, ran.stdout.decode(errors="replace").replace("\r\n", "\n")


def state(machine):
    queried = wine(machine, "sc", "query", SERVICE).stdout.decode(errors="replace")
    found = re.search(r"STATE\s+:\s+(\d+)", queried)
    return int(found.group(1)) if found else None


def exit_codes(machine):
    """The service's WIN32_EXIT_CODE and SERVICE_EXIT_CODE, as sc query prints them."""
    queried = wine(machine, "sc", "query", SERVICE).stdout.decode(errors="replace")
    return tuple(int(re.search(rf"{name}\s+:\s+(\d+)", queried).group(1))
                 for name in ("WIN32_EXIT_CODE", "SERVICE_EXIT_CODE"))


def event_source(machine):
    """The event source's registry values, or None when it is not there."""
    queried = wine(machine, "reg", "query", EVENT_SOURCE)
    if queried.returncode != 0:
        return None
    return dict(re.findall(r"^\s+(\w+)\s+REG_\w+\s+(.*?)\r?$", queried.stdout.decode(errors="replace"), re.M))


def live_gateways(machine):
    """The gateways of this test's prefix that run (zombies do not): Wine processes with the prefix in
    their environment, running the installed Tevgate.exe."""
    wanted = b"WINEPREFIX=" + machine.launcher.prefix.encode()
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/environ", "rb") as environ, open(f"/proc/{pid}/cmdline", "rb") as cmdline, \
                    open(f"/proc/{pid}/stat") as stat:
                if (wanted in environ.read().split(b"\0") and b"\\Tevgate.exe" in cmdline.read()
                        and stat.read().rsplit(")", 1)[1].split()[0] != "Z"):
                    found.append(int(pid))
        except OSError:
            pass
    return found


@contextlib.contextmanager
def time_divisor(machine, divisor):
    """The host's test setting: its waits, its short run and its stop's grace divided by `divisor`, for
    the service's next start; taken away after (Wine's service manager removes no service whose key
    has a subkey left)."""
    parameters = rf"HKLM\SYSTEM\CurrentControlSet\Services\{SERVICE}\Parameters"
    assert wine(machine, "reg", "add", parameters, "/v", "TimeDivisor", "/t", "REG_DWORD", "/d", str(divisor),
                "/f").returncode == 0
    try:
        yield
    finally:
        wine(machine, "reg", "delete", parameters, "/f")


def serving(machine):
    """The first serving line, a regular expression."""
    clock = r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d"
    return (re.escape(f"serving COM5 (\\\\.\\COM5) on TCP port {machine.port} of the Oxvellink service since ")
            + f"{clock}; exchanges since the gateway started at {clock}: 0 answered, 0 No Response, 0 without "
            "reply; last answer from the card: none yet")


def wait_until(condition, seconds, what):
    deadline = time.monotonic() + seconds
    while not condition():
        assert time.monotonic() < deadline, what
        time.sleep(0.05)


def seconds(stamp):
    hours, minutes, rest = stamp.split()[1].split(":")
    return int(hours) * 3600 + int(minutes) * 60 + float(rest)


class Log:
    def __init__(self, machine):
        self.folder = os.path.join(machine.launcher.prefix, "drive_c/ProgramData/Tevgate")
        self.path = os.path.join(self.folder, SERVICE + ".log")

    def text(self):
        try:
            with open(self.path, "rb") as log:
                return log.read().decode(errors="replace").replace("\r\n", "\n")
        except FileNotFoundError:
            return ""

    def wait_for(self, pattern, count=1, seconds=20):
        wait_until(lambda: len(re.findall(pattern, self.text(), re.M)) >= count, seconds,
                   f"the log never held {count} of {pattern!r}: {self.text()[-2000:]}")
        return re.findall(pattern, self.text(), re.M)

    def gateway_process(self, count=1):
        """The Windows process id of the gateway the host started `count`-th."""
        return self.wait_for(r"TevgateService: started .* \(process (\d+)\)$", count)[count - 1]


def kill_gateway(machine, log, count=1):
    """Ends the `count`-th gateway the host started, as an operator's taskkill would."""
    assert wine(machine, "taskkill", "/f", "/pid", log.gateway_process(count)).returncode == 0


def copy_programs(machine):
    """The programs copied to the protected folder RUNNING.txt names; that folder."""
    folder = os.path.join(machine.launcher.prefix, FOLDER_IN_PREFIX)
    os.makedirs(folder, exist_ok=True)
    for program in ("Tevgate.exe", "TevgateService.exe"):
        shutil.copy(os.path.join(machine.launcher.bin_dir, program), folder)
    return folder


@pytest.fixture
def installed(wine_machine):
    """The programs copied to the protected folder RUNNING.txt names, Tevgate5 installed from there,
    serving a card that answers at once; removed after, with its folder."""
    card = wine_machine.attach_card()
    card.answers[b"*IDN?\r"] = b"OXVEL,TEST CARD,0,1.0\r"
    card.answers[b"re\r"] = b"123\r"
    log = Log(wine_machine)
    for name in os.listdir(log.folder) if os.path.isdir(log.folder) else []:
        path = os.path.join(log.folder, name)
        shutil.rmtree(path) if os.path.isdir(path) else os.unlink(path)
    folder = copy_programs(wine_machine)
    try:
        status, out = host(wine_machine, "install", "5")
        assert status == 0, out
        assert out == (f"{SERVICE} installed: the gateway on COM5, started at boot as NT AUTHORITY\\LocalService\n"
                       f"  net start {SERVICE}   starts it now; its log is {LOG}\n")
        assert event_source(wine_machine) == {"EventMessageFile": FOLDER + r"\TevgateService.exe",
                                              "TypesSupported": "0x7"}
        yield wine_machine, log, folder
        # Every event reported has its text, with a string for each of its inserts.
        table = message_table(os.path.join(folder, "TevgateService.exe"))
        for event in wine_machine.trace.new():
            inserts = {int(number) for number in re.findall(r"%(\d)", table[event[1]])}
            assert inserts == set(range(1, len(event[2]) + 1)), (event, table[event[1]])
    finally:
        host(wine_machine, "remove", "5")
        wait_until(lambda: not live_gateways(wine_machine), 10, "a gateway outlived its service")
        shutil.rmtree(folder)


@pytest.fixture
def service(installed):
    """Tevgate5 installed and started."""
    machine, log, _ = installed
    assert wine(machine, "net", "start", SERVICE).returncode == 0
    return machine, log


def test_service_serves_and_logs_each_line_with_its_time(service):
    machine, log = service
    assert state(machine) == 4
    log.wait_for(r"^" + STAMP + r" accepting a socket $")
    assert exchange(machine, b"yre\r") == b"123"
    log.wait_for(r"^" + STAMP + r"Reply: 123$")
    lines = log.text().split("\n")[:-1]
    assert all(re.match(STAMP, line) for line in lines), lines
    assert re.match(STAMP + rf"TevgateService: {SERVICE} is running: it serves COM5 with Tevgate.exe$", lines[0])
    assert re.match(STAMP + r'TevgateService: started "C:\\Program Files\\Tevgate\\Tevgate.exe" 5 \(process \d+\)$',
                    lines[1])
    # Its state, once, as a line of the log and as an event: a figures' refresh tells nothing.
    told = [line[len("2026-12-23 17:20:30.712 "):] for line in lines[2:5]]
    assert told[0::2] == ["server is now listening", " accepting a socket "], told
    assert re.fullmatch(serving(machine), told[1]), told
    assert exchange(machine, b"yre\r") == b"123"
    log.wait_for(r"^" + STAMP + r"Reply: 123$", count=2)
    assert log.text().count(told[1]) == 1
    machine.trace.wait_for((INFORMATION, NOTICE_INFORMATION, [told[1]]))
    assert machine.trace.new() == [(INFORMATION, STARTED, [SERVICE, "COM5", LOG]),
                                   (INFORMATION, NOTICE_INFORMATION, [told[1]])]
    table = message_table(os.path.join(machine.launcher.prefix, FOLDER_IN_PREFIX, "TevgateService.exe"))
    assert event_text(table, machine.trace.new()[0]) == (
        f"{SERVICE} is running: it serves COM5 with Tevgate.exe. Its log is {LOG}.")


def test_restart_waits_grow_while_runs_end_within_ten_seconds(service):
    """Runs of a few seconds count as ending at their start: the wait doubles; a run that lasted more
    than ten seconds brings it back to one second. Each end is a warning event with its wait."""
    machine, log = service
    for run, (lasts, wait) in enumerate([(2.5, 1000), (2.5, 2000), (11, 1000)], start=1):
        log.wait_for(r" accepting a socket $", count=run)
        time.sleep(lasts)
        killed_at = time.monotonic()
        kill_gateway(machine, log, run)
        ended = log.wait_for(rf"^{STAMP}TevgateService: Tevgate.exe ended with status (\d+); "
                             r"starting it again in (\d+) ms$", count=run)
        status, announced = ended[run - 1]
        assert int(announced) == wait, (run, log.text())
        log.wait_for(r"TevgateService: started ", count=run + 1, seconds=wait / 1000 + 10)
        if run == 1:
            assert time.monotonic() - killed_at <= 2.5
        machine.trace.wait_for((WARNING, ENDED, [status, str(wait), LOG]))
    log.wait_for(r" accepting a socket $", count=4)
    assert exchange(machine, b"yre\r") == b"123"


def test_gateway_without_its_device_serves_without_it_and_is_not_started_again(service):
    """Under the host a gateway whose adapter is away serves without it and tries it again: no restart
    while it is away, one warning event (its text the log's line) when the wait begins, the card served
    within 2 s of its return, and one information event then."""
    machine, log = service
    log.wait_for(r" accepting a socket $")
    os.unlink(machine.launcher.device_link("COM5"))
    kill_gateway(machine, log)
    log.wait_for(rf"^{STAMP}COM5 \(\\\\\.\\COM5\) cannot be opened: clients are served without the card, every "
                 r"reply No Response, while it is tried again$", seconds=30)
    wait_until(lambda: log.text().count(" accepting a socket ") >= 2, 20, log.text()[-1000:])
    assert exchange(machine, b"yre\r") == b"No Response"
    # The system's text ends in a line break of its own: the log has no empty line behind it.
    assert re.search(rf"^{STAMP}COM open failed: Port=COM5 Error=2 - File not found\.\r?\n{STAMP}\S", log.text(),
                     re.M), log.text()
    assert all(re.match(STAMP + ".", line) for line in log.text().split("\n")[:-1]), log.text()
    time.sleep(3)
    assert log.text().count("TevgateService: started ") == 2, log.text()

    def notices():
        return [event for event in machine.trace.new() if event[1] in (NOTICE_INFORMATION, NOTICE_WARNING)]

    wait_until(lambda: len(notices()) == 2, 10, f"no event of the wait: {machine.trace.new()}")
    (kind, _, [waiting]) = notices()[1]
    assert kind == WARNING and waiting.startswith(r"waiting for COM5 (\\.\COM5), which cannot be opened since "), waiting
    # With the figures the line is longer than the trace shows of it.
    assert waiting.endswith(EventTrace.CUT), waiting
    assert re.search(rf"^{STAMP}{re.escape(waiting[:-len(EventTrace.CUT)])}", log.text(), re.M), log.text()
    # Another reason while it waits, a file that is no port: a line of the log, and no other event.
    not_a_port = os.path.join(machine.root, "not-a-port")
    open(not_a_port, "w").close()
    machine.launcher.link_device("COM5", not_a_port)
    log.wait_for(r"COM5 \(.*\) still cannot be opened: ", seconds=5)
    time.sleep(0.5)
    assert len(notices()) == 2, notices()
    os.unlink(machine.launcher.device_link("COM5"))
    machine.card.take()
    machine.launcher.link_device("COM5", machine.card.slave_path)
    plugged = time.monotonic()
    log.wait_for(r"^" + STAMP + r"COM5 \(.*\) is open and its card greeted: serving it$", seconds=5)
    assert exchange(machine, b"yre\r") == b"123"
    served = time.monotonic() - plugged
    print(f"\nadapter away under the host: served {served:.2f} s after its return")
    assert served <= 2.0
    machine.card.wait_for(b"*IDN?\r*IDN?\r")
    wait_until(lambda: len(notices()) == 3, 10, f"no event of the return: {machine.trace.new()}")
    assert [event[:2] for event in notices()] == [(INFORMATION, NOTICE_INFORMATION), (WARNING, NOTICE_WARNING),
                                                  (INFORMATION, NOTICE_INFORMATION)]
    assert notices()[2][2][0].startswith(r"serving COM5 (\\.\COM5) on TCP port ")
    assert log.text().count("TevgateService: started ") == 2, log.text()


def test_card_gone_and_back_without_a_client_is_told_in_the_log_and_as_events(service):
    """No client at all: under the host a card that goes is its line and a warning event within a second
    (the gateway looks at its port every half second), and one that is back an information event within
    2 s, opened again without a greeting and without a restart."""
    machine, log = service

    def notices():
        return [event for event in machine.trace.new() if event[1] in (NOTICE_INFORMATION, NOTICE_WARNING)]

    wait_until(lambda: len(notices()) == 1, 10, f"no event of the start: {machine.trace.new()}")
    machine.card.wait_for(b"*IDN?\r*IDN?\r")
    machine.card.unplug()
    unplugged = time.monotonic()
    wait_until(lambda: len(notices()) == 2, 5, f"no event of the card's going: {machine.trace.new()}")
    noticed = time.monotonic() - unplugged
    log.wait_for(rf"^{STAMP}COM5 \(\\\\\.\\COM5\) went away: every reply is No Response until it is back$")
    (kind, _, [gone]) = notices()[1]
    assert kind == WARNING and gone.startswith("without its card since "), gone
    card = machine.attach_card()
    card.answers[b"re\r"] = b"123\r"
    plugged = time.monotonic()
    wait_until(lambda: len(notices()) == 3, 5, f"no event of the card's return: {machine.trace.new()}")
    served = time.monotonic() - plugged
    print(f"\nno client under the host: the card's going an event after {noticed:.2f} s, its return after "
          f"{served:.2f} s")
    # The bounds with room for the event's way through the host and Wine's trace.
    assert noticed <= 1.5 and served <= 2.5
    log.wait_for(rf"^{STAMP}COM5 \(\\\\\.\\COM5\) is back: serving its card$")
    assert notices()[2][0] == INFORMATION and notices()[2][2][0].startswith(r"serving COM5 (\\.\COM5) on TCP port ")
    assert exchange(machine, b"yre\r") == b"123"
    assert card.take() == b"re\r"
    assert log.text().count("TevgateService: started ") == 1, log.text()


@pytest.mark.parametrize("answers, reported", [(True, 4), (False, 2)])
def test_running_once_the_gateway_listens(installed, answers, reported):
    """The service is RUNNING once its gateway listens: a start with a card that answers its greeting
    is RUNNING when net start returns (Wine's returns at the first report), and a client is served at
    once; a slower one is START_PENDING, its checkpoint growing, until the gateway listens."""
    machine, log, _ = installed
    if not answers:
        del machine.card.answers[b"*IDN?\r"]
    asked = time.monotonic()
    assert wine(machine, "net", "start", SERVICE).returncode == 0
    returned = time.monotonic() - asked
    # Each query's state, checkpoint and wait hint, until RUNNING.
    queries = []
    while not queries or queries[-1][0] != 4:
        queried = wine(machine, "sc", "query", SERVICE).stdout.decode(errors="replace")
        queries.append(tuple(int(re.search(rf"{name}\s+:\s+(\w+)", queried).group(1), 0)
                             for name in ("STATE", "CHECKPOINT", "WAIT_HINT")))
        assert time.monotonic() - asked < 20, log.text()
    assert exchange(machine, b"yre\r") == b"123"
    print(f"\nnet start with a card that {'answers' if answers else 'is silent'}: returned after "
          f"{returned:.2f} s, RUNNING after {time.monotonic() - asked:.2f} s; state, checkpoint, wait hint: "
          f"{sorted(set(queries))}")
    assert queries[0][0] == reported
    assert all(checkpoint >= 1 and hint == 3000 for _, checkpoint, hint in queries[:-1]), queries


@pytest.mark.parametrize("cause, code", [("entry", 1), ("port", 2), ("program", 3)])
def test_gateway_that_cannot_serve_leaves_the_service_stopped(installed, cause, code):
    """A services entry missing stops the service at once; a port another program holds, or a gateway
    that cannot be started, after five starts in a row, the waits between them divided by 10. The
    service is never RUNNING meanwhile, ends STOPPED with its own exit code, and one event names the
    cause; each try before is its restart's event."""
    machine, log, folder = installed
    holder = socket.socket()
    try:
        if cause == "entry":
            machine.launcher.write_services("")
        elif cause == "port":
            holder.bind(("0.0.0.0", machine.port))
            holder.listen()
        else:
            os.unlink(os.path.join(folder, "Tevgate.exe"))
        with time_divisor(machine, 10):
            wine(machine, "net", "start", SERVICE)
            seen = set()
            deadline = time.monotonic() + 20
            while state(machine) != 1:
                seen.add(state(machine))
                assert time.monotonic() < deadline, log.text()
        assert 4 not in seen, seen
        assert exit_codes(machine) == (1066, code)
    finally:
        holder.close()
    why = {"entry": f"{FOLDER}\\Tevgate.exe: unknown service Oxvellink: error code is 11004 - check SERVICES file",
           "port": f"another program holds TCP port {machine.port} of the Oxvellink service: Tevgate.exe could not "
                   "bind it in 5 starts in a row",
           "program": f'Tevgate.exe could not be started in 5 tries in a row, the last: cannot start "{FOLDER}'
                      '\\Tevgate.exe" 5: error 2'}[cause]
    log.wait_for(rf"^{STAMP}TevgateService: {SERVICE} stopped: {re.escape(why)}$")
    tried = {"entry": None, "port": (WARNING, ENDED, "0"),
             "program": (ERROR, NOT_STARTED, why.partition("the last: ")[2])}[cause]
    tries = [(tried[0], tried[1], [tried[2], str(wait), LOG]) for wait in (100, 200, 400, 800) if tried]
    machine.trace.wait_for((ERROR, CANNOT_SERVE, [SERVICE, why, LOG]))
    assert machine.trace.new() == [(INFORMATION, STARTED, [SERVICE, "COM5", LOG])] + tries + [
        (ERROR, CANNOT_SERVE, [SERVICE, why, LOG])]
    table = message_table(os.path.join(machine.launcher.bin_dir, "TevgateService.exe"))
    assert event_text(table, machine.trace.new()[-1]) == (
        f"{SERVICE} stopped: {why}. It is not started again: start it once that is put right. Its log is {LOG}.")
    assert log.text().count("TevgateService: started ") == (1 if cause == "entry" else 0 if cause == "program" else 5)
    # Failed, with the host's cause, while it is set to start automatically: a monitoring plugin's 2.
    code, rows = status(machine)
    assert (code, rows[0]["state"], rows[0]["reason"]) == (2, "failed", why), rows


def test_stop_ends_the_gateway_and_remove_deletes_the_service_and_its_event_source(service):
    machine, log = service
    log.wait_for(r" accepting a socket $")
    assert live_gateways(machine)
    assert wine(machine, "net", "stop", SERVICE).returncode == 0
    assert state(machine) == 1
    wait_until(lambda: not live_gateways(machine), 5, "the gateway outlived the stop")
    log.wait_for(rf"TevgateService: {SERVICE} stopped$")
    machine.trace.wait_for((INFORMATION, STOPPED, [SERVICE]))
    assert host(machine, "remove", "5") == (0, f"{SERVICE} stopped and removed\n")
    assert state(machine) is None
    assert event_source(machine) is None


def running_txt_steps(section):
    """The commands of a section of RUNNING.txt, as written for the card on COM2, for this test's COM5."""
    with open(os.path.join(SOURCE_DIR, "packaging/windows/RUNNING.txt")) as text:
        body = text.read().split(f"\n{section}\n{'-' * len(section)}\n")[1].split("\n\n\n")[0]
    steps = re.findall(r"^    (\S.*)$", body.split("\n---")[0], re.M)
    return [step.replace("Tevgate2", SERVICE).replace(" 2", " 5") for step in steps]


def test_service_as_running_txt_says(wine_machine):
    """RUNNING.txt's install and use of the service, each step as written, typed at a prompt in the
    folder the ZIP unpacked into: the programs installed, the card served once net start has returned,
    and after a net stop, a stop that waits and a remove, nothing left of the service."""
    machine = wine_machine
    card = machine.attach_card()
    card.answers[b"*IDN?\r"] = b"OXVEL,TEST CARD,0,1.0\r"
    card.answers[b"re\r"] = b"123\r"
    unpacked = os.path.join(machine.launcher.prefix, "drive_c", "unpacked")
    batch = os.path.join(machine.launcher.prefix, "drive_c", "step.cmd")
    folder = os.path.join(machine.launcher.prefix, FOLDER_IN_PREFIX)
    os.makedirs(unpacked)
    for name in ("Tevgate.exe", "TevgateService.exe"):
        shutil.copy(os.path.join(machine.launcher.bin_dir, name), unpacked)
    shutil.copy(os.path.join(SOURCE_DIR, "packaging/windows/RUNNING.txt"), unpacked)
    # Each command without the words beside it that say what it does.
    steps = [re.split(r"\s{2,}", step)[0] for step in running_txt_steps("The service")]
    assert steps == ['mkdir "%ProgramFiles%\\Tevgate"', 'copy *.exe "%ProgramFiles%\\Tevgate"',
                     'copy *.txt "%ProgramFiles%\\Tevgate"', 'cd /d "%ProgramFiles%\\Tevgate"',
                     "TevgateService install 5", f"net start {SERVICE}", f"sc query {SERVICE}", f"net stop {SERVICE}",
                     "TevgateService start 5", "TevgateService stop 5", "TevgateService remove 5", "TevgateService status"]
    where = unpacked
    try:
        for step in steps:
            with open(batch, "w") as typed:
                typed.write(f"@{step}\r\n")
            ran = subprocess.run(["wine", "cmd", "/c", r"C:\step.cmd"], cwd=where, capture_output=True, timeout=60,
                                 env=wine_environment(machine.launcher.prefix), stdin=subprocess.DEVNULL)
            out = ran.stdout.decode(errors="replace").replace("\r\n", "\n")
            assert ran.returncode == 0, (step, out, ran.stderr)
            if step.startswith("cd /d"):
                where = folder
            elif step.startswith("net start"):
                assert state(machine) == 4
                assert exchange(machine, b"yre\r") == b"123"
            elif step.startswith("sc query"):
                assert re.search(r"STATE\s+:\s+4\s+RUNNING", out), out
            elif step == "TevgateService start 5":
                assert state(machine) == 4
                assert exchange(machine, b"yre\r") == b"123"
            elif step == "TevgateService stop 5":
                assert out == f"{SERVICE} is stopped\n" and state(machine) == 1
            elif step.startswith("TevgateService remove"):
                assert out == f"{SERVICE} stopped and removed\n" and state(machine) is None
            elif step.endswith("status"):
                assert out.split("\n")[1:] == [""], out
        assert sorted(os.listdir(folder)) == ["RUNNING.txt", "Tevgate.exe", "TevgateService.exe"]
        assert event_source(machine) is None and not live_gateways(machine)
    finally:
        host(machine, "remove", "5")
        shutil.rmtree(unpacked)
        shutil.rmtree(folder, ignore_errors=True)
        if os.path.exists(batch):
            os.unlink(batch)


def test_upgrade_as_running_txt_says(installed):
    """RUNNING.txt's upgrade, each step as written, in the folder of the new programs, while a client
    holds its connection: the stop waits for it, the copies replace both programs, the same service,
    its event source and its log go on with the new ones."""
    machine, log, folder = installed
    assert wine(machine, "net", "start", SERVICE).returncode == 0
    log.wait_for(r" accepting a socket $")
    unpacked = os.path.join(machine.launcher.prefix, "drive_c", "upgrade")
    batch = os.path.join(machine.launcher.prefix, "drive_c", "step.cmd")
    os.makedirs(unpacked)
    try:
        # New programs: the same ones with bytes behind them, which a Windows program may carry.
        for program in ("Tevgate.exe", "TevgateService.exe"):
            with open(os.path.join(machine.launcher.bin_dir, program), "rb") as built, \
                    open(os.path.join(unpacked, program), "wb") as new:
                new.write(built.read() + b"new version")
        shutil.copy(os.path.join(SOURCE_DIR, "packaging/windows/RUNNING.txt"), unpacked)
        steps = running_txt_steps("Upgrading")
        assert steps == [f"TevgateService stop 5", r'copy /y *.exe "%ProgramFiles%\Tevgate"',
                         r'copy /y *.txt "%ProgramFiles%\Tevgate"', f"net start {SERVICE}"]
        with connect(machine) as client:
            client.sendall(b"y")
            log.wait_for(r"Message received: LL:1 Data: y $")
            for step in steps:
                # Typed at the prompt: a batch file hands cmd the line as it stands.
                with open(batch, "w") as typed:
                    typed.write(f"@{step}\r\n")
                ran = subprocess.run(["wine", "cmd", "/c", r"C:\step.cmd"], cwd=unpacked, capture_output=True,
                                     timeout=60, env=wine_environment(machine.launcher.prefix),
                                     stdin=subprocess.DEVNULL)
                assert ran.returncode == 0, (step, ran.stdout, ran.stderr)
                if step.startswith("TevgateService stop"):
                    assert ran.stdout.replace(b"\r\n", b"\n") == f"{SERVICE} is stopped\n".encode()
                    assert state(machine) == 1
                    # The gateway dropped the client at its time limit, then ended.
                    assert read_until_close(client) == b""
        for program in ("Tevgate.exe", "TevgateService.exe"):
            with open(os.path.join(folder, program), "rb") as installed_program, \
                    open(os.path.join(unpacked, program), "rb") as new:
                assert installed_program.read() == new.read(), program
        log.wait_for(r" accepting a socket $", count=2)
        assert exchange(machine, b"yre\r") == b"123"
        assert event_source(machine) == {"EventMessageFile": FOLDER + r"\TevgateService.exe", "TypesSupported": "0x7"}
        assert log.text().count(f"TevgateService: {SERVICE} is running") == 2
    finally:
        shutil.rmtree(unpacked)
        if os.path.exists(batch):
            os.unlink(batch)


def test_log_that_cannot_be_written_is_one_error_event_until_it_is_written_again(installed):
    machine, log, _ = installed
    os.makedirs(log.path)
    assert wine(machine, "net", "start", SERVICE).returncode == 0

    def served():
        try:
            return exchange(machine, b"yre\r") == b"123"
        except ConnectionRefusedError:
            return False

    def failures():
        return [event for event in machine.trace.new() if event[1] == LOG_NOT_WRITTEN]

    # No log to say when it listens: the gateway serves all the same.
    wait_until(served, 20, "the gateway never served")
    machine.trace.wait_for((INFORMATION, STARTED, [SERVICE, "COM5", LOG]))
    # Once it can be written, the log takes the lines that come: here a log found nearly full.
    older = os.path.join(log.folder, "older")
    with open(older, "wb") as filler:
        filler.write(b"an older line\r\n" * ((1024 * 1024 - 4096) // 15))
    os.rmdir(log.path)
    os.rename(older, log.path)
    assert exchange(machine, b"yre\r") == b"123"
    log.wait_for(r"^" + STAMP + r"Reply: 123$")
    assert len(failures()) == 1 and failures()[0][0] == ERROR and failures()[0][2][0] == LOG, failures()
    # Written again, a log that is lost again is reported again: its folder gone when it is rotated.
    away = log.folder + ".away"
    os.rename(log.folder, away)
    try:
        deadline = time.monotonic() + 30
        while len(failures()) < 2:
            assert time.monotonic() < deadline, failures()
            exchange(machine, b"n" + b"x" * 1000 + b"\r", half_close=True)
    finally:
        os.rename(away, log.folder)
    assert len(failures()) == 2 and failures()[1][0] == ERROR and failures()[1][2][0] == LOG, failures()
    assert exchange(machine, b"yre\r") == b"123"
    log.wait_for(r"^" + STAMP + r"Reply: 123$")


def test_log_found_full_at_the_start_is_rotated_at_the_first_line(installed):
    """The host counts the log's size from what it finds when it opens it, then what it writes."""
    machine, log, _ = installed
    found = b"an older line\r\n" * (1024 * 1024 // 15 + 1)
    with open(log.path, "wb") as full:
        full.write(found)
    assert wine(machine, "net", "start", SERVICE).returncode == 0
    log.wait_for(r" accepting a socket $")
    with open(os.path.join(log.folder, SERVICE + ".1.log"), "rb") as rotated:
        assert rotated.read() == found
    assert re.match(STAMP + rf"TevgateService: {SERVICE} is running", log.text()), log.text()[:200]


def test_log_is_rotated_by_size_and_stays_bounded(service):
    """The host counts what it writes: the log grows by the gateway's lines alone until it is rotated."""
    machine, log = service
    log.wait_for(r" accepting a socket $")
    # Each such request is echoed whole: about 1,100 bytes of log an exchange.
    request = b"n" + b"x" * 1000 + b"\r"

    def names():
        return sorted(os.listdir(log.folder))

    def holds_first_lines():
        # The first log's lines are gone once it has been rotated out: four rotations.
        for name in names():
            with open(os.path.join(log.folder, name), "rb") as older:
                if b" is running: " in older.read():
                    return True
        return False

    deadline = time.monotonic() + 120
    while holds_first_lines():
        assert time.monotonic() < deadline, names()
        for _ in range(200):
            exchange(machine, request, half_close=True)
    # The state record beside them, which is not rotated.
    assert names() == [f"{SERVICE}.1.log", f"{SERVICE}.2.log", f"{SERVICE}.3.log", f"{SERVICE}.log",
                       f"{SERVICE}.state"]
    sizes = [os.path.getsize(os.path.join(log.folder, name)) for name in names()]
    assert all(size <= 1024 * 1024 + 17 * 1024 for size in sizes), sizes
    assert all(size >= 1024 * 1024 for size in sizes[:3]), sizes


def test_service_starts_when_wine_starts_as_at_boot(service):
    """Wine's service manager starts the automatic services when Wine starts, as Windows does at boot."""
    machine, log = service
    log.wait_for(r" accepting a socket $")
    # Ends every Wine process of the prefix, the service's and its gateway's among them.
    start_wine(machine.launcher.prefix, "+eventlog", machine.trace.path)
    wait_until(lambda: state(machine) == 4, 20, "the service was not started with Wine")
    log.wait_for(rf"TevgateService: {SERVICE} is running", count=2)
    log.wait_for(r" accepting a socket $", count=2)
    assert exchange(machine, b"yre\r") == b"123"
    assert [event for event in machine.trace.new() if event[1] == STARTED] == [
        (INFORMATION, STARTED, [SERVICE, "COM5", LOG])] * 2


REFUSED = ("TevgateService: Tevgate6 not installed: Tevgate5 is installed already on the port of the services "
           "entry Oxvellink, which Tevgate6 would use too (every gateway listens on the port of its services "
           "entry); name another entry (TevgateService install 6 <servicesEntry>), or remove Tevgate5 first\n")


LISTED = "Oxvellink\t{port}/tcp\nOxvellinkSame\t{port}/tcp\nOxvellink6\t{other}/tcp\n"


@pytest.mark.parametrize("entry, services, status, out", [
    (None, LISTED, 1, REFUSED),
    ("Oxvellink", LISTED, 1, REFUSED),
    ("OxvellinkSame", LISTED, 1, REFUSED),
    ("Oxvellink6", LISTED, 0,
     "Tevgate6 installed: the gateway on COM6, started at boot as NT AUTHORITY\\LocalService\n"
     "  it listens on the port of the services entry Oxvellink6 (TCP port {other})\n"
     "  net start Tevgate6   starts it now; its log is C:\\ProgramData\\Tevgate\\Tevgate6.log\n"),
    # The same entry, even one that the services file lacks yet, is the same port.
    ("Oxvellink", "", 1, REFUSED),
    # An entry the services file lacks is refused in the gateway's words.
    ("Oxvellink6", "", 1,
     "TevgateService: Tevgate6 not installed: C:\\Program Files\\Tevgate\\Tevgate.exe: unknown service "
     "Oxvellink6: error code is 11004 - check SERVICES file\n"),
])
def test_second_service_is_refused_only_on_the_same_port(service, entry, services, status, out):
    """Every gateway listens on the port of its services entry: a second service is refused where its
    entry gives the port of one installed already, by name or by number."""
    machine, _ = service
    other = reserve_port()
    machine.launcher.write_services(services.format(port=machine.port, other=other))
    try:
        assert host(machine, "install", "6", *([entry] if entry else [])) == (status, out.format(other=other))
    finally:
        host(machine, "remove", "6")


@pytest.mark.parametrize("instance, served", INSTANCE_NAMES)
def test_install_takes_the_names_that_the_units_take(wine_machine, instance, served):
    """A service's COM port is its number, 1 to 256 without a leading zero, as for Tevgate@ under systemd:
    install refuses every other name with the same words, before its usage, and installs nothing."""
    folder = copy_programs(wine_machine)
    try:
        status, out = host(wine_machine, "install", instance)
        if served:
            assert (status, out) == (
                0, f"Tevgate{instance} installed: the gateway on COM{instance}, started at boot as NT AUTHORITY\\"
                   f"LocalService\n  net start Tevgate{instance}   starts it now; its log is "
                   f"C:\\ProgramData\\Tevgate\\Tevgate{instance}.log\n")
        else:
            _, usage = host(wine_machine)
            assert (status, out) == (1, f"TevgateService: {NO_COM_PORT.format(instance=instance)}\n{usage}")
            assert wine(wine_machine, "sc", "query", f"Tevgate{instance}").returncode != 0
    finally:
        if served:
            host(wine_machine, "remove", instance)
        else:
            # A name installed against the rule, which remove would refuse in turn.
            wine(wine_machine, "sc", "delete", f"Tevgate{instance}")
            wine(wine_machine, "reg", "delete", rf"{EVENT_SOURCE[:-len(SERVICE)]}Tevgate{instance}", "/f")
        shutil.rmtree(folder)


@contextlib.contextmanager
def answer_held_by_the_card(machine, log):
    """A client whose yre has reached the card once the gateway waits for clients, the card's answer a
    second away."""
    log.wait_for(r" accepting a socket $")
    machine.card.delay = 1.0
    with connect(machine) as client:
        client.sendall(b"yre\r")
        machine.card.wait_for(b"re\r")
        yield client


def test_stop_finishes_the_exchange_in_flight(service):
    """net stop while an exchange is served: the gateway sees the host's stop event, sends its reply,
    closes, and ends; the service stops cleanly."""
    machine, log = service
    with answer_held_by_the_card(machine, log) as client:
        stopping = subprocess.Popen(["wine", "net", "stop", SERVICE], env={**os.environ, **machine.launcher.environment()},
                                    stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        assert read_until_close(client) == b"123"
    assert stopping.wait(30) == 0
    assert state(machine) == 1
    wait_until(lambda: not live_gateways(machine), 5, "the gateway outlived the stop")
    log.wait_for(r"stop requested: the gateway ends, and no exchange was cut$")
    log.wait_for(rf"TevgateService: {SERVICE} stopped$")


def test_lines_are_in_the_log_while_the_gateway_waits_in_the_order_printed(service):
    """The gateway gathers its lines between two waits: each is in the log before the gateway waits, for
    the card's answer, for the rest of a request, after a time limit, for the next client; standard
    error's among standard output's in the order printed."""
    machine, log = service
    with answer_held_by_the_card(machine, log) as client:
        # Within the second the card takes to answer.
        log.wait_for(rf"^{STAMP} Message received: LL:4 Data: yre\\r $", seconds=0.8)
        assert read_until_close(client) == b"123"
    machine.card.delay = 0
    with connect(machine, timeout=15) as client:
        client.sendall(b"yr")
        log.wait_for(rf"^{STAMP}socket \d+ accepted as fd = \d+\n{STAMP} Message received: LL:2 Data: yr $",
                     seconds=5)
        # The request's time limit: its line, and the next accept's, while the gateway waits for a client.
        assert read_until_close(client) == b""
    log.wait_for(rf"^{STAMP}no complete request within 10 seconds: dropping the client\n{STAMP}terminating socket "
                 rf"\d+\n{STAMP} accepting a socket $")
    assert exchange(machine, b"yr", half_close=True) == b"No Response"
    log.wait_for(rf"^{STAMP} Message received: LL:2 Data: yr \n{STAMP}the client closed before its carriage "
                 rf"return: its command is not sent to the card\n{STAMP}Reply: No Response\n{STAMP}terminating "
                 rf"socket \d+\n{STAMP} accepting a socket $")


def test_service_on_its_own_services_entry(wine_machine):
    """install 5 Oxvellink5: the gateway listens on that entry's port, and a client reaches it by name."""
    card = wine_machine.attach_card()
    card.answers[b"re\r"] = b"55\r"
    other = reserve_port()
    wine_machine.launcher.write_services(f"Oxvellink5\t{other}/tcp\n")
    log = Log(wine_machine)
    for name in os.listdir(log.folder) if os.path.isdir(log.folder) else []:
        os.unlink(os.path.join(log.folder, name))
    folder = copy_programs(wine_machine)
    try:
        assert host(wine_machine, "install", "5", "Oxvellink5")[0] == 0
        assert wine(wine_machine, "net", "start", SERVICE).returncode == 0
        log.wait_for(r"TevgateService: the gateway listens on the port of the services entry Oxvellink5$")
        log.wait_for(r" accepting a socket $")
        with socket.create_connection(("127.0.0.1", other), timeout=10) as client:
            client.sendall(b"yre\r")
            assert read_until_close(client) == b"55"
    finally:
        host(wine_machine, "remove", "5")
        wait_until(lambda: not live_gateways(wine_machine), 10, "a gateway outlived its service")
        shutil.rmtree(folder)


# The most one client can have the gateway write into the log within its 10 s (Tevgate(8)): the echoes
# of a request of 1,024 bytes that each take four characters, each byte a piece of its own, each line
# behind its time and ended by CR LF.
MOST_ECHO_LINES = 1024
MOST_ECHO_BYTES = sum(len(f"{'2026-12-23 17:20:30.712'}  Message received: LL:1 Data: {'.' * 4 * k} \r\n")
                      for k in range(1, 1025))


@pytest.mark.parametrize("what, byte, escaped", [
    ("newlines", b"\n", rb"\n"),
    ("escape bytes", b"\x1b", rb"\x1b"),
])
def test_dripped_request_is_one_log_line_a_piece(service, what, byte, escaped):
    """A request of 1,024 bytes dripped a byte every 3 ms: each piece the gateway receives is one line
    of the log, its bytes escaped, within the most that one client can make it write."""
    machine, log = service
    log.wait_for(r" accepting a socket $")
    started = time.monotonic()
    with connect(machine) as client:
        client.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        for _ in range(1024):
            client.sendall(byte)
            time.sleep(0.003)
        assert read_until_close(client) == b""
    dripped = time.monotonic() - started
    # The end of the pass; the log may have been rotated meanwhile: its generations, oldest first.
    log.wait_for(rf"^{STAMP}terminating socket \d+\n{STAMP} accepting a socket $")
    text = b""
    for name in [f"{SERVICE}.{generation}.log" for generation in (3, 2, 1)] + [f"{SERVICE}.log"]:
        if os.path.exists(os.path.join(log.folder, name)):
            with open(os.path.join(log.folder, name), "rb") as part:
                text += part.read()
    lines = text.split(b"\r\n")[:-1]
    accepted = [index for index, line in enumerate(lines) if re.match(STAMP.encode() + rb"socket \d+ accepted", line)]
    passed = lines[accepted[-1]:]
    assert all(re.match(STAMP.encode(), line) for line in passed), passed[:5]
    echoes = [re.fullmatch(STAMP.encode() + rb" Message received: LL:(\d+) Data: (.*) ", line) for line in passed]
    so_far = 0
    for echo in filter(None, echoes):
        so_far += int(echo.group(1))
        assert echo.group(2) == escaped * so_far
    assert so_far == 1024
    pieces = sum(1 for echo in echoes if echo)
    written = sum(len(line) + 2 for echo, line in zip(echoes, passed) if echo)
    assert pieces <= MOST_ECHO_LINES and written <= MOST_ECHO_BYTES
    # Besides the echoes: the accept, the refused write (longer than 511 bytes), the end of the pass and
    # the next accept.
    assert len(passed) - pieces == 5, [line for echo, line in zip(echoes, passed) if not echo]
    print(f"\nservice log, {what} dripped: {pieces} pieces in {dripped:.1f} s, {len(passed)} lines, {written} "
          f"bytes of echoes (at most {MOST_ECHO_LINES} lines, {MOST_ECHO_BYTES} bytes)")


def test_events_go_quiet_at_the_minutes_wait_until_a_run_has_lasted(installed):
    """With the host's times divided by 60: a gateway that served and then cannot be started again is
    an error event per try until the wait is at its longest, one event says so and then none; a run
    that lasted makes the next end an event again, with the first wait."""
    machine, log, folder = installed
    with time_divisor(machine, 60):
        gateway = os.path.join(folder, "Tevgate.exe")
        assert wine(machine, "net", "start", SERVICE).returncode == 0
        log.wait_for(r" accepting a socket $")
        os.rename(gateway, gateway + ".away")
        kill_gateway(machine, log)
        longest, first = "1000", "16"
        log.wait_for(rf"TevgateService: starting it again in {longest} ms$", seconds=20)
        failure = f'cannot start "{FOLDER}\\Tevgate.exe" 5: error 2'
        machine.trace.wait_for((ERROR, KEEPS_ENDING, [failure, longest, LOG]))
        quiet_from = len(machine.trace.new())
        log.wait_for(rf"TevgateService: starting it again in {longest} ms$", count=4, seconds=10)
        assert machine.trace.new()[quiet_from:] == []
        os.rename(gateway + ".away", gateway)
        log.wait_for(r" accepting a socket $", count=2, seconds=10)
        # Far longer than the short run's 10 s / 60.
        time.sleep(1)
        kill_gateway(machine, log, count=2)
        status = log.wait_for(rf"TevgateService: Tevgate.exe ended with status (\d+); "
                              rf"starting it again in {first} ms$")[0]
        machine.trace.wait_for((WARNING, ENDED, [status, first, LOG]))


def test_stop_ends_a_gateway_that_outlasts_the_grace(service):
    """With the host's times divided by 10 the stop's grace, the longest exchange and a second, is 2,398
    ms: a client that sends nothing holds the gateway for its 10 s, so the host ends the gateway at the
    grace's end and the service stops."""
    machine, log = service
    assert wine(machine, "net", "stop", SERVICE).returncode == 0
    wait_until(lambda: state(machine) == 1, 20, "the service never stopped")
    with time_divisor(machine, 10):
        assert wine(machine, "net", "start", SERVICE).returncode == 0
        log.wait_for(r" accepting a socket $", count=2)
        with connect(machine) as client:
            client.sendall(b"y")
            log.wait_for(r"Message received: LL:1 Data: y $")
            stopping = subprocess.Popen(["wine", "net", "stop", SERVICE],
                                        env=wine_environment(machine.launcher.prefix), stdin=subprocess.DEVNULL,
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            stopped_at = time.monotonic()
            try:
                assert read_until_close(client) == b""
                ended = time.monotonic() - stopped_at
                wait_until(lambda: state(machine) == 1, 10, "the service never stopped")
            finally:
                stopping.wait(30)
        print(f"\nthe gateway ended {ended * 1000:.0f} ms after the stop, with a grace of 2398 ms")
        # The grace's timer starts when the host gets the stop, after `stopped_at`.
        assert 2.3 <= ended <= 4.5
        assert not live_gateways(machine)
        assert "no complete request within" not in log.text()


@pytest.mark.parametrize("divisor, first_wait", [(0, 1000), (2000, 16)])
def test_time_divisor_of_0_divides_nothing(installed, divisor, first_wait):
    """A TimeDivisor of 0 is taken as none, and one above 60 as 60: the host restarts the gateway after
    its whole second, or its 16 ms, and stops it cleanly, where a division by 0 would have ended the
    host and a larger divisor would have it start the gateway in a spin."""
    machine, log, _ = installed
    with time_divisor(machine, divisor):
        assert wine(machine, "net", "start", SERVICE).returncode == 0
        log.wait_for(r" accepting a socket $")
        kill_gateway(machine, log)
        log.wait_for(rf"TevgateService: Tevgate.exe ended with status \d+; starting it again in {first_wait} ms$")
        log.wait_for(r" accepting a socket $", count=2)
        assert exchange(machine, b"yre\r") == b"123"
        assert wine(machine, "net", "stop", SERVICE).returncode == 0
        wait_until(lambda: state(machine) == 1, 20, "the service never stopped")
    log.wait_for(r"stop requested: the gateway ends, and no exchange was cut$")
    log.wait_for(rf"TevgateService: {SERVICE} stopped$")


@pytest.mark.parametrize("command, said, left", [
    ("stop", f"{SERVICE} is stopped\n", 1),
    ("remove", f"{SERVICE} stopped and removed\n", None),
])
def test_stop_and_remove_wait_for_a_service_stopping_already(service, command, said, left):
    """A client that has sent nothing holds a stop up to its 10 s, and Wine's net stop returns while the
    service is STOP_PENDING: stop and remove then wait until it is STOPPED (remove until it is gone),
    and an install right after a remove works."""
    machine, log = service
    log.wait_for(r" accepting a socket $")
    with connect(machine) as client:
        client.sendall(b"y")
        log.wait_for(r"Message received: LL:1 Data: y $")
        assert wine(machine, "net", "stop", SERVICE).returncode == 0
        assert state(machine) == 3
        asked = time.monotonic()
        assert host(machine, command, "5") == (0, said)
        waited = time.monotonic() - asked
        assert read_until_close(client) == b""
    print(f"\n{command} of a service stopping already: {waited:.1f} s")
    assert waited >= 3
    assert state(machine) == left
    assert not live_gateways(machine)
    if command == "remove":
        assert host(machine, "install", "5")[0] == 0


def test_stop_before_the_gateway_watches_ends_it_at_once(service):
    """A card that does not answer its greeting keeps the gateway that the host starts again starting
    for over a second: a stop then ends it at once, before it listens, for it has not yet said that it
    watches the stop event (the one before it had)."""
    machine, log = service
    log.wait_for(r" accepting a socket $")
    del machine.card.answers[b"*IDN?\r"]
    machine.card.take()
    kill_gateway(machine, log)
    log.gateway_process(2)
    machine.card.wait_for(b"*IDN?\r")
    assert host(machine, "stop", "5") == (0, f"{SERVICE} is stopped\n")
    assert log.text().count("server is now listening") == 1
    assert not live_gateways(machine)


STATUS_HEADER = ["INSTANCE", "PORT", "DEVICE", "STATE", "SINCE", "ANSWERED", "NO_RESPONSE", "LAST_ANSWER", "REASON"]
STATUS_KEYS = ["instance", "port", "device", "state", "since", "answered", "no_response", "last_answer", "reason"]
CLOCK = r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d"


def status(machine):
    """TevgateService status, as a table and as JSON: the exit status and the JSON's rows, the table's
    cells checked against them. A state that changes between the two runs is asked again."""
    for _ in range(5):
        table_status, table = host(machine, "status")
        json_status, text = host(machine, "status", "--json")
        lines = table.split("\n")[:-1]
        assert lines[0].split() == STATUS_HEADER, table
        starts = [match.start() for match in re.finditer(r"\S+", lines[0])]
        cells = [[line[start:end].strip() for start, end in zip(starts, starts[1:] + [None])] for line in lines[1:]]
        rows = json.loads(text)
        for row in rows:
            assert list(row) == STATUS_KEYS, text
            for key in ("port", "answered", "no_response"):
                assert row[key] is None or type(row[key]) is int, row
        # The table shows control characters as "?".
        shown = [["-" if row[key] is None else re.sub(r"[\x00-\x1f\x7f]", "?", str(row[key])) for key in STATUS_KEYS]
                 for row in rows]
        if table_status == json_status and cells == shown:
            return json_status, rows
    raise AssertionError((table, text))


def test_status_shows_every_card_service_in_com_order(installed):
    """Tevgate5 with its card and Tevgate10 without a device: one row each, COM5 before COM10, from the
    service manager and the gateways' last state lines; the exit status of a monitoring plugin."""
    machine, log, folder = installed
    other = reserve_port()
    machine.launcher.write_services(f"Oxvellink\t{machine.port}/tcp\nOxvellink10\t{other}/tcp\n"
                                    f"Oxvellink2\t{reserve_port()}/tcp\n")
    ten = Log(machine)
    ten.path = os.path.join(ten.folder, "Tevgate10.log")
    try:
        assert host(machine, "install", "10", "Oxvellink10")[0] == 0
        assert host(machine, "install", "2", "Oxvellink2")[0] == 0
        # Installed, set to start automatically, never started; in the COM numbers' order, whatever the
        # service manager's.
        code, rows = status(machine)
        assert code == 2
        assert [(row["instance"], row["state"], row["reason"]) for row in rows] == [
            ("COM2", "stopped", "not started"), ("COM5", "stopped", "not started"),
            ("COM10", "stopped", "not started")]
        assert host(machine, "remove", "2")[0] == 0
        # What the gateway and the host last told is data: its texts escaped, its times and figures taken.
        device = '\x1b"\\\x7f'
        with open(os.path.join(log.folder, SERVICE + ".state"), "wb") as record:
            record.write(f"serving COM5 ({device}) on TCP port 7 of the Oxvellink service since 2026-12-31 08:00:02; "
                         "exchanges since the gateway started at 2026-12-31 08:00:01: 3 answered, 1 No Response, 0 "
                         "without reply; last answer from the card: 2026-12-31 08:00:09\r\n"
                         "2026-12-31 08:01:00 stopped on request\r\n".encode())
        assert '"device": "\\u001b\\"\\\\\\u007f"' in host(machine, "status", "--json")[1]
        code, rows = status(machine)
        assert rows[0] == {"instance": "COM5", "port": 7, "device": device, "state": "stopped",
                           "since": "2026-12-31 08:01:00", "answered": 3, "no_response": 1,
                           "last_answer": "2026-12-31 08:00:09", "reason": "stopped on request"}
        assert host(machine, "status")[1].split("\n")[1].split()[2] == '?"\\?'
        # A record from before the system started tells of no run the system knows.
        os.utime(os.path.join(log.folder, SERVICE + ".state"), (946684800, 946684800))
        assert status(machine)[1][0] == {**dict.fromkeys(STATUS_KEYS), "instance": "COM5", "state": "stopped",
                                         "reason": "not started"}
        assert wine(machine, "net", "start", SERVICE).returncode == 0
        assert wine(machine, "net", "start", "Tevgate10").returncode == 0
        log.wait_for(r" accepting a socket $")
        ten.wait_for(r" accepting a socket $")
        assert exchange(machine, b"yre\r") == b"123"
        code, rows = status(machine)
        assert code == 1, rows
        serving_row, waiting_row = rows
        assert serving_row["instance"] == "COM5" and serving_row["state"] == "serving", rows
        assert (serving_row["port"], serving_row["device"], serving_row["reason"]) == (machine.port, r"\\.\COM5", None)
        # The figures as the gateway last told them: at its change of state, before the exchange.
        assert (serving_row["answered"], serving_row["no_response"], serving_row["last_answer"]) == (0, 0, None)
        assert re.fullmatch(CLOCK, serving_row["since"]), serving_row
        assert waiting_row == {**waiting_row, "instance": "COM10", "port": other, "device": r"\\.\COM10",
                               "state": "waiting", "answered": 0, "no_response": 0, "last_answer": None,
                               "reason": "COM open failed: Port=COM10 Error=2 - File not found."}, waiting_row
        # The card gone, after an exchange it answered: its figures come with the change.
        machine.card.unplug()
        wait_until(lambda: status(machine)[1][0]["state"] == "gone", 10, "the card's going never shown")
        code, rows = status(machine)
        assert code == 1 and rows[0]["answered"] == 1 and rows[0]["reason"] == "the device went away", rows
        assert re.fullmatch(CLOCK, rows[0]["last_answer"]), rows
        assert host(machine, "stop", "10") == (0, "Tevgate10 is stopped\n")
        code, rows = status(machine)
        assert code == 2
        assert (rows[1]["state"], rows[1]["reason"], rows[1]["answered"]) == ("stopped", "stopped on request", 0)
        assert host(machine, "remove", "10")[0] == 0
        state_file = os.path.join(ten.folder, "Tevgate10.state")
        assert not os.path.exists(state_file)
        card = machine.attach_card()
        card.answers[b"re\r"] = b"123\r"
        wait_until(lambda: status(machine)[0] == 0, 10, "the card's return never shown")
        assert [row["state"] for row in status(machine)[1]] == ["serving"]
        # A gateway the host cannot start again: running, and waiting for it.
        os.rename(os.path.join(folder, "Tevgate.exe"), os.path.join(folder, "Tevgate.away"))
        kill_gateway(machine, log)
        log.wait_for("TevgateService: cannot start ")
        code, rows = status(machine)
        assert (code, rows[0]["state"]) == (1, "waiting"), rows
        assert rows[0]["reason"] == f'restarting after: cannot start "{FOLDER}\\Tevgate.exe" 5: error 2', rows
    finally:
        host(machine, "remove", "10")
        host(machine, "remove", "2")
        if os.path.exists(os.path.join(folder, "Tevgate.away")):
            os.rename(os.path.join(folder, "Tevgate.away"), os.path.join(folder, "Tevgate.exe"))


def test_status_is_unknown_when_the_service_manager_cannot_be_asked(wine_machine, tmp_path):
    """A monitoring plugin's 3, with the error: a prefix of its own whose service manager is not there
    (Wine's services.exe disabled), and a command line that status does not take."""
    env = {**os.environ, "WINEPREFIX": str(tmp_path / "prefix"), "WINEDEBUG": "-all",
           "WINEDLLOVERRIDES": "services.exe=d;mscoree,mshtml="}
    program = os.path.join(wine_machine.launcher.bin_dir, "TevgateService.exe")
    try:
        ran = subprocess.run(["wine", program, "status"], env=env, stdin=subprocess.DEVNULL, capture_output=True,
                             timeout=90)
        assert (ran.returncode, ran.stdout.replace(b"\r\n", b"\n")) == (
            3, b"TevgateService: opening the service manager failed: error 1722 - RPC server unavailable.\n"), ran
        ran = subprocess.run(["wine", program, "status", "--table"], env=env, stdin=subprocess.DEVNULL,
                             capture_output=True, timeout=30)
        assert ran.returncode == 3 and b"status [--json]" in ran.stdout, ran
    finally:
        # The prefix's own server, which this test started.
        subprocess.run(["wineserver", "-k"], env=env, check=False)
        subprocess.run(["wineserver", "-w"], env=env, check=False)
        # Some 600 MB, which pytest would keep for a while.
        shutil.rmtree(env["WINEPREFIX"], ignore_errors=True)
