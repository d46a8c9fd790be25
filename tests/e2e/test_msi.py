"""The Windows Installer package under Wine's own msiexec and service manager: built by tools/build-msi
from the Windows build, installed with its first card's service, serving; upgraded in place by a
package of a higher version while a client holds its connection; removed with every card's service,
leaving nothing but the log."""

import os
import shutil
import subprocess
import time

import pytest

from conftest import connect, exchange, read_until_close, reserve_port
from test_service import (FOLDER_IN_PREFIX, SERVICE, Log, event_source, host, live_gateways, state, traced_prefix,
                          wait_until, wine, wine_environment, wine_machine)

SOURCE_DIR = os.path.join(os.path.dirname(__file__), "..", "..")
PROGRAMS = ("Tevgate.exe", "Tevquery.exe", "TevgateService.exe")
TEXTS = ("LICENSE.txt", "REGISTERING.txt", "RUNNING.txt", "Tevgate.txt", "Tevquery.txt")
SETTINGS = r"HKLM\SOFTWARE\Tevgate"

pytestmark = pytest.mark.time_limit(900)


def build_msi(build, *options):
    """tools/build-msi into `build`: the package's path, and the folder of what it holds."""
    built = subprocess.run([os.path.join(SOURCE_DIR, "tools/build-msi"), build, *options], capture_output=True,
                           text=True, check=True)
    return built.stdout.strip(), os.path.join(build, "msi-stage")


@pytest.fixture(scope="module")
def packages(traced_prefix):
    """The package of the suite's Windows build, and one of a higher version whose programs differ (their
    image version), built in a folder of its own beside it."""
    win32_build = os.path.dirname(os.environ["TEV_WIN32_BIN_DIR"])
    first = build_msi(win32_build)
    major, minor, build = os.path.basename(first[0])[len("tevgate-"):-len(".msi")].split(".")
    higher = build_msi(os.path.join(os.path.dirname(win32_build), "win32-upgrade"),
                       f"-DTEV_MSI_VERSION={major}.{minor}.{int(build) + 1}",
                       "-DCMAKE_EXE_LINKER_FLAGS=-Wl,--major-image-version=9")
    return first, higher


def windows_path(path):
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def start_msiexec(machine, *args):
    """msiexec started without its interface. Its actions' output goes to a file, not a pipe: a process
    that Wine's msiexec leaves behind holds it open after msiexec has ended."""
    out = os.path.join(machine.root, "msiexec.out")
    with open(out, "wb") as stream:
        started = subprocess.Popen(["wine", "msiexec", *args, "/qn"], env=wine_environment(machine.launcher.prefix),
                                   stdin=subprocess.DEVNULL, stdout=stream, stderr=subprocess.DEVNULL)
    started.out = out
    return started


def finish_msiexec(started):
    """msiexec's exit status and what its actions printed."""
    status = started.wait(120)
    with open(started.out, "rb") as stream:
        return status, stream.read().decode(errors="replace").replace("\r\n", "\n")


def msiexec(machine, *args):
    return finish_msiexec(start_msiexec(machine, *args))


def installed_programs(machine):
    return wine(machine, "uninstaller", "--list").stdout.decode(errors="replace").replace("\r\n", "\n")


def folder_holds(machine, stage):
    """True when the installed folder holds exactly the package's programs and texts, byte for byte."""
    folder = os.path.join(machine.launcher.prefix, FOLDER_IN_PREFIX)
    if sorted(os.listdir(folder)) != sorted(PROGRAMS + TEXTS):
        return False
    for name in PROGRAMS + TEXTS:
        with open(os.path.join(folder, name), "rb") as installed, open(os.path.join(stage, name), "rb") as packed:
            if installed.read() != packed.read():
                return False
    return True


@pytest.fixture
def installed(wine_machine, packages):
    """The first package installed with CARD=5, serving a card that answers; removed after."""
    (package, _), _ = packages
    card = wine_machine.attach_card()
    card.answers[b"*IDN?\r"] = b"OXVEL,TEST CARD,0,1.0\r"
    card.answers[b"re\r"] = b"123\r"
    log = Log(wine_machine)
    for name in os.listdir(log.folder) if os.path.isdir(log.folder) else []:
        os.unlink(os.path.join(log.folder, name))
    try:
        status, out = msiexec(wine_machine, "/i", windows_path(package), "CARD=5")
        assert status == 0, out
        assert out == (f"{SERVICE} installed: the gateway on COM5, started at boot as NT AUTHORITY\\LocalService\n"
                       f"  net start {SERVICE}   starts it now; its log is C:\\ProgramData\\Tevgate\\{SERVICE}.log\n"
                       f"{SERVICE} is running\n")
        yield wine_machine, log, packages
    finally:
        for (each, _) in packages:
            msiexec(wine_machine, "/x", windows_path(each))
        wine(wine_machine, os.path.join(wine_machine.launcher.bin_dir, "TevgateService.exe"), "remove", "all")
        wine(wine_machine, "sc", "delete", "Tevgate7")
        wait_until(lambda: not live_gateways(wine_machine), 10, "a gateway outlived its service")
        shutil.rmtree(os.path.join(wine_machine.launcher.prefix, FOLDER_IN_PREFIX), ignore_errors=True)


