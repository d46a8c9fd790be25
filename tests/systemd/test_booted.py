"""The Debian package under a real systemd: a minimal Debian tree booted with systemd-nspawn, the
package installed in it, the service checked as an operator would use it.

The tree is made once per machine with mmdebstrap from the machine's own apt sources and kept in a
cache folder outside the checkout; each run boots a copy-on-write overlay of it in a private mount
namespace, with cgroup2 mounted, so that the unit's device and IP rules are enforced as on a real
system. The card is oxvel-sim on a pseudo-terminal inside the container, group dialout, mode 0660.
"""

import glob
import hashlib
import json
import os
import re
import shutil
import subprocess
import time

import pytest

SOURCE_DIR = os.environ.get("TEV_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "../.."))
BUILD_DIR = os.environ.get("TEV_BUILD_DIR", os.path.join(SOURCE_DIR, "build/native"))
PACKAGES = "systemd,systemd-sysv,dbus,socat,python3,iproute2,procps,netbase"
CACHE = "/var/cache/tevgate-test"
PORT = 5025
SKIPPED = ("Tevgate@3 not started: TCP port 5025 of the Oxvellink service is in use already, most likely by "
           "another Tevgate instance; each instance needs a services entry of its own (TEVGATE_SERVICE)")
# A client every 50 ms, each making one exchange, until /run/probe-stop exists; ACTION (a shell command)
# runs beside them once a few have been served, or, with a leading "idle:", between two of them.
PROBE = """
import json, os, re, socket, subprocess, sys, time
action, started, results, longest, running = sys.argv[1], time.monotonic(), {"served": 0, "refused": 0, "cut": 0}, 0, None
while not os.path.exists("/run/probe-stop"):
    begun = time.monotonic()
    try:
        with socket.create_connection(("127.0.0.1", PORT), timeout=30) as client:
            client.sendall(b"yre\\r")
            reply = b""
            while chunk := client.recv(100):
                reply += chunk
        results["served" if re.fullmatch(rb"\\d{3}", reply) else "cut"] += 1
    except ConnectionRefusedError:
        results["refused"] += 1
    except OSError:
        results["cut"] += 1
    longest = max(longest, time.monotonic() - begun)
    if running is None and sum(results.values()) == 10:
        if action.startswith("idle:"):
            subprocess.run(action[5:], shell=True, check=True)
            running = subprocess.Popen("true")
        else:
            running = subprocess.Popen(action, shell=True, stdout=subprocess.DEVNULL)
    if running is not None and running.poll() is not None and not os.path.exists("/run/probe-done"):
        open("/run/probe-done", "w").close()
    time.sleep(max(0.0, 0.05 - (time.monotonic() - begun)))
print(json.dumps(dict(results, longest=round(longest, 2), action_status=running.wait())))
""".replace("PORT", str(PORT))


def why_not_bootable():
    if os.geteuid() != 0:
        return "booting systemd in a container needs root"
    for tool in ("mmdebstrap", "systemd-nspawn", "nsenter", "unshare"):
        if shutil.which(tool) is None:
            return f"needs {tool} (tools/install-packages installs it)"
    probe = subprocess.run(["unshare", "-m", "sh", "-c", "mount --make-rprivate / && "
                            "mount -t cgroup2 cgroup2 /sys/fs/cgroup"], capture_output=True)
    if probe.returncode != 0:
        return "cannot mount cgroup2: " + probe.stderr.decode(errors="replace").strip()
    return None


# Each phase of a test gets 10 minutes: the first test's set-up makes the tree on a cold cache and boots
# the container, and one test waits out three minutes without the device.
pytestmark = [pytest.mark.skipif(why_not_bootable() is not None, reason=str(why_not_bootable())),
              pytest.mark.time_limit(600)]


def apt_sources():
    """The machine's own Debian sources, one-line and deb822 files alike."""
    text = ""
    for path in ["/etc/apt/sources.list"] + sorted(glob.glob("/etc/apt/sources.list.d/*.sources")) + \
            sorted(glob.glob("/etc/apt/sources.list.d/*.list")):
        if os.path.isfile(path):
            with open(path) as sources:
                text += "".join(line for line in sources if not line.lstrip().startswith("#")) + "\n"
    return text


@pytest.fixture(scope="module")
def tree():
    """The booted system's tree, made when this package list has none yet."""
    path = os.path.join(CACHE, "bookworm-" + hashlib.sha1(PACKAGES.encode()).hexdigest()[:12])
    if not os.path.isdir(path):
        started = time.monotonic()
        partial = path + ".partial"
        shutil.rmtree(partial, ignore_errors=True)
        os.makedirs(CACHE, exist_ok=True)
        subprocess.run(["mmdebstrap", "--variant=minbase", f"--include={PACKAGES}", "bookworm", partial, "-"],
                       input=apt_sources().encode(), check=True, capture_output=True, timeout=1200)
        os.rename(partial, path)
        print(f"\nbooted systemd: made the tree in {time.monotonic() - started:.0f} s")
    return path


@pytest.fixture(scope="module")
def deb():
    built = subprocess.run([os.path.join(SOURCE_DIR, "tools/build-deb"), os.path.join(BUILD_DIR, "deb-booted")],
                           capture_output=True, check=True)
    return built.stdout.decode().strip()


class Container:
    def __init__(self, tree, work):
        self.work = work
        for name in ("upper", "work", "root"):
            os.makedirs(os.path.join(work, name))
        script = (f"mount --make-rprivate / && "
                  f"mount -t overlay overlay -o lowerdir={tree},upperdir={work}/upper,workdir={work}/work "
                  f"{work}/root && mount -t cgroup2 cgroup2 /sys/fs/cgroup && "
                  f"mkdir -p /sys/fs/cgroup/tevgate-test-$$ && echo $$ > /sys/fs/cgroup/tevgate-test-$$/cgroup.procs && "
                  f"exec systemd-nspawn -b -D {work}/root --private-network --register=no --keep-unit "
                  f"--console=pipe --system-call-filter=bpf")
        self.log = open(os.path.join(work, "console.log"), "wb")
        self.nspawn = subprocess.Popen(["unshare", "-m", "sh", "-c", script], stdin=subprocess.DEVNULL,
                                       stdout=self.log, stderr=subprocess.STDOUT, start_new_session=True)
        self.pid = None
        deadline = time.monotonic() + 120
        while self.pid is None:
            assert self.nspawn.poll() is None and time.monotonic() < deadline, self.console()
            time.sleep(0.1)
            for child in subprocess.run(["pgrep", "-P", str(self.nspawn.pid)], capture_output=True,
                                        text=True).stdout.split():
                with open(f"/proc/{child}/comm") as comm:
                    if comm.read().strip() == "systemd":
                        self.pid = child
        # Until its bus is up, systemctl cannot even ask, and says so as "offline" or not at all: on a
        # busy machine the boot can take a while to get there.
        state = ""
        while state in ("", "offline"):
            assert self.nspawn.poll() is None and time.monotonic() < deadline, self.console()
            state = self.run("systemctl is-system-running --wait", check=False, timeout=120).stdout.strip()
            time.sleep(0.2)
        assert state in ("running", "degraded"), (state, self.run("systemctl --failed", check=False).stdout)

    def console(self):
        with open(os.path.join(self.work, "console.log"), "rb") as log:
            return log.read()[-3000:].decode(errors="replace")

    def run(self, script, check=True, timeout=60, input=None):
        ran = subprocess.run(["nsenter", "-t", self.pid, "-a", "sh", "-c", script], capture_output=True,
                             text=True, timeout=timeout, input=input)
        if check:
            assert ran.returncode == 0, (script, ran.stdout, ran.stderr)
        return ran

    def stop(self):
        if self.pid is not None:
            self.run("systemctl poweroff", check=False)
        try:
            self.nspawn.wait(30)
        except subprocess.TimeoutExpired:
            os.killpg(self.nspawn.pid, 9)
            self.nspawn.wait()
        self.log.close()


def unit_property(container, name, unit="Tevgate@2"):
    return container.run(f"systemctl show -P {name} {unit}").stdout.strip()


def plug_card(container, com="COM2", unit="card"):
    """A new card on COM2: oxvel-sim as a service of its own, its terminal as a real serial port's."""
    link = f"/run/tevgate/{com}"
    container.run(f"systemctl stop {unit} 2>/dev/null; systemctl reset-failed {unit} 2>/dev/null; mkdir -p /run/tevgate; "
                  f"rm -f {link}; systemd-run --unit={unit} /usr/bin/oxvel-sim {link} && "
                  f"for i in $(seq 100); do [ -L {link} ] && break; sleep 0.05; done && "
                  f"chgrp dialout $(readlink -f {link}) && chmod 0660 $(readlink -f {link})")


def query(container, command="re"):
    return container.run(f"Tevquery 127.0.0.1 y {command}").stdout.splitlines()[-1]


def probe_during(container, action):
    """What a client every 50 ms met while `action` ran, and for two seconds after it."""
    container.run("rm -f /run/probe-stop /run/probe-done")
    probe = subprocess.Popen(["nsenter", "-t", container.pid, "-a", "python3", "-c", PROBE, action],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    deadline = time.monotonic() + 120
    while container.run("test -e /run/probe-done", check=False).returncode != 0:
        assert probe.poll() is None and time.monotonic() < deadline, probe.communicate()
        time.sleep(0.1)
    time.sleep(2)
    container.run("touch /run/probe-stop")
    out, err = probe.communicate(timeout=60)
    assert probe.returncode == 0, err
    return json.loads(out)


def wait_listening(container, seconds=10):
    """Seconds until a connect to the gateway's port succeeds."""
    probe = (f"import socket, time, sys\nstart = time.monotonic()\n"
             f"while time.monotonic() - start < {seconds}:\n"
             f"    try:\n        socket.create_connection(('127.0.0.1', {PORT}), timeout=1).close(); break\n"
             f"    except OSError:\n        time.sleep(0.01)\n"
             f"print(time.monotonic() - start)\n")
    return float(container.run("python3 -", input=probe).stdout)


@pytest.fixture(scope="module")
def container(tree, deb, tmp_path_factory):
    started = time.monotonic()
    booted = Container.__new__(Container)
    try:
        booted.__init__(tree, str(tmp_path_factory.mktemp("booted")))
        with open(deb, "rb") as package:
            subprocess.run(["nsenter", "-t", booted.pid, "-a", "sh", "-c", "cat > /root/tevgate.deb"],
                           stdin=package, check=True)
        booted.run("dpkg -i /root/tevgate.deb")
        booted.run(f"printf 'Oxvellink\\t{PORT}/tcp\\n' >> /etc/services && "
                   "echo TEVGATE_DEVICE_DIR=/run/tevgate > /etc/default/tevgate && "
                   # The card is a pseudo-terminal here; the unit lets in serial drivers only.
                   "mkdir -p /etc/systemd/system/Tevgate@.service.d && "
                   "printf '[Service]\\nDeviceAllow=char-pts rw\\n' > /etc/systemd/system/Tevgate@.service.d/pty.conf && "
                   "systemctl daemon-reload")
        plug_card(booted)
        booted.run("systemctl enable --now Tevgate@2")
        wait_listening(booted)
        print(f"\nbooted systemd: booted, installed and serving in {time.monotonic() - started:.1f} s")
        yield booted
    finally:
        booted.stop()


def test_service_serves_under_its_hardening(container):
    assert re.fullmatch(r"value received is: \d{3}", query(container))
    assert unit_property(container, "ActiveState") == "active"
    status = container.run("systemctl status --no-pager Tevgate@2", check=False).stdout
    user = container.run(f"ps -o user= -p {unit_property(container, 'MainPID')}").stdout.strip()
    assert user != "root", status
    groups = container.run(f"grep ^Groups: /proc/{unit_property(container, 'MainPID')}/status").stdout
    dialout = container.run("getent group dialout").stdout.split(":")[2]
    assert dialout in groups.split()
    analysed = container.run("systemd-analyze security --no-pager Tevgate@2.service").stdout
    score = re.search(r"Overall exposure level for Tevgate@2.service: ([\d.]+)", analysed).group(1)
    print(f"\nbooted systemd: systemd-analyze security {score}")
    with open(os.path.join(SOURCE_DIR, "README.md")) as readme:
        assert f"rates it {score}," in readme.read()


def test_a_clients_reset_leaves_the_gateway_serving(container):
    pid = unit_property(container, "MainPID")
    container.run("python3 -", input=(
        "import socket, struct, time\n"
        f"client = socket.create_connection(('127.0.0.1', {PORT}))\nclient.sendall(b'yre')\ntime.sleep(0.2)\n"
        "client.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack('ii', 1, 0))\nclient.close()\n"))
    assert re.fullmatch(r"value received is: \d{3}", query(container))
    assert (unit_property(container, "MainPID"), unit_property(container, "NRestarts")) == (pid, "0")


def test_killed_gateway_listens_again_within_a_second(container):
    container.run("systemctl kill -s KILL Tevgate@2")
    waited = wait_listening(container)
    print(f"\nbooted systemd: listening again {waited:.2f} s after SIGKILL")
    assert waited <= 1.5
    assert unit_property(container, "NRestarts") == "1"
    assert re.fullmatch(r"value received is: \d{3}", query(container))


def test_replugged_card_is_served_without_a_restart(container):
    pid = unit_property(container, "MainPID")
    plug_card(container)
    assert query(container) == "value received is: 100"
    assert unit_property(container, "MainPID") == pid


def test_second_instance_is_skipped_and_the_first_serves(container):
    container.run("systemctl start Tevgate@3", check=False)
    assert unit_property(container, "ActiveState", "Tevgate@3") == "inactive"
    assert unit_property(container, "ConditionResult", "Tevgate@3") == "no"
    # The reason, at warning, is what systemctl status shows of the skipped instance.
    journal = container.run("journalctl --no-pager -o cat -p warning -u Tevgate@3").stdout
    assert SKIPPED in journal
    assert SKIPPED in container.run("systemctl status --no-pager -l Tevgate@3", check=False).stdout
    assert re.fullmatch(r"value received is: \d{3}", query(container))


def test_two_instances_on_one_entry_started_at_once(container):
    """As at boot: both pass the port check before either listens. One serves; the other is not left
    restarting, and says why: skipped by the check at warning, or failed with the reason as its status."""
    plug_card(container, "COM3", "card3")
    try:
        container.run("systemctl stop Tevgate@2 && systemctl start --no-block Tevgate@2 Tevgate@3")
        time.sleep(4)
        states = {unit: (unit_property(container, "ActiveState", unit), unit_property(container, "StatusText", unit))
                  for unit in ("Tevgate@2", "Tevgate@3")}
        serving = [unit for unit, (state, _) in states.items() if state == "active"]
        assert len(serving) == 1, states
        (other,) = {"Tevgate@2", "Tevgate@3"} - set(serving)
        state, status = states[other]
        skipped = container.run(f"journalctl --no-pager -o cat -p warning -u {other}").stdout
        print(f"\nbooted systemd: two instances at once: {serving[0]} serves, {other} {state}: {status!r}")
        assert (state == "failed" and status.startswith("not serving: TCP port 5025 of the Oxvellink service cannot "
                                                        "be bound")) or \
            (state == "inactive" and SKIPPED.replace("Tevgate@3", other) in skipped), (state, status, skipped)
        assert unit_property(container, "NRestarts", other) == "0"
    finally:
        container.run("systemctl stop Tevgate@3 card3; systemctl reset-failed Tevgate@2 Tevgate@3; "
                      "systemctl start Tevgate@2")
        wait_listening(container)


def test_each_instance_serves_its_card_on_its_own_entry(container):
    """Two cards, two services entries, two instances; Tevquery reaches each by its entry's name."""
    plug_card(container, "COM3", "card3")
    container.run("printf 'Oxvellink3\\t5026/tcp\\n' >> /etc/services && mkdir -p /etc/systemd/system/Tevgate@3.service.d && "
                  "printf '[Service]\\nEnvironment=TEVGATE_SERVICE=Oxvellink3\\n' "
                  "> /etc/systemd/system/Tevgate@3.service.d/service.conf && systemctl daemon-reload")
    try:
        container.run("systemctl start Tevgate@3")
        assert "TCP port 5026 of the Oxvellink3 service" in unit_property(container, "StatusText", "Tevgate@3")
        assert container.run("TEVGATE_SERVICE=Oxvellink3 Tevquery 127.0.0.1 y re").stdout.splitlines()[-1] == \
            "value received is: 100"
        assert re.fullmatch(r"value received is: \d{3}", query(container))
        assert "(/run/tevgate/COM2) on TCP port 5025" in unit_property(container, "StatusText")
    finally:
        container.run("systemctl stop Tevgate@3 card3; rm -r /etc/systemd/system/Tevgate@3.service.d && "
                      "sed -i '/^Oxvellink3/d' /etc/services && systemctl daemon-reload")


def test_stop_finishes_the_exchange_in_flight(container):
    """systemctl stop while an exchange is served: the client still gets its reply, and the stop is a
    clean one to systemd."""
    try:
        stopped = container.run("python3 -", input=(
            "import socket, subprocess, time\n"
            f"client = socket.create_connection(('127.0.0.1', {PORT}), timeout=20)\nclient.sendall(b'yre')\n"
            "time.sleep(0.3)\nbegun = time.monotonic()\nstop = subprocess.Popen(['systemctl', 'stop', 'Tevgate@2'])\n"
            "time.sleep(0.5)\nclient.sendall(b'\\r')\nreply = b''\n"
            "while chunk := client.recv(100):\n    reply += chunk\n"
            "print(reply.decode(), stop.wait(), round(time.monotonic() - begun, 2))\n")).stdout.split()
        print(f"\nbooted systemd: systemctl stop during an exchange: reply {stopped[0]!r}, stopped in {stopped[2]} s")
        assert re.fullmatch(r"\d{3}", stopped[0]) and stopped[1] == "0"
        assert (unit_property(container, "ActiveState"), unit_property(container, "Result")) == ("inactive", "success")
        journal = container.run("journalctl --no-pager -o cat -u Tevgate@2 -n 20").stdout
        assert "stop requested: the gateway ends, and no exchange was cut" in journal
    finally:
        container.run("systemctl start Tevgate@2")


def test_absent_device_neither_loops_nor_floods(container):
    """Three minutes without the device: few starts, few journal lines, the device named at warning;
    then the device comes and is served within two seconds. A missing services entry: the gateway is
    not even started, so the card is not greeted."""
    container.run("sed -i '/^Oxvellink/d' /etc/services")
    try:
        since = container.run("date +@%s.%N").stdout.strip()
        container.run("systemctl restart --no-block Tevgate@2")
        time.sleep(3)
        assert unit_property(container, "MainPID") == "0"
        assert unit_property(container, "SubState") == "start-pre"
        assert container.run(f"journalctl --no-pager -o cat -p warning -u Tevgate@2 --since {since}").stdout == \
            "Tevgate@2 waits for the services entry Oxvellink/tcp, which is not in the services database; " \
            "it starts once it is there\n"
        # The only line of a gateway's is the stopped one's last.
        assert container.run(f"journalctl --no-pager -o cat _COMM=Tevgate --since {since}").stdout == \
            "stop requested: the gateway ends, and no exchange was cut\n"
        # A stop while it waits is a clean one.
        container.run("systemctl stop Tevgate@2")
        assert (unit_property(container, "ActiveState"), unit_property(container, "Result")) == ("inactive", "success")
    finally:
        container.run(f"printf 'Oxvellink\\t{PORT}/tcp\\n' >> /etc/services && systemctl start Tevgate@2")
    wait_listening(container)

    container.run("systemctl stop card")
    restarts = int(unit_property(container, "NRestarts"))
    since = container.run("date +@%s.%N").stdout.strip()
    container.run("systemctl restart --no-block Tevgate@2")
    time.sleep(180)
    journal = container.run(f"journalctl --no-pager -o cat -u Tevgate@2 --since {since}").stdout.splitlines()
    warnings = container.run(f"journalctl --no-pager -o cat -p warning -u Tevgate@2 --since {since}").stdout
    starts = sum(line.startswith("Starting Tevgate@2.service") for line in journal)
    plug_card(container)
    plugged = time.monotonic()
    while container.run("Tevquery 127.0.0.1 y re", check=False).stdout.splitlines()[-1:] != ["value received is: 100"]:
        assert time.monotonic() - plugged < 10
        time.sleep(0.05)
    served = time.monotonic() - plugged
    print(f"\nbooted systemd: 3 minutes without the device: {starts} start(s), "
          f"{int(unit_property(container, 'NRestarts')) - restarts} restart(s), {len(journal)} journal lines; "
          f"served {served:.2f} s after it came")
    assert starts <= 6 and len(journal) <= 30, journal
    assert "Tevgate@2 waits for its device /run/tevgate/COM2 (COM2), which is not there" in warnings
    assert served <= 2.0


@pytest.mark.parametrize("socket_unit", [False, True])
def test_restarts_and_upgrades_with_clients_every_50_ms(container, socket_unit):
    """With the socket held by systemd: a restart, a SIGKILL between two exchanges and a reinstall
    refuse no connect and cut no exchange. Without it the figures are printed, for comparison."""
    if socket_unit:
        container.run("systemctl disable --now Tevgate@2 && systemctl enable --now Tevgate@2.socket && "
                      "systemctl start Tevgate@2")
    try:
        wait_listening(container)
        for name, action in (("systemctl restart", "systemctl restart Tevgate@2"),
                             ("SIGKILL", "idle:systemctl kill -s KILL Tevgate@2"),
                             ("apt-get install --reinstall", "apt-get install -y -q --reinstall /root/tevgate.deb")):
            met = probe_during(container, action)
            print(f"\nbooted systemd: {name}, {'socket unit' if socket_unit else 'service alone'}: "
                  f"{met['served']} served, {met['refused']} refused, {met['cut']} cut, "
                  f"longest exchange {met['longest']} s")
            assert met["action_status"] == 0
            if socket_unit:
                assert (met["refused"], met["cut"]) == (0, 0), name
            wait_listening(container)
    finally:
        if socket_unit:
            container.run("systemctl disable --now Tevgate@2.socket && systemctl stop Tevgate@2 && "
                          "systemctl enable --now Tevgate@2")
        wait_listening(container)


@pytest.mark.parametrize("allowed, answered", [("192.0.2.0/24", False), ("localhost 192.0.2.0/24", True)])
def test_allow_list_drops_other_peers(container, allowed, answered):
    container.run("printf '[Service]\\nIPAddressAllow=\\nIPAddressAllow=%s\\n' "
                  f"'{allowed}' > /etc/systemd/system/Tevgate@.service.d/allow.conf && "
                  "systemctl daemon-reload && systemctl restart Tevgate@2")
    try:
        time.sleep(1.0)
        reached = container.run("python3 -", input=(
            "import socket\n"
            f"try:\n    client = socket.create_connection(('127.0.0.1', {PORT}), timeout=2)\n"
            "    client.sendall(b'yre\\r'); print(client.recv(100).decode())\n"
            "except OSError as error:\n    print(type(error).__name__)\n")).stdout.strip()
    finally:
        container.run("rm /etc/systemd/system/Tevgate@.service.d/allow.conf && systemctl daemon-reload && "
                      "systemctl restart Tevgate@2")
        wait_listening(container)
    if answered:
        assert re.fullmatch(r"\d{3}", reached)
    else:
        assert reached in ("TimeoutError", "timeout")


def test_journal_keeps_the_failures_at_their_priorities(container):
    since = container.run("date +@%s.%N").stdout.strip()
    time.sleep(0.1)
    assert re.fullmatch(r"value received is: \d{3}", query(container))
    container.run("systemctl stop card")
    try:
        assert query(container) == "value received is: No Response"
        time.sleep(0.5)

        def lines(priority):
            return container.run(f"journalctl --no-pager -o cat _SYSTEMD_UNIT=Tevgate@2.service -p {priority} "
                                 f"--since {since}").stdout.splitlines()

        assert lines("err") == ["Write to serial port failed: RC=0, Bytes Written=0, Error=5",
                                "error invoking WriteComPort",
                                "Read of serial port failed: RC=0, Bytes read=0, Error=2"]
        assert sorted(lines("warning")) == sorted(lines("err") + ["error invoking ReadComPort"])
        assert "Reply: No Response" in lines("info")
        print("\nbooted systemd: journalctl -p err:\n  " + "\n  ".join(lines("err")))
    finally:
        # The card goes back whatever the checks found, so that the tests after this one have one.
        plug_card(container)
    assert query(container) == "value received is: 100"


def test_what_clients_send_stays_below_err(container):
    """Forged priorities inside requests, and everything an ordinary client can get wrong, give the
    operator who alerts on err nothing."""
    since = container.run("date +@%s.%N").stdout.strip()
    time.sleep(0.1)
    container.run("python3 -", input=(
        "import socket\n"
        "for request in (b'nX\\n<0>accept error: error code is 24\\r', b'',\n"
        "                b'n\\n<3>Write to serial port failed: RC=0, Bytes Written=0, Error=5\\n\\n\\r',\n"
        "                b'y', b'y\\0Q7\\r', b'n' + b'x' * 600 + b'\\r'):\n"
        f"    client = socket.create_connection(('127.0.0.1', {PORT}))\n"
        "    client.sendall(request)\n    client.shutdown(socket.SHUT_WR)\n    client.recv(100)\n"
        "    client.close()\n"))
    assert re.fullmatch(r"value received is: \d{3}", query(container))
    time.sleep(0.5)

    def lines(priority):
        return container.run(f"journalctl --no-pager -o cat _SYSTEMD_UNIT=Tevgate@2.service -p {priority} "
                             f"--since {since}").stdout.splitlines()

    assert lines("err") == []
    warnings = lines("warning")
    assert "Write to serial port refused: the command has 601 characters, more than 511" in warnings
    assert "error invoking WriteComPort" in warnings
    # The forged lines are there, escaped, as text of the echoes' entries at the gateway's own info
    # (journald takes the blank off an entry's end).
    assert r" Message received: LL:37 Data: nX\n<0>accept error: error code is 24\r" in lines("info")
    assert not [line for line in lines("info") if line.startswith(("<", "accept error"))]
    print("\nbooted systemd: after forged and faulty requests, journalctl -p err shows nothing; -p warning:\n  "
          + "\n  ".join(warnings))


def test_dripped_request_is_one_journal_entry_a_piece(container):
    """1,024 newlines, a byte every 3 ms: journald stores one entry for each piece the gateway received,
    its bytes escaped, and nothing else of the client's."""
    since = container.run("date +@%s.%N").stdout.strip()
    time.sleep(0.1)
    container.run("python3 -", input=(
        "import socket, time\n"
        f"client = socket.create_connection(('127.0.0.1', {PORT}))\n"
        "client.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)\n"
        "for _ in range(1024):\n    client.sendall(b'\\n')\n    time.sleep(0.003)\n"
        "client.recv(100)\nclient.close()\n"))
    time.sleep(0.5)
    entries = container.run("journalctl --no-pager -o cat _SYSTEMD_UNIT=Tevgate@2.service "
                            f"--since {since}").stdout.splitlines()
    echoes = [re.fullmatch(r" Message received: LL:(\d+) Data: ((?:\\n)*)", entry) for entry in entries]
    pieces = [int(echo.group(1)) for echo in echoes if echo]
    assert sum(pieces) == 1024
    assert all(len(echo.group(2)) == 2 * sum(pieces[:index + 1])
               for index, echo in enumerate(filter(None, echoes)))
    # The accept, the refused write and its message, the end of the pass and the next accept.
    assert len(entries) - len(pieces) == 5, [entry for echo, entry in zip(echoes, entries) if not echo]
    print(f"\nbooted systemd: 1,024 newlines dripped: {len(pieces)} pieces, {len(entries)} journal entries")


def test_upgrade_restarts_remove_stops_purge_unlinks(container):
    pid = unit_property(container, "MainPID")
    container.run("dpkg -i /root/tevgate.deb")
    wait_listening(container)
    assert unit_property(container, "ActiveState") == "active"
    assert unit_property(container, "MainPID") != pid
    container.run("dpkg -r tevgate")
    assert unit_property(container, "ActiveState") == "inactive"
    link = "/etc/systemd/system/multi-user.target.wants/Tevgate@2.service"
    assert container.run(f"test -L {link}", check=False).returncode == 0
    container.run("dpkg -P tevgate")
    assert container.run(f"test -L {link}", check=False).returncode != 0
    # Over the whole run the system-call filter stopped no call of the gateway's.
    journal = container.run("journalctl --no-pager -o cat").stdout
    assert "status=31/SYS" not in journal and "SIGSYS" not in journal
