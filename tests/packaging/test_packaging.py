"""The installed form: `cmake --install`, the manual pages, the systemd unit and its examples, the
Debian package and its maintainer scripts, the Windows ZIP."""

import json
import os
import re
import shlex
import shutil
import signal
import socket
import subprocess
import sys
import time
import zipfile

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), ".."))
from project import INSTANCE_NAMES, NO_COM_PORT, VERSION, reserve_port  # noqa: E402

SOURCE_DIR = os.environ.get("TEV_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "../.."))
BUILD_DIR = os.environ.get("TEV_BUILD_DIR", os.path.join(SOURCE_DIR, "build/native"))
WIN32_BUILD_DIR = os.environ.get("TEV_WIN32_BUILD_DIR", os.path.join(SOURCE_DIR, "build/win32"))
EXAMPLES = os.path.join(SOURCE_DIR, "packaging/examples")
HELPERS = os.path.join(SOURCE_DIR, "packaging")
WITH_SETTINGS = os.path.join(HELPERS, "with-settings")
MAN_PAGES = ["man/Tevgate.8", "man/Tevquery.1", "man/oxvel-sim.1", "man/tevgate-status.1"]
EXAMPLE_FILES = ["60-tevgate.rules", "tevgate.conf", "device.conf", "allow-subnet.conf"]
UNIT = "lib/systemd/system/Tevgate@.service"
SOCKET_UNIT = "lib/systemd/system/Tevgate@.socket"
INSTALLED = ["sbin/Tevgate", "bin/Tevquery", "bin/oxvel-sim", "bin/tevgate-status", "libexec/tevgate/instance-check",
             "libexec/tevgate/instance-names", "libexec/tevgate/with-settings",
             SOCKET_UNIT,
             "share/man/man8/Tevgate.8.gz", "share/man/man1/Tevquery.1.gz", "share/man/man1/oxvel-sim.1.gz",
             "share/man/man1/tevgate-status.1.gz",
             "share/doc/tevgate/copyright", "share/doc/tevgate/changelog.gz", UNIT] + \
            [f"share/doc/tevgate/examples/{name}" for name in EXAMPLE_FILES]
needs_systemd_analyze = pytest.mark.skipif(shutil.which("systemd-analyze") is None, reason="needs systemd-analyze")


def run(*command, **options):
    return subprocess.run(command, capture_output=True, check=True, **options)


def in_namespace(script, *args, **options):
    """Runs a shell script as root of a private mount namespace: what it mounts, only it sees."""
    unshare = ["unshare", "-m"] if os.geteuid() == 0 else ["unshare", "-rm"]
    return subprocess.run(unshare + ["sh", "-c", script, "sh"] + list(args), capture_output=True, text=True,
                          timeout=60, **options)


def own_etc(directory, services):
    """A services file and an nsswitch file of the test's own, and the commands that put them in place."""
    (directory / "services").write_text(services)
    (directory / "nsswitch.conf").write_text("hosts: files\nservices: files\n")
    return " && ".join(f"mount --bind {shlex.quote(str(directory / name))} /etc/{name}"
                       for name in ("services", "nsswitch.conf"))


@pytest.fixture(scope="module")
def staged(tmp_path_factory):
    """The native build installed below a DESTDIR with the prefix /usr, as a package installs it."""
    destdir = tmp_path_factory.mktemp("destdir")
    run("cmake", "--install", BUILD_DIR, "--prefix", "/usr", env=dict(os.environ, DESTDIR=str(destdir)))
    return destdir / "usr"


@pytest.fixture(scope="module")
def instance_check(staged):
    """The units' check as installed, beside the instance-names of this build that it runs."""
    return str(staged / "libexec/tevgate/instance-check")


@pytest.fixture(scope="module")
def unit_text(staged):
    return (staged / UNIT).read_text()


@pytest.fixture(scope="module")
def deb():
    """The package as tools/build-deb makes it, in a folder of this build; GoogleTest is kept out of
    reach, which shows that the programs build without the test dependencies."""
    built = run(os.path.join(SOURCE_DIR, "tools/build-deb"), os.path.join(BUILD_DIR, "deb"),
                "--no-warn-unused-cli", "-DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON")
    return built.stdout.decode().strip()


def test_package_build_stops_naming_what_is_missing(tmp_path):
    """Without dpkg-dev the package would lose its hardening flags and its Depends: no package."""
    tools = tmp_path / "bin"
    tools.mkdir()
    for tool in ("dirname", "realpath", "cmake", "file", "make"):
        os.symlink(shutil.which(tool), tools / tool)
    built = subprocess.run([shutil.which("bash"), os.path.join(SOURCE_DIR, "tools/build-deb"), str(tmp_path / "deb")],
                           capture_output=True, env=dict(os.environ, PATH=str(tools)))
    assert built.returncode == 1
    assert built.stdout == b""
    assert built.stderr == (b"tools/build-deb: missing: dpkg-buildflags (Debian package dpkg-dev) dpkg-shlibdeps "
                            b"(Debian package dpkg-dev); tools/install-packages installs them\n")
    assert not (tmp_path / "deb").exists()


@pytest.fixture(scope="module")
def unpacked(deb, tmp_path_factory):
    """The package's files, as dpkg would install them, below a folder of their own."""
    root = tmp_path_factory.mktemp("unpacked")
    run("dpkg", "-x", deb, str(root))
    return root


@pytest.mark.parametrize("prefix, settings", [("/usr", "/etc/default/tevgate"),
                                               ("/opt/tevgate", "/etc/opt/tevgate/default/tevgate"),
                                               ("/usr/local", "/usr/local/etc/default/tevgate")])
def test_install_honours_prefix_and_destdir(tmp_path, prefix, settings):
    run("cmake", "--install", BUILD_DIR, "--prefix", prefix, env=dict(os.environ, DESTDIR=str(tmp_path)))
    root = str(tmp_path) + prefix
    assert sorted(INSTALLED) == sorted(path for path in INSTALLED if os.path.isfile(os.path.join(root, path)))
    unit = open(os.path.join(root, UNIT)).read()
    socket_unit = open(os.path.join(root, SOCKET_UNIT)).read()
    helpers, gateway = f"{prefix}/libexec/tevgate", f"{prefix}/sbin/Tevgate"
    assert f"ExecStart={helpers}/with-settings {settings} {helpers}/instance-check start {gateway} %i\n" in unit
    assert not re.search(r"^ExecCondition=", unit, re.M)
    assert f"ExecStopPost=+{helpers}/with-settings {settings} {helpers}/instance-check ended {gateway} %i\n" in unit
    for setting in ("ExecStartPre", "ExecStopPost"):
        assert f"{setting}={helpers}/with-settings --environment-of Tevgate@%i.service {settings} " \
               f"{helpers}/instance-check socket {gateway} %i\n" in socket_unit
    # systemd would let the shared file beat an instance's own Environment=.
    assert not re.search(r"^EnvironmentFile=", unit, re.M)
    for helper in ("instance-check", "instance-names", "with-settings"):
        assert os.access(os.path.join(root, "libexec/tevgate", helper), os.X_OK)
    # The settings file, every setting in it commented out; one that is there already stays.
    installed = (tmp_path / settings.lstrip("/")).read_text()
    assert re.findall(r"^#(TEVGATE_\w+)=", installed, re.M) == ["TEVGATE_DEVICE_DIR", "TEVGATE_SERVICE"]
    assert not re.search(r"^[^#\n]", installed, re.M)
    (tmp_path / settings.lstrip("/")).write_text("TEVGATE_DEVICE_DIR=/dev/tevgate\n")
    run("cmake", "--install", BUILD_DIR, "--prefix", prefix, env=dict(os.environ, DESTDIR=str(tmp_path)))
    assert (tmp_path / settings.lstrip("/")).read_text() == "TEVGATE_DEVICE_DIR=/dev/tevgate\n"


def test_unit_and_pages_give_the_stop_time_out_the_build_computed(unit_text):
    """The unit's stop time-out is the one the build computed from the gateway's time-outs, and the
    README and the manual page give it, and the longest exchange it covers, as they are."""
    with open(os.path.join(BUILD_DIR, "packaging/stop-time-out.cmake")) as computed:
        values = dict(re.findall(r"set\((\w+) (\d+)\)", computed.read()))
    longest, seconds = int(values["TEV_LONGEST_EXCHANGE_MS"]) / 1000, values["TEV_STOP_TIME_OUT_SEC"]
    assert f"\nTimeoutStopSec={seconds}s\n" in unit_text
    with open(os.path.join(SOURCE_DIR, "README.md")) as readme:
        text = " ".join(readme.read().split())
    assert f"takes {longest:.1f} s at most" in text and f"after {seconds} s, a time-out that the build" in text
    with open(os.path.join(BUILD_DIR, "man/Tevgate.8")) as page:
        text = " ".join(page.read().split())
    assert f"takes {longest:.1f} seconds at most" in text and f"after {seconds} seconds, a time-out" in text


@pytest.mark.parametrize("page", MAN_PAGES)
def test_manual_page_renders_without_warnings(page):
    rendered = run("groff", "-ww", "-z", "-man", "-t", os.path.join(BUILD_DIR, page),
                   env=dict(os.environ, LC_ALL="C.UTF-8"))
    assert rendered.stderr == b""
    text = run("man", "-l", "-P", "cat", os.path.join(BUILD_DIR, page),
               env=dict(os.environ, MANWIDTH="80", LC_ALL="C.UTF-8")).stdout
    for section in (b"NAME", b"SYNOPSIS", b"DESCRIPTION", b"EXAMPLES", b"SEE ALSO"):
        assert section in text


def with_built_programs(unit_text):
    """A unit that names the programs of this build, since the installed paths are not on this machine."""
    return unit_text.replace("/usr/sbin/Tevgate", f"{BUILD_DIR}/bin/Tevgate").replace("/usr/libexec/tevgate/",
                                                                                       HELPERS + "/")


def instance_of(unit_text, directory, drop_in=None):
    """Instance 2 of the unit, with an example drop-in appended as systemd would merge it."""
    unit = with_built_programs(unit_text)
    if drop_in:
        unit += "\n" + open(os.path.join(EXAMPLES, drop_in)).read()
    instance = directory / "Tevgate@2.service"
    instance.write_text(unit)
    return instance


@needs_systemd_analyze
@pytest.mark.parametrize("drop_in", [None, "device.conf", "allow-subnet.conf"])
def test_unit_verifies(unit_text, staged, tmp_path, drop_in):
    instance = instance_of(unit_text, tmp_path, drop_in)
    socket_unit = tmp_path / "Tevgate@2.socket"
    socket_unit.write_text(with_built_programs((staged / SOCKET_UNIT).read_text()))
    verified = subprocess.run(["systemd-analyze", "verify", "--man=no", str(instance), str(socket_unit)],
                              capture_output=True)
    assert (verified.returncode, verified.stdout, verified.stderr) == (0, b"", b"")
    for setting in ("Type=notify", "Restart=always", "RestartSec=500ms", "StartLimitIntervalSec=0",
                    "After=network.target", "StandardOutput=journal", "DynamicUser=yes",
                    "SupplementaryGroups=dialout", "NoNewPrivileges=yes", "ProtectSystem=strict",
                    "PrivateTmp=yes", "DevicePolicy=closed", "IPAddressDeny=any", "IPAddressAllow=any",
                    "RestartPreventExitStatus=0 6", "SyslogIdentifier=Tevgate@%i"):
        assert setting + "\n" in unit_text


@needs_systemd_analyze
def test_unit_exposure_is_below_3(unit_text, tmp_path):
    analysed = run("systemd-analyze", "security", "--offline=true", "--no-pager",
                   str(instance_of(unit_text, tmp_path))).stdout.decode()
    (score,) = re.findall(r"Overall exposure level for Tevgate@2\.service: (\d+\.\d+)", analysed)
    print(f"\nsystemd-analyze security --offline=true: exposure {score}")
    assert float(score) < 3.0, analysed


def allowed_system_calls(unit_text):
    """The system calls that the unit's SystemCallFilter= lines let through, every group expanded."""
    groups, group = {}, None
    for line in run("systemd-analyze", "syscall-filter", "--no-pager").stdout.decode().splitlines():
        if line.startswith("@"):
            group = groups.setdefault(line.strip(), set())
        elif line.strip() and not line.strip().startswith("#") and group is not None:
            group.add(line.strip())

    def expand(name):
        if not name.startswith("@"):
            return {name}
        return set().union(*(expand(member) for member in groups[name]))

    allowed = None
    for value in re.findall(r"^SystemCallFilter=(.*)$", unit_text, re.M):
        denied = value.startswith("~")
        names = set().union(*(expand(name) for name in value.lstrip("~").split()))
        if denied:
            allowed -= names
        else:
            allowed = names if allowed is None else allowed | names
    return allowed


def traced_calls(trace):
    """The system calls in an strace -f log, and its socket() lines."""
    lines = trace.read_text().splitlines()
    calls = {match.group(1) for line in lines if (match := re.match(r"^\d+\s+(\w+)\(", line))}
    return calls, [line for line in lines if re.match(r"^\d+\s+(socket|connect)\(", line)]


@pytest.mark.skipif(shutil.which("strace") is None or shutil.which("systemd-analyze") is None,
                    reason="needs strace and systemd-analyze")
def test_unit_filters_let_the_gateway_and_its_check_run(unit_text, unpacked, tmp_path):
    """The packaged gateway, traced through start-up, an exchange, a reset and an exchange after it, and the start check
    through the settings wrapper, make only system calls that the unit allows, and open no socket of a family the unit refuses but
    the name-service cache probe, which the C library gives up when it is refused."""
    allowed = allowed_system_calls(unit_text)
    port = reserve_port()
    mounts = own_etc(tmp_path, f"Oxvellink\t{port}/tcp\n")
    card = subprocess.Popen([str(unpacked / "usr/bin/oxvel-sim"), str(tmp_path / "COM5")],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    unshare = ["unshare", "-m"] if os.geteuid() == 0 else ["unshare", "-rm"]
    try:
        wait_until(lambda: os.path.islink(tmp_path / "COM5"), card)
        gateway = subprocess.Popen(
            unshare + ["sh", "-c", f'{mounts} && exec "$@"', "sh", "strace", "-f", "-qq", "-o",
                       str(tmp_path / "gateway.trace"), str(unpacked / "usr/sbin/Tevgate"), "5"],
            env=dict(os.environ, TEVGATE_DEVICE_DIR=str(tmp_path)), stdout=open(tmp_path / "gateway.log", "w"),
            stderr=subprocess.STDOUT)
        wait_until(lambda: b"server is now listening" in (tmp_path / "gateway.log").read_bytes(), gateway)
        with socket.create_connection(("127.0.0.1", port), timeout=10) as client:
            client.sendall(b"yre\r")
            assert client.recv(200)
        with socket.create_connection(("127.0.0.1", port), timeout=10) as client:
            client.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
            client.sendall(b"y")
        with socket.create_connection(("127.0.0.1", port), timeout=10) as client:
            client.sendall(b"yre\r")
            assert client.recv(200)
        # The gateway ends only from outside: strace's one child is the gateway.
        with open(f"/proc/{gateway.pid}/task/{gateway.pid}/children") as children:
            os.kill(int(children.read().split()[0]), signal.SIGTERM)
        gateway.wait(timeout=10)
    finally:
        card.kill()
        card.wait()
    (tmp_path / "tevgate").write_text(f"TEVGATE_DEVICE_DIR={tmp_path}\n")
    checked = in_namespace(f'{mounts} && exec strace -f -qq -o {tmp_path / "check.trace"} "$@"', WITH_SETTINGS,
                           str(tmp_path / "tevgate"), str(unpacked / "usr/libexec/tevgate/instance-check"), "start",
                           stand_in_gateway(tmp_path), "5")
    assert (checked.returncode, checked.stdout) == (0, "gateway 5\n"), checked.stderr

    for trace in ("gateway.trace", "check.trace"):
        calls, socket_lines = traced_calls(tmp_path / trace)
        assert calls - allowed == set(), trace
        families = set(re.findall(r"socket\((AF_\w+)", "\n".join(socket_lines)))
        assert families <= {"AF_INET", "AF_UNIX"}, socket_lines
        unix_peers = set(re.findall(r'sun_path="([^"]*)"', "\n".join(socket_lines)))
        assert unix_peers <= {"/var/run/nscd/socket"}, socket_lines


def wait_until(condition, process, seconds=10):
    deadline = time.monotonic() + seconds
    while not condition():
        assert process.poll() is None, f"ended with status {process.returncode} before it was ready"
        assert time.monotonic() < deadline, "not ready in time"
        time.sleep(0.05)


def stand_in_gateway(directory):
    """A program in the gateway's place that says it ran, and with what: the start check runs it."""
    gateway = directory / "Tevgate"
    gateway.write_text('#!/bin/sh\necho gateway "$@"\n')
    gateway.chmod(0o755)
    return str(gateway)


UNKNOWN = "{gateway}: unknown service {service}: error code is 2 - check SERVICES file\n"
# The listener's user, and its process, which the check as root sees; the unit's cgroup, where it has one.
HELD = r"Tevgate@3 {verb}: TCP port {port} of the {service} service is held by a listener of user {user} " \
       r"\(uid {uid}\), process {pid} \({comm}\)( of [^ ]+)?\n"
AS_NOBODY = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]


@pytest.mark.parametrize("mode, entry, service, listener, owner, socket_active, status, message", [
    ("start", "Oxvellink", None, None, None, False, 0, "gateway 3\n"),
    ("start", "Oxvellink", None, "127.0.0.1", "user", False, 6, HELD),
    ("start", "Oxvellink", None, "::1", "user", False, 6, HELD),
    # Anyone may name a process: its name cannot end the line, nor choose the priority of the next.
    ("start", "Oxvellink", None, "renamed", "user", False, 6, HELD),
    ("start", "Oxvellink3", "Oxvellink3", "127.0.0.1", "user", False, 6, HELD),
    ("start", "Oxvellink", "Oxvellink3", "127.0.0.1", "user", False, 6, UNKNOWN),
    ("start", "Oxvellink", None, "connected", "user", False, 0, "gateway 3\n"),
    ("start", "Oxvellink", None, "127.0.0.1", "root", False, 0, "gateway 3\n"),
    ("start", None, None, "127.0.0.1", "user", False, 6, UNKNOWN),
    # A gateway that ended before it was ready, its bind lost to a program after the check: root's
    # listener is named too, unless the instance's socket unit holds the port.
    ("ended", "Oxvellink", None, "127.0.0.1", "user", False, 0, HELD),
    ("ended", "Oxvellink", None, "127.0.0.1", "root", False, 0, HELD),
    ("ended", "Oxvellink", None, "127.0.0.1", "root", True, 0, ""),
    ("ended", "Oxvellink", None, None, None, False, 0, ""),
])
def test_port_check(tmp_path, instance_check, mode, entry, service, listener, owner, socket_active, status, message):
    """What keeps a second instance from looping on its bind: a socket of a user's listening on the port
    of the instance's services entry, over IPv4 or IPv6, fails the start with one line that names the
    listener's user and process; a connection from that port does not, nor a listener of root's, which
    is the one systemd holds for the instance's socket unit: the gateway is run. Without the entry the
    start is refused as the gateway would refuse it. Under the journal each is an error."""
    if owner and os.geteuid() != 0:
        # Unprivileged, the check runs in a user namespace that maps the test's user to root.
        pytest.skip("a listener of another user's, or of root's, needs root")
    port = reserve_port()
    script = {"connected": "import socket, sys\n"
                           "server = socket.create_server(('127.0.0.1', 0))\nclient = socket.socket()\n"
                           f"client.bind(('127.0.0.1', {port}))\nclient.connect(server.getsockname())\n",
              "127.0.0.1": f"import socket, sys\nserver = socket.create_server(('127.0.0.1', {port}))\n",
              "::1": f"import socket, sys\nserver = socket.create_server(('::1', {port}), family=socket.AF_INET6)\n",
              "renamed": f"import socket, sys\nserver = socket.create_server(('127.0.0.1', {port}))\n"
                         "open('/proc/self/comm', 'w').write('\\n<0>%s')\n"}
    holder = None
    if listener:
        wrapper = AS_NOBODY if owner == "user" else []
        holder = subprocess.Popen(wrapper + [sys.executable, "-c", script[listener] + "print('ready', flush=True)\n"
                                             "sys.stdin.read()\n"],
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        if holder.stdout.readline() != "ready\n":
            pytest.skip(f"cannot listen on {listener}: {holder.stderr.read().strip()}")
    checks = []
    gateway = stand_in_gateway(tmp_path)
    # The ended check asks systemd whether the socket unit is active: here, a systemctl that says.
    stubs = tmp_path / "stubs"
    stubs.mkdir()
    (stubs / "systemctl").write_text(f"#!/bin/sh\nexit {0 if socket_active else 3}\n")
    (stubs / "systemctl").chmod(0o755)
    try:
        mounts = own_etc(tmp_path, f"{entry}\t{port}/tcp\n" if entry else "")
        env = {name: value for name, value in os.environ.items()
               if name not in ("TEVGATE_SERVICE", "JOURNAL_STREAM", "SERVICE_RESULT", "EXIT_CODE")}
        env["PATH"] = f"{stubs}:{env['PATH']}"
        if mode == "ended":
            env.update(SERVICE_RESULT="protocol", EXIT_CODE="exited")
        if service:
            env["TEVGATE_SERVICE"] = service
        for journal in (False, True):
            if journal:
                env["JOURNAL_STREAM"] = "8:1234"
            checked = in_namespace(f'{mounts} && exec "$@"', instance_check, mode, gateway, "3", env=env)
            checks.append((checked.returncode, checked.stdout, checked.stderr))
    finally:
        if holder:
            holder.stdin.close()
            holder.wait()
    service = service or "Oxvellink"
    if message == HELD:
        user, uid = ("nobody", 65534) if owner == "user" else ("root", 0)
        expected = HELD.format(verb="not started" if mode == "start" else "ended", port=port, service=service,
                               user=user, uid=uid, pid=holder.pid,
                               comm=re.escape("?0??s" if listener == "renamed" else "python3"))
        for journal, (returncode, out, err) in enumerate(checks):
            assert (returncode, err) == (status, "") and re.fullmatch(("<3>" if journal else "") + expected, out), out
    else:
        expected = message.format(port=port, service=service, gateway=gateway)
        priority = "<3>" if message == UNKNOWN else ""
        assert checks == [(status, expected, ""), (status, priority + expected, "")]


NO_NUMBER = "Tevgate@{instance} not started: " + NO_COM_PORT + "\n"
# An instance name that systemctl takes, with backslashes that echo would read as a newline and "<0>".
FORGING = "9\\n\\0074\\0060\\0076FORGED-BY-INSTANCE"


@pytest.mark.parametrize("instance, service, said", [
    *((instance, None, "" if served else NO_NUMBER) for instance, served in INSTANCE_NAMES),
    (FORGING, None, NO_NUMBER),
    ("12", "Oxvellink3", ""),
    ("2", "", ""),
    # The gateway's lookup finds a name, never a port's number; nor a name with a slash.
    ("2", "{port}", UNKNOWN),
    ("2", "0{port}", UNKNOWN),
    ("2", "Oxvellink/tcp", UNKNOWN),
    ("2", "Oxvellink3/udp", UNKNOWN),
    ("2", "Missing", UNKNOWN),
    ("2", "-s", UNKNOWN),
    ("2", "%s\\c%d", UNKNOWN),
    ("2", "Oxvellink3 x", UNKNOWN),
])
@pytest.mark.parametrize("mode", ["start", "socket"])
def test_instance_check_refuses_what_the_gateway_cannot_serve(tmp_path, instance_check, mode, instance, service,
                                                              said):
    """An instance that is no COM port's number, and a services name that the gateway's lookup would not find,
    are refused at once with one line (the gateway's own for the name), printed as data: its backslashes
    and percent signs stay as they are. Under the journal the line carries err. The start's check runs the
    gateway when it refuses nothing, and refuses with 6, which the unit does not restart."""
    port = reserve_port()
    mounts = own_etc(tmp_path, f"Oxvellink\t{port}/tcp\nOxvellink3\t{port + 1}/tcp\n")
    # The socket's check asks systemd for its ports: here, a systemctl that gives the entry's.
    stubs = tmp_path / "stubs"
    stubs.mkdir()
    (stubs / "systemctl").write_text(f"#!/bin/sh\necho '0.0.0.0:{port + (service == 'Oxvellink3')} (Stream)'\n")
    (stubs / "systemctl").chmod(0o755)
    env = {name: value for name, value in os.environ.items() if name not in ("TEVGATE_SERVICE", "JOURNAL_STREAM")}
    env["PATH"] = f"{stubs}:{env['PATH']}"
    gateway = stand_in_gateway(tmp_path)
    if service is not None:
        service = service.format(port=port)
        env["TEVGATE_SERVICE"] = service
    for journal in (False, True):
        if journal:
            env["JOURNAL_STREAM"] = "8:1234"
        checked = in_namespace(f'{mounts} && exec "$@"', instance_check, mode, gateway, instance, env=env)
        expected = said.format(instance=instance, service=service, gateway=gateway)
        if journal and said:
            expected = "<3>" + expected
        if not said and mode == "start":
            expected = f"gateway {instance}\n"
        refused = 6 if mode == "start" else 1
        assert (checked.returncode, checked.stdout, checked.stderr) == (refused if said else 0, expected, "")


@pytest.mark.parametrize("mode", ["start", "socket"])
def test_instance_check_without_its_names_program_refuses(tmp_path, instance_check, mode):
    """A check whose instance-names cannot run refuses the start; the shell has said why."""
    shutil.copy(instance_check, tmp_path)
    checked = subprocess.run([str(tmp_path / "instance-check"), mode, "/usr/sbin/Tevgate", "2"], capture_output=True,
                             text=True, timeout=10)
    assert (checked.returncode, checked.stdout) == (6 if mode == "start" else 1, "")
    assert "instance-names" in checked.stderr


MISMATCH = "Tevgate@3.socket refused: it listens on TCP port {others}, the Oxvellink services entry of Tevgate@3 " \
           "names {port}: make them agree"


@pytest.mark.parametrize("mode, listens, active, result, exit_code, status, said, stopped", [
    ("socket", ["0.0.0.0:{port}"], True, None, None, 0, "", False),
    ("socket", ["0.0.0.0:{other}"], True, None, None, 1, MISMATCH + "\n", False),
    ("socket", ["0.0.0.0:{port}", "[::]:{other}"], True, None, None, 1, MISMATCH + "\n", False),
    # The service's end: a stop or a run that went well leaves the socket alone, so does a socket not running.
    ("ended", ["0.0.0.0:{other}"], True, "success", "exited", 0, "", False),
    ("ended", ["0.0.0.0:{other}"], False, "protocol", "exited", 0, "", False),
    ("ended", ["0.0.0.0:{port}"], True, "protocol", "exited", 0, "", False),
    ("ended", ["0.0.0.0:{other}"], True, "protocol", "exited", 1, MISMATCH + "; Tevgate@3.socket is stopped\n", True),
    # A start refused by its check: the gateway never ran, but the socket would start it again.
    ("ended", ["0.0.0.0:{other}"], True, "exit-code", "exited", 1, MISMATCH + "; Tevgate@3.socket is stopped\n",
     True),
])
def test_socket_check_fails_a_socket_on_another_port(tmp_path, instance_check, mode, listens, active, result, exit_code,
                                                      status, said, stopped):
    """The socket's ports against the entry's, as systemd gives them: a socket that listens on another port is
    refused, naming both; a gateway that ended at odds with its socket stops it (whose own check then fails it)."""
    port = reserve_port()
    mounts = own_etc(tmp_path, f"Oxvellink\t{port}/tcp\n")
    listened = "\\n".join(f"{address} (Stream)" for address in listens).format(port=port, other=port + 1)
    stubs = tmp_path / "stubs"
    stubs.mkdir()
    (stubs / "systemctl").write_text(
        "#!/bin/sh\n"
        f'echo "$*" >> {tmp_path}/calls\n'
        'case "$1" in\n'
        f"  show) printf '{listened}\\n' ;;\n"
        f"  is-active) exit {0 if active else 3} ;;\n"
        "esac\n")
    (stubs / "systemctl").chmod(0o755)
    env = {name: value for name, value in os.environ.items()
           if name not in ("TEVGATE_SERVICE", "JOURNAL_STREAM", "SERVICE_RESULT", "EXIT_CODE")}
    env["PATH"] = f"{stubs}:{env['PATH']}"
    env.update({name: value for name, value in (("SERVICE_RESULT", result), ("EXIT_CODE", exit_code)) if value})
    checked = in_namespace(f'{mounts} && exec "$@"', instance_check, mode, "/usr/sbin/Tevgate", "3", env=env)
    others = " ".join(str(port + 1) for address in listens if "{other}" in address)
    assert (checked.returncode, checked.stdout, checked.stderr) == (status, said.format(others=others, port=port), "")
    calls = (tmp_path / "calls").read_text().splitlines() if (tmp_path / "calls").exists() else []
    assert ("stop --no-block -- Tevgate@3.socket" in calls) == stopped, calls


def with_settings(tmp_path, settings, own, environment_of=None, own_file=None, journal=False):
    """The TEVGATE_ variables, and what was said, of a program that with-settings runs with the shared file
    `settings` and the instance's own variables `own`; or, for a socket's check, with those that systemd
    shows of the service: its Environment= line `environment_of` and its EnvironmentFile= `own_file`.
    `journal`: JOURNAL_STREAM set, as systemd sets it for a unit's commands."""
    (tmp_path / "tevgate").write_text(settings)
    env = {name: value for name, value in os.environ.items() if not name.startswith("TEVGATE_")}
    env.pop("JOURNAL_STREAM", None)
    if journal:
        env["JOURNAL_STREAM"] = "8:1234"
    env.update(own)
    command = [WITH_SETTINGS, str(tmp_path / "tevgate"), "env", "-0"]
    if environment_of is not None:
        files = ""
        if own_file is not None:
            (tmp_path / "3.env").write_text(own_file)
            files = f"{tmp_path / '3.env'} (ignore_errors=no)\n{tmp_path / 'absent.env'} (ignore_errors=yes)"
        stubs = tmp_path / "stubs"
        stubs.mkdir()
        (stubs / "systemctl").write_text(
            '#!/bin/sh\ncase "$*" in\n'
            f"  'show -P Environment -- Tevgate@3.service') printf '%s\\n' {shlex.quote(environment_of)} ;;\n"
            f"  'show -P EnvironmentFiles -- Tevgate@3.service') printf '%s\\n' {shlex.quote(files)} ;;\n"
            "  *) exit 1 ;;\nesac\n")
        (stubs / "systemctl").chmod(0o755)
        env["PATH"] = f"{stubs}:{env['PATH']}"
        command[1:1] = ["--environment-of", "Tevgate@3.service"]
    ran = subprocess.run(command, capture_output=True, text=True, env=env, timeout=10)
    assert ran.returncode == 0, ran.stderr
    variables = dict(entry.split("=", 1) for entry in ran.stdout.split("\0") if entry.startswith("TEVGATE_"))
    return variables, ran.stderr


@pytest.mark.parametrize("settings, own, expected, said", [
    # The shared file applies to an instance that sets nothing, and loses to what it sets, even to empty.
    ("TEVGATE_SERVICE=Oxvellink\n", {}, {"TEVGATE_SERVICE": "Oxvellink"}, ""),
    ("TEVGATE_SERVICE=Oxvellink\n", {"TEVGATE_SERVICE": "Oxvellink3"}, {"TEVGATE_SERVICE": "Oxvellink3"}, ""),
    ("TEVGATE_SERVICE=Oxvellink\n", {"TEVGATE_SERVICE": ""}, {"TEVGATE_SERVICE": ""}, ""),
    ("TEVGATE_DEVICE_DIR=/dev/tevgate\nTEVGATE_SERVICE=Oxvellink\n", {"TEVGATE_SERVICE": "Oxvellink3"},
     {"TEVGATE_DEVICE_DIR": "/dev/tevgate", "TEVGATE_SERVICE": "Oxvellink3"}, ""),
    # The file's own form: comments, blanks around, quotes, the later of two lines, no line end at the end.
    ("# TEVGATE_SERVICE=Commented\n; TEVGATE_SERVICE=Too\n\n  TEVGATE_SERVICE=Oxvellink3  \n", {},
     {"TEVGATE_SERVICE": "Oxvellink3"}, ""),
    # Blanks inside a line are the value's; so are quotes that do not close it.
    ("\tTEVGATE_DEVICE_DIR= /run/tevgate\t\nTEVGATE_SERVICE=\"Oxvellink3 \n", {},
     {"TEVGATE_DEVICE_DIR": " /run/tevgate", "TEVGATE_SERVICE": '"Oxvellink3'}, ""),
    ('TEVGATE_DEVICE_DIR="/run/my cards"\nTEVGATE_SERVICE=\'Oxvellink3\'\n', {},
     {"TEVGATE_DEVICE_DIR": "/run/my cards", "TEVGATE_SERVICE": "Oxvellink3"}, ""),
    ("TEVGATE_SERVICE=First\nTEVGATE_SERVICE=Second", {}, {"TEVGATE_SERVICE": "Second"}, ""),
    ("TEVGATE_SERVICE=First\nTEVGATE_SERVICE=Second\n", {"TEVGATE_SERVICE": "Own"}, {"TEVGATE_SERVICE": "Own"}, ""),
    ("TEVGATE_DEVICE_DIR=$HOME\\n`id`\n", {}, {"TEVGATE_DEVICE_DIR": "$HOME\\n`id`"}, ""),
    # What is no TEVGATE_ setting is not taken, and said so.
    ("PATH=/nowhere\nTEVGATE_SERVICE\nexport TEVGATE_SERVICE=Oxvellink3\nTEVGATE_=x\nTEVGATE_DEVICE_DIR=/run/tevgate\n", {},
     {"TEVGATE_DEVICE_DIR": "/run/tevgate"},
     "".join(f"{{file}} line {number} sets no TEVGATE_ variable: ignored\n" for number in (1, 2, 3, 4))),
])
@pytest.mark.parametrize("journal", [False, True])
def test_instance_settings_win_over_the_shared_file(tmp_path, settings, own, expected, said, journal):
    """Under the journal each line that is not taken is a warning."""
    variables, stderr = with_settings(tmp_path, settings, own, journal=journal)
    assert variables == expected
    said = said.format(file=tmp_path / "tevgate")
    if journal:
        said = "".join(f"<4>{line}\n" for line in said.splitlines())
    assert stderr == said
    assert "PATH=/nowhere" not in os.environ.get("PATH", "")


@pytest.mark.parametrize("environment, own_file, expected", [
    ("", None, {"TEVGATE_SERVICE": "Shared"}),
    ("TEVGATE_SERVICE=Oxvellink3", None, {"TEVGATE_SERVICE": "Oxvellink3"}),
    ('LANG=C "OTHER=a b" TEVGATE_SERVICE=Oxvellink3 "TEVGATE_DEVICE_DIR=/run/my \\"cards\\""', None,
     {"TEVGATE_SERVICE": "Oxvellink3", "TEVGATE_DEVICE_DIR": '/run/my "cards"'}),
    # The instance's own file beats its Environment=, as systemd ranks them; its other variables are its own.
    ("TEVGATE_SERVICE=Oxvellink3", "LANG=C\nTEVGATE_SERVICE=Oxvellink4\n", {"TEVGATE_SERVICE": "Oxvellink4"}),
    ("", "TEVGATE_DEVICE_DIR=/dev/tevgate\n", {"TEVGATE_SERVICE": "Shared", "TEVGATE_DEVICE_DIR": "/dev/tevgate"}),
])
def test_socket_checks_take_the_services_own_settings(tmp_path, environment, own_file, expected):
    """A socket unit does not see its service's drop-ins: its check takes them as systemctl shows them."""
    variables, stderr = with_settings(tmp_path, "TEVGATE_SERVICE=Shared\n", {}, environment_of=environment,
                                      own_file=own_file)
    assert (variables, stderr) == (expected, "")


def test_settings_without_the_file_change_nothing(tmp_path):
    ran = subprocess.run([WITH_SETTINGS, str(tmp_path / "absent"), "sh", "-c", 'printf "%s" "$0|$1"', "a b", "\\c"],
                         capture_output=True, text=True, timeout=10)
    assert (ran.returncode, ran.stdout, ran.stderr) == (0, "a b|\\c", "")


def udev_complaints(rule):
    """What udev says about a rules file as it loads it. udevadm verify where this udev has it;
    otherwise udevadm test with the file among the runtime rules of a private mount namespace, whose
    /dev and /run are empty file systems so that the dry run changes no device of the machine."""
    if subprocess.run(["udevadm", "verify", "--help"], capture_output=True).returncode == 0:
        verified = subprocess.run(["udevadm", "verify", "--resolve-names=never", str(rule)],
                                  capture_output=True, text=True)
        return [line for line in (verified.stdout + verified.stderr).splitlines()
                if verified.returncode != 0 and line.strip()]
    device = next(f"/sys/class/tty/{name}" for name in sorted(os.listdir("/sys/class/tty")))
    tested = in_namespace("mount -t tmpfs tmpfs /run && mount -t tmpfs tmpfs /dev && "
                          'mkdir -p /run/udev/rules.d && cp "$1" /run/udev/rules.d/ && '
                          'udevadm test --action=add "$2"', str(rule), device)
    return [line for line in (tested.stdout + tested.stderr).splitlines()
            if rule.name in line and "Reading rules file" not in line]


@pytest.mark.skipif(shutil.which("udevadm") is None, reason="needs udevadm")
@pytest.mark.parametrize("misspelling", [None, ("SYMLINK+=", "SYMLNK+="), ("ATTRS{", "ATRS{")])
def test_udev_rule_parses(tmp_path, misspelling):
    """The example rule loads without a complaint; the same rule with one key misspelt does not, which
    shows that the check reads the rule at all."""
    text = open(os.path.join(EXAMPLES, "60-tevgate.rules")).read()
    assert 'SYMLINK+="tevgate/COM2"' in text and 'TAG+="systemd"' in text
    assert 'ENV{SYSTEMD_WANTS}+="Tevgate@2.service"' in text
    if misspelling:
        text = text.replace(*misspelling)
    rule = tmp_path / "60-tevgate.rules"
    rule.write_text(text)
    complaints = udev_complaints(rule)
    assert bool(complaints) == bool(misspelling), complaints


# What systemd could show of a gateway whose device path holds a quote, a backslash, a tab and an escape,
# and of a unit whose invocation ID is shell code: tevgate-status must print them as data.
ODD_DEVICE = '/run/a"b\\c\td\x1b[2J'
ODD_SYSTEMD = {
    "list-units": "Tevgate@7.service loaded active running x\nTevgate@8.service loaded failed failed x\n",
    "show": (f"StatusText=serving COM7 ({ODD_DEVICE}) on TCP port 5025 of the Oxvellink service since "
             "2026-12-31 00:10:56; exchanges since the gateway started at 2026-12-31 00:10:55: 12 answered, "
             "3 No Response, 1 without reply; last answer from the card: none yet\nId=Tevgate@7.service\n"
             "ActiveState=active\nUnitFileState=enabled\n\nId=Tevgate@7.socket\nActiveState=inactive\n\n"
             "Id=Tevgate@8.service\nActiveState=failed\nResult=exit-code\nUnitFileState=enabled\n"
             "InvocationID=$(touch PWNED)\n\n"
             "Id=Tevgate@8.socket\nActiveState=inactive\n"),
}


def run_status(tmp_path, answers, *arguments):
    """tevgate-status under a systemctl that prints ANSWERS[its first argument]."""
    stubs = tmp_path / "bin"
    stubs.mkdir(exist_ok=True)
    for command, output in answers.items():
        (tmp_path / command).write_text(output)
    (stubs / "systemctl").write_text(f'#!/bin/sh\ncat "{tmp_path}/$1"\n')
    (stubs / "systemctl").chmod(0o755)
    return subprocess.run([os.path.join(HELPERS, "tevgate-status"), *arguments], capture_output=True, env=dict(
        os.environ, PATH=f"{stubs}:{os.environ['PATH']}"), cwd=tmp_path, timeout=10)


def test_status_prints_outside_text_as_data(tmp_path):
    rows = json.loads(run_status(tmp_path, ODD_SYSTEMD, "--json").stdout)
    assert [(row["device"], row["answered"], row["last_answer"]) for row in rows] == [(ODD_DEVICE, 12, None),
                                                                                    (None, None, None)]
    table = run_status(tmp_path, ODD_SYSTEMD)
    assert table.returncode == 2 and b'/run/a"b\\c?d?[2J' in table.stdout
    assert not (tmp_path / "PWNED").exists()


# Tevgate@2 as systemd shows its service (enabled unless said) and its socket: the row's state and reason,
# and the exit status.
STATUS_CASES = [
    ("ActiveState=inactive\nUnitFileState=disabled", "ActiveState=active\nUnitFileState=enabled",
     "stopped", "its socket starts it at the next client", 0),
    ("ActiveState=inactive\nUnitFileState=disabled", "ActiveState=inactive\nUnitFileState=enabled",
     "stopped", "not started", 2),
    ("ActiveState=active\nStatusText=stopping: finishing the exchange of the connected client; exchanges since",
     "ActiveState=inactive", "stopping", None, 1),
    ("ActiveState=activating\nSubState=auto-restart\nResult=signal", "ActiveState=inactive", "waiting",
     "restarting after: signal", 1),
    ("ActiveState=active\nStatusText=serving COM2 (/dev/ttyS1) on TCP po", "ActiveState=inactive", "serving",
     None, 0),
    ("ActiveState=failed\nResult=exit-code\nUnitFileState=disabled", "ActiveState=inactive", "failed", "exit-code",
     0),
]


@pytest.mark.parametrize("service, socket_unit, state, reason, status", STATUS_CASES)
def test_status_states_and_exit(tmp_path, service, socket_unit, state, reason, status):
    if "UnitFileState" not in service:
        service += "\nUnitFileState=enabled"
    ran = run_status(tmp_path, {"list-units": "Tevgate@2.service loaded x x x\n",
                                "show": f"{service}\nId=Tevgate@2.service\n\n{socket_unit}\nId=Tevgate@2.socket\n"},
                     "--json")
    (row,) = json.loads(ran.stdout)
    assert (row["state"], row["reason"], ran.returncode) == (state, reason, status)


@pytest.mark.parametrize("arguments, status, stream", [(["--help"], 0, "stdout"), (["--bogus"], 3, "stderr"),
                                                        (["--json", "--json"], 3, "stderr")])
def test_status_usage(arguments, status, stream):
    ran = subprocess.run([os.path.join(HELPERS, "tevgate-status")] + arguments, capture_output=True, text=True,
                         timeout=10)
    assert ran.returncode == status and getattr(ran, stream).startswith("Usage: tevgate-status [--json]\n")


@pytest.mark.skipif(shutil.which("systemd-tmpfiles") is None, reason="needs systemd-tmpfiles")
def test_tmpfiles_line_links_com2(tmp_path):
    made = subprocess.run(["systemd-tmpfiles", "--create", f"--root={tmp_path}",
                           os.path.join(EXAMPLES, "tevgate.conf")], capture_output=True, text=True)
    assert (made.returncode, made.stderr) == (0, "")
    assert os.readlink(tmp_path / "run/tevgate/COM2") == \
        "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A1B2C3D4-if00-port0"


def needed_packages(root):
    """The Debian packages that hold the shared libraries the packaged programs load."""
    packages = set()
    for program in ("usr/sbin/Tevgate", "usr/bin/Tevquery", "usr/bin/oxvel-sim"):
        loaded = run("ldd", str(root / program)).stdout.decode()
        for line in loaded.splitlines():
            if " => /" in line:
                library = line.split(" => ")[1].split(" (")[0]
                # With merged /usr a library may be registered under either path.
                for path in (library, "/usr" + library, os.path.realpath(library)):
                    found = subprocess.run(["dpkg", "-S", path], capture_output=True)
                    if found.returncode == 0:
                        packages.add(found.stdout.decode().split(":")[0])
                        break
                else:
                    raise AssertionError(f"no package holds {library}")
    return packages


def test_debian_package(deb, unpacked):
    fields = run("dpkg-deb", "-f", deb, "Package", "Version", "Architecture", "Depends", "Maintainer").stdout.decode()
    assert "Package: tevgate\n" in fields and f"Version: {VERSION}\n" in fields
    assert "Maintainer: Tevgate developers <tevgate-devel@lists.tevgate.org>\n" in fields
    depends = {entry.split()[0] for entry in fields.split("Depends: ")[1].split("\n")[0].split(", ")}
    assert needed_packages(unpacked) <= depends, fields
    contents = run("dpkg-deb", "-c", deb).stdout.decode()
    for path in INSTALLED:
        assert f"./usr/{path}\n" in contents
    # The one file below /etc is the settings file, a conffile that dpkg keeps and removes on purge.
    assert [line.split()[-1] for line in contents.splitlines() if " ./etc/" in line and not line.endswith("/")] == \
        ["./etc/default/tevgate"]
    assert run("dpkg-deb", "-I", deb, "conffiles").stdout == b"/etc/default/tevgate\n"

    for program, title in (("sbin/Tevgate", f"Tevgate V{VERSION}".encode()),
                           ("bin/Tevquery", f"Tevquery V{VERSION}".encode())):
        usage = subprocess.run([str(unpacked / "usr" / program), "-h"], capture_output=True)
        assert usage.returncode == 255
        assert usage.stdout.startswith(title)
        assert b"not stripped" not in run("file", str(unpacked / "usr" / program)).stdout
    copyright_file = (unpacked / "usr/share/doc/tevgate/copyright").read_text()
    assert copyright_file.startswith("Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n")
    assert "Files: *\nCopyright: 2026 The Tevgate developers\nLicense: Apache-2.0\n" in copyright_file
    assert '"/usr/share/common-licenses/Apache-2.0"' in copyright_file
    page = run("man", "-l", "-P", "cat", str(unpacked / "usr/share/man/man8/Tevgate.8.gz"),
               env=dict(os.environ, MANWIDTH="80", LC_ALL="C.UTF-8")).stdout
    assert b"/usr/lib/systemd/system/Tevgate@.service" in page and b"/etc/default/tevgate" in page
    unit = (unpacked / "usr" / UNIT).read_text()
    assert "ExecStart=/usr/libexec/tevgate/with-settings /etc/default/tevgate /usr/libexec/tevgate/instance-check " \
           "start /usr/sbin/Tevgate %i\n" in unit
    assert "/usr/libexec/tevgate/instance-check socket /usr/sbin/Tevgate %i\n" in \
        (unpacked / "usr" / SOCKET_UNIT).read_text()


@pytest.mark.skipif(shutil.which("lintian") is None, reason="needs lintian")
def test_lintian_accepts_the_package(deb):
    checked = subprocess.run(["lintian", "--fail-on", "error,warning", deb], capture_output=True, text=True)
    print(f"\nlintian {os.path.basename(deb)}: {checked.stdout.strip() or 'no tags'}")
    assert (checked.returncode, checked.stdout) == (0, "")


STOPPED = "deb-systemd-invoke stop Tevgate@*.socket Tevgate@*.service"
RELOADED = "systemctl --system daemon-reload"
ENABLE_LINK = "multi-user.target.wants/Tevgate@2.service"
OTHERS = ["multi-user.target.wants/other.service", "Tevgate@.service.d/allow-subnet.conf"]


@pytest.mark.parametrize("script, arguments, calls, links", [
    ("postinst", ["configure", ""], [RELOADED], [ENABLE_LINK]),
    ("postinst", ["configure", "0.0.0.0"], [RELOADED, "deb-systemd-invoke try-restart Tevgate@*.service"],
     [ENABLE_LINK]),
    ("prerm", ["remove"], [STOPPED], [ENABLE_LINK]),
    ("prerm", ["upgrade", "0.0.0.2"], [], [ENABLE_LINK]),
    ("postrm", ["remove"], [RELOADED], [ENABLE_LINK]),
    ("postrm", ["purge"], [RELOADED], []),
])
def test_maintainer_script(tmp_path, script, arguments, calls, links):
    """Each script as dpkg runs it on a machine where systemd runs: what it asks of systemd, and which
    enable links stay. Run in a private mount namespace, with /run and /etc/systemd/system of its own
    and commands that only record their arguments."""
    if not os.path.isdir("/etc/systemd/system"):
        pytest.skip("needs /etc/systemd/system to stand in for")
    stubs = tmp_path / "stubs"
    stubs.mkdir()
    for command in ("systemctl", "deb-systemd-invoke"):
        (stubs / command).write_text(f'#!/bin/sh\necho "{command} $*" >>{tmp_path}/calls\n')
        (stubs / command).chmod(0o755)
    (tmp_path / "calls").write_text("")
    units = "/etc/systemd/system"
    setup = (f"mount -t tmpfs tmpfs /run && mkdir -p /run/systemd/system && mount -t tmpfs tmpfs {units} && "
             f"mkdir -p {units}/multi-user.target.wants {units}/Tevgate@.service.d && "
             f"ln -s /usr/lib/systemd/system/Tevgate@.service {units}/{ENABLE_LINK} && "
             f"ln -s /usr/lib/systemd/system/other.service {units}/{OTHERS[0]} && "
             f"touch {units}/{OTHERS[1]} && ")
    ran = in_namespace(setup + f'PATH={stubs}:$PATH sh "$@" && cd {units} && find . ! -type d',
                       os.path.join(SOURCE_DIR, "packaging/debian", script), *arguments,
                       env=dict(os.environ, DPKG_ROOT=""))
    assert ran.returncode == 0, ran.stderr
    assert (tmp_path / "calls").read_text().splitlines() == calls
    assert sorted(ran.stdout.split()) == sorted(f"./{path}" for path in links + OTHERS)


needs_windows_build = pytest.mark.skipif(not os.path.exists(os.path.join(WIN32_BUILD_DIR, "CPackConfig.cmake")),
                                         reason="needs the Windows build")
WINDOWS_TEXTS = ["REGISTERING.txt", "RUNNING.txt", "LICENSE.txt", "Tevgate.txt", "Tevquery.txt"]


@pytest.fixture
def windows_zip(tmp_path):
    run("cpack", "-G", "ZIP", "--config", os.path.join(WIN32_BUILD_DIR, "CPackConfig.cmake"), "-B", str(tmp_path))
    return zipfile.ZipFile(tmp_path / f"tevgate-{VERSION}-win32.zip")


@needs_windows_build
def test_windows_zip(windows_zip):
    folder = f"tevgate-{VERSION}-win32/"
    with windows_zip as archive:
        assert sorted(archive.namelist()) == sorted(folder + name for name in ["Tevgate.exe", "Tevquery.exe",
                                                                               "TevgateService.exe"] + WINDOWS_TEXTS)
        texts = {name: archive.read(folder + name) for name in WINDOWS_TEXTS}
        programs = {name: archive.read(folder + name) for name in ("Tevgate.exe", "Tevquery.exe", "TevgateService.exe")}
    # Stripped: no symbols, no debugging sections.
    for name, program in programs.items():
        assert b".debug_" not in program and len(program) < 100 * 1024, (name, len(program))
    for name, text in texts.items():
        assert text.endswith(b"\r\n") and b"\n" not in text.replace(b"\r\n", b""), name
        text.decode("ascii")
    assert b"Oxvellink        5025/tcp" in texts["REGISTERING.txt"]
    with open(os.path.join(SOURCE_DIR, "LICENSE"), "rb") as licence:
        assert texts["LICENSE.txt"] == licence.read().replace(b"\n", b"\r\n")
    for needle in (b"TevgateService install 2", b"net start Tevgate2", b"sc query Tevgate2", b"net stop Tevgate2",
                   b"TevgateService remove 2", b"services.msc", b"sc failure Tevgate2", b"Device Manager", b'"mode"',
                   b"%ProgramData%\\Tevgate\\Tevgate2.log", b"netsh advfirewall firewall add rule",
                   b"Run as administrator", b"%ProgramFiles%\\Tevgate", b"TevgateService stop 2\r\n    copy /y",
                   b"rmdir /s /q \"%ProgramData%\\Tevgate\"", b"eventvwr.msc", b"wineserver -p",
                   b"TevgateService status --json"):
        assert needle in texts["RUNNING.txt"], needle
    for name, needles in (("Tevgate.txt", (b"MESSAGES", b"EXIT STATUS", b"bind error: rc is", b"TevgateService install 2",
                                           b"%ProgramData%\\Tevgate\\Tevgate2.log", b"Tevgate2.3.log",
                                           b"%SystemRoot%\\system32\\drivers\\etc\\services", b"COM9")),
                          ("Tevquery.txt", (b"EXIT STATUS", b"%SystemRoot%\\system32\\drivers\\etc\\hosts"))):
        for needle in needles:
            assert needle in texts[name], (name, needle)
        # Windows pages: none of the Linux sections.
        for linux in (b"systemd", b"udev", b"/dev", b"dialout", b"/etc", b"flock", b"TEVGATE_DEVICE_DIR"):
            assert linux not in texts[name], (name, linux)
        assert b"\x08" not in texts[name] and b"\x1b" not in texts[name]



@pytest.mark.parametrize("version, msi_version", [
    ("0.0.0.1", "0.0.1"), ("0.0.0.2", "0.0.2"), ("0.0.1", "0.0.1000"), ("0.0.0.999", "0.0.999"),
    ("1.2.3.4", "1.2.3004"), ("255.255.65.535", "255.255.65535"), ("1.2", "1.2.0"),
    ("0.0.65.536", None), ("256.0.0.0", None), ("0.256.0.0", None), ("0.0.0.1000", None), ("1.x", None),
])
def test_msi_version_is_made_of_the_project_version(version, msi_version):
    """Windows Installer compares three fields, the third at most 65,535: the project's third and fourth
    go into the third, so that every higher project version is a higher package, or the build stops."""
    ran = subprocess.run(["cmake", f"-DVERSION={version}", "-P", os.path.join(SOURCE_DIR, "cmake/msi-version.cmake")],
                         capture_output=True, text=True)
    if msi_version is None:
        assert ran.returncode != 0 and f"the version {version} has no Windows Installer version" in ran.stderr
    else:
        assert (ran.returncode, ran.stderr) == (0, msi_version + "\n")
