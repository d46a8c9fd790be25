"""TevgateService under Wine's own service manager: installed, started, keeping the gateway running
through kills and a missing device, logging with times and within bounded disk, stopped and removed."""

import os
import re
import socket
import subprocess
import time

import pytest

from conftest import connect, exchange, read_until_close, reserve_port

SERVICE = "Tevgate5"
STAMP = r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} "


@pytest.fixture
def wine_machine(machine):
    if machine.launcher.name != "wine":
        pytest.skip("the service host is a Windows program, run under Wine's service manager")
    return machine


def wine(machine, *args, timeout=60):
    env = {**os.environ, **machine.launcher.environment()}
    return subprocess.run(["wine", *args], env=env, stdin=subprocess.DEVNULL, capture_output=True,
                          timeout=timeout)


def host(machine, *args):
    ran = wine(machine, os.path.join(machine.launcher.bin_dir, "TevgateService.exe"), *args)
    return ran.returncode, ran.stdout.decode(errors="replace").replace("\r\n", "\n")


def state(machine):
    queried = wine(machine, "sc", "query", SERVICE).stdout.decode(errors="replace")
    found = re.search(r"STATE\s+:\s+(\d+)", queried)
    return int(found.group(1)) if found else None


def live_gateways(machine):
    """The Tevgate.exe processes of this test's Wine prefix that run, found by their command lines and
    environments: other prefixes' (another test run's) are not this test's; zombies do not run."""
    prefix = f"WINEPREFIX={machine.launcher.prefix}".encode()
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as cmdline, open(f"/proc/{pid}/stat") as stat, \
                    open(f"/proc/{pid}/environ", "rb") as environ:
                if b"\\Tevgate.exe" in cmdline.read() and stat.read().rsplit(")", 1)[1].split()[0] != "Z" and \
                        prefix in environ.read().split(b"\0"):
                    found.append(int(pid))
        except OSError:
            pass
    return found


def wait_until(condition, seconds, what):
    deadline = time.monotonic() + seconds
    while not condition():
        assert time.monotonic() < deadline, what
        time.sleep(0.05)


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


@pytest.fixture
def service(wine_machine):
    """Tevgate5 installed and started, serving a card that answers at once; stopped and removed after."""
    card = wine_machine.attach_card()
    card.answers[b"*IDN?\r"] = b"OXVEL,TEST CARD,0,1.0\r"
    card.answers[b"re\r"] = b"123\r"
    log = Log(wine_machine)
    for name in os.listdir(log.folder) if os.path.isdir(log.folder) else []:
        os.unlink(os.path.join(log.folder, name))
    status, out = host(wine_machine, "install", "5")
    assert status == 0, out
    assert out == (f"{SERVICE} installed: the gateway on COM5, started at boot as NT AUTHORITY\\LocalService\n"
                   f"  net start {SERVICE}   starts it now; its log is C:\\ProgramData\\Tevgate\\{SERVICE}.log\n")
    try:
        assert wine(wine_machine, "net", "start", SERVICE).returncode == 0
        yield wine_machine, log
    finally:
        host(wine_machine, "remove", "5")
    wait_until(lambda: not live_gateways(wine_machine), 10, "a gateway outlived its service")


def test_service_serves_and_logs_each_line_with_its_time(service):
    machine, log = service
    assert state(machine) == 4
    log.wait_for(r"^" + STAMP + r" accepting a socket $")
    assert exchange(machine, b"yre\r") == b"123"
    log.wait_for(r"^" + STAMP + r"Reply: 123$")
    lines = log.text().split("\n")[:-1]
    assert all(re.match(STAMP, line) for line in lines), lines
    assert re.match(STAMP + rf"TevgateService: {SERVICE} is running: it serves COM5 with Tevgate.exe$", lines[0])
    assert re.match(STAMP + r'TevgateService: started ".*\\Tevgate.exe" 5 \(process \d+\)$', lines[1])


def test_killed_gateway_is_started_again_within_two_seconds(service):
    machine, log = service
    log.wait_for(r" accepting a socket $")
    killed_at = time.monotonic()
    assert wine(machine, "taskkill", "/f", "/im", "Tevgate.exe").returncode == 0
    log.wait_for(r"TevgateService: started ", count=2)
    log.wait_for(r" accepting a socket $", count=2)
    assert time.monotonic() - killed_at <= 2.5
    assert exchange(machine, b"yre\r") == b"123"
    assert re.search(r"TevgateService: Tevgate.exe ended with status \d+; starting it again in 1000 ms\n"
                     + STAMP + r'TevgateService: started ', log.text())


def test_gateway_without_its_device_is_started_again_with_growing_waits(service):
    machine, log = service
    log.wait_for(r" accepting a socket $")
    os.unlink(machine.launcher.device_link("COM5"))
    wine(machine, "taskkill", "/f", "/im", "Tevgate.exe")
    ended = log.wait_for(rf"^({STAMP})TevgateService: Tevgate.exe ended with status -?\d+; "
                         r"starting it again in (\d+) ms$", count=4, seconds=30)
    assert [int(wait) for _, wait in ended[:4]] == [1000, 2000, 4000, 8000]
    starts = re.findall(rf"^({STAMP})TevgateService: started ", log.text(), re.M)

    def seconds(stamp):
        hours, minutes, rest = stamp.split()[1].split(":")
        return int(hours) * 3600 + int(minutes) * 60 + float(rest)

    # Each start follows the wait its end announced.
    for (end_stamp, wait), start_stamp in zip(ended[:3], starts[1:4]):
        assert seconds(start_stamp) - seconds(end_stamp) >= int(wait) / 1000 - 0.05
    assert "COM open failed: Port=COM5 Error=2" in log.text()
    machine.launcher.link_device("COM5", machine.card.slave_path)
    wait_until(lambda: log.text().count(" accepting a socket ") >= 2, 20, log.text()[-1000:])
    assert exchange(machine, b"yre\r") == b"123"