def test_msi_installs_the_first_card_and_removes_every_card(installed):
    machine, log, ((package, stage), _) = installed
    assert state(machine) == 4
    assert folder_holds(machine, stage)
    assert "|||Tevgate\n" in installed_programs(machine)
    assert event_source(machine) == {"EventMessageFile": r"C:\Program Files\Tevgate\TevgateService.exe",
                                     "TypesSupported": "0x7"}
    log.wait_for(r" accepting a socket $")
    assert exchange(machine, b"yre\r") == b"123"
    # A second card installed by hand, stopped: removed with the first.
    machine.launcher.write_services(f"Oxvellink\t{machine.port}/tcp\nOxvellink6\t{reserve_port()}/tcp\n")
    assert host(machine, "install", "6", "Oxvellink6")[0] == 0
    # A service of that name that another program made is no card's.
    assert wine(machine, "sc", "create", "Tevgate7", r"binpath=C:\windows\system32\cmd.exe").returncode == 0
    status, out = msiexec(machine, "/x", windows_path(package))
    assert (status, out) == (0, f"{SERVICE} stopped and removed\nTevgate6 stopped and removed\n")
    assert state(machine) is None
    assert wine(machine, "sc", "query", "Tevgate6").returncode != 0
    assert wine(machine, "sc", "query", "Tevgate7").returncode == 0
    assert event_source(machine) is None
    assert not os.path.exists(os.path.join(machine.launcher.prefix, FOLDER_IN_PREFIX))
    assert "|||Tevgate\n" not in installed_programs(machine)
    assert wine(machine, "reg", "query", SETTINGS).returncode != 0
    assert not live_gateways(machine)
    # Nothing left but the log.
    assert os.listdir(log.folder) == [f"{SERVICE}.log"]


def test_msi_upgrade_waits_for_a_held_client_and_starts_again_what_ran(installed):
    """A package of a higher version while a client holds its connection: the stop waits until the
    client's exchange is done, the new programs replace the old, the service that ran runs again and a
    card's service that was stopped stays stopped."""
    machine, log, (_, (higher, stage)) = installed
    machine.launcher.write_services(f"Oxvellink\t{machine.port}/tcp\nOxvellink6\t{reserve_port()}/tcp\n")
    assert host(machine, "install", "6", "Oxvellink6")[0] == 0
    log.wait_for(r" accepting a socket $")
    with connect(machine) as client:
        client.sendall(b"y")
        log.wait_for(r"Message received: LL:1 Data: y $")
        upgrading = start_msiexec(machine, "/i", windows_path(higher))
        wait_until(lambda: state(machine) == 3, 20, "the upgrade never asked the service to stop")
        # The client's exchange, done while the upgrade waits for it.
        time.sleep(1)
        assert upgrading.poll() is None
        client.sendall(b"re\r")
        assert read_until_close(client) == b"123"
        status, out = finish_msiexec(upgrading)
    assert (status, out) == (0, f"{SERVICE} is stopped\nTevgate6 is stopped\n{SERVICE} is running\n")
    assert state(machine) == 4
    assert wine(machine, "sc", "query", "Tevgate6").stdout.split(b"STATE")[1].split()[1] == b"1"
    assert folder_holds(machine, stage)
    assert installed_programs(machine).count("|||Tevgate\n") == 1
    assert wine(machine, "reg", "query", SETTINGS).returncode != 0
    log.wait_for(r" accepting a socket $", count=2)
    assert exchange(machine, b"yre\r") == b"123"
    assert log.text().count(f"TevgateService: {SERVICE} is running") == 2
    assert "stop requested: the gateway ends, and no exchange was cut" in log.text()


def test_start_waits_until_the_service_runs(installed):
    """A card that does not answer its greeting holds the gateway's start beyond the host's first report,
    START_PENDING, at which Wine's StartService returns: start waits until the service is RUNNING, and a
    client is served at once."""
    machine, log, _ = installed
    assert host(machine, "stop", "5") == (0, f"{SERVICE} is stopped\n")
    del machine.card.answers[b"*IDN?\r"]
    started_at = time.monotonic()
    assert host(machine, "start", "5") == (0, f"{SERVICE} is running\n")
    print(f"\nstart with a silent card: RUNNING after {time.monotonic() - started_at:.2f} s")
    assert state(machine) == 4
    assert exchange(machine, b"yre\r") == b"123"