def test_stop_ends_the_gateway_and_remove_deletes_the_service(service):
    machine, log = service
    log.wait_for(r" accepting a socket $")
    assert live_gateways(machine)
    assert wine(machine, "net", "stop", SERVICE).returncode == 0
    assert state(machine) == 1
    wait_until(lambda: not live_gateways(machine), 5, "the gateway outlived the stop")
    log.wait_for(rf"TevgateService: {SERVICE} stopped$")
    assert host(machine, "remove", "5") == (0, f"{SERVICE} stopped and removed\n")
    assert state(machine) is None


def test_log_is_rotated_by_size_and_stays_bounded(service):
    machine, log = service
    log.wait_for(r" accepting a socket $")
    filler = ("x" * 99 + "\n").encode() * 10486
    for rotation in range(1, 6):
        with open(log.path, "ab") as current:
            current.write(filler)
        assert exchange(machine, b"yre\r") == b"123"
        wait_until(lambda: os.path.getsize(log.path) < len(filler), 10, "the log was not rotated")
        log.wait_for(r"Reply: 123$")
    names = sorted(os.listdir(log.folder))
    assert names == [f"{SERVICE}.1.log", f"{SERVICE}.2.log", f"{SERVICE}.3.log", f"{SERVICE}.log"]
    assert sum(os.path.getsize(os.path.join(log.folder, name)) for name in names) <= 4 * (len(filler) + 4096)


def test_service_starts_when_wine_starts_as_at_boot(service):
    """Wine's service manager starts the automatic services when Wine starts, as Windows does at boot."""
    machine, log = service
    log.wait_for(r" accepting a socket $")
    env = {**os.environ, **machine.launcher.environment()}
    # Ends every Wine process, the service's and its gateway's among them.
    subprocess.run(["wineserver", "-k"], env=env, check=False)
    wait_until(lambda: not live_gateways(machine), 10, "the gateway outlived Wine")
    # The server and the first program, which starts Wine's services, keep their streams: none of the
    # test's, which the test runner waits on.
    for argv in (["wineserver", "-p"], ["wine", "cmd", "/c", "exit"]):
        subprocess.run(argv, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, check=True)
    wait_until(lambda: state(machine) == 4, 20, "the service was not started with Wine")
    log.wait_for(rf"TevgateService: {SERVICE} is running", count=2)
    log.wait_for(r" accepting a socket $", count=2)
    assert exchange(machine, b"yre\r") == b"123"


REFUSED = ("TevgateService: Tevgate6 not installed: Tevgate5 is installed already on the port of the services "
           "entry Oxvellink, which Tevgate6 would use too (every gateway listens on the port of its services "
           "entry); name another entry (TevgateService install 6 <servicesEntry>), or remove Tevgate5 first\n")


@pytest.mark.parametrize("entry, status, out", [
    (None, 1, REFUSED),
    ("Oxvellink", 1, REFUSED),
    ("OxvellinkSame", 1, REFUSED),
    ("Oxvellink6", 0, "Tevgate6 installed: the gateway on COM6, started at boot as NT AUTHORITY\\LocalService\n"
                      "  it listens on the port of the services entry Oxvellink6 (TCP port {other})\n"
                      "  net start Tevgate6   starts it now; its log is C:\\ProgramData\\Tevgate\\Tevgate6.log\n"),
])
def test_second_service_is_refused_only_on_the_same_port(service, entry, status, out):
    """Every gateway listens on the port of its services entry: a second service is refused where its
    entry gives the port of one installed already, by name or by number."""
    machine, _ = service
    other = reserve_port()
    machine.launcher.write_services(f"Oxvellink\t{machine.port}/tcp\nOxvellinkSame\t{machine.port}/tcp\n"
                                    f"Oxvellink6\t{other}/tcp\n")
    try:
        assert host(machine, "install", "6", *([entry] if entry else [])) == (status, out.format(other=other))
    finally:
        host(machine, "remove", "6")


def test_stop_finishes_the_exchange_in_flight(service):
    """net stop while an exchange is served: the gateway sees the host's stop event, sends its reply,
    closes, and ends; the service stops cleanly."""
    machine, log = service
    log.wait_for(r" accepting a socket $")
    machine.card.delay = 1.0
    with connect(machine) as client:
        client.sendall(b"yre\r")
        machine.card.wait_for(b"re\r")
        stopping = subprocess.Popen(["wine", "net", "stop", SERVICE], env={**os.environ, **machine.launcher.environment()},
                                    stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        assert read_until_close(client) == b"123"
    assert stopping.wait(30) == 0
    assert state(machine) == 1
    wait_until(lambda: not live_gateways(machine), 5, "the gateway outlived the stop")
    log.wait_for(r"stop requested: no exchange in flight, the gateway ends$")
    log.wait_for(rf"TevgateService: {SERVICE} stopped$")


def test_service_on_its_own_services_entry(wine_machine):
    """install 5 Oxvellink5: the gateway listens on that entry's port, and a client reaches it by name."""
    card = wine_machine.attach_card()
    card.answers[b"re\r"] = b"55\r"
    other = reserve_port()
    wine_machine.launcher.write_services(f"Oxvellink5\t{other}/tcp\n")
    log = Log(wine_machine)
    for name in os.listdir(log.folder) if os.path.isdir(log.folder) else []:
        os.unlink(os.path.join(log.folder, name))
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
