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
import shlex
import shutil
import subprocess
import time

import pytest

SOURCE_DIR = os.environ.get("TEV_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "../.."))
BUILD_DIR = os.environ.get("TEV_BUILD_DIR", os.path.join(SOURCE_DIR, "build/native"))
PACKAGES = "systemd,systemd-sysv,dbus,socat,python3,iproute2,procps,netbase"
CACHE = "/var/cache/tevgate-test"
PORT = 5025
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
# the container, and one test reboots it and watches a minute of instances that wait for their ports.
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
        self.tree, self.work = tree, work
        for name in ("upper", "work", "root"):
            os.makedirs(os.path.join(work, name))
        self.boot()

    def boot(self):
        """Boots the tree with what earlier boots left in the overlay's upper layer; the seconds from
        the start of systemd's user space to multi-user.target are `booted_in`."""
        tree, work = self.tree, self.work
        script = (f"mount --make-rprivate / && "
                  f"mount -t overlay overlay -o lowerdir={tree},upperdir={work}/upper,workdir={work}/work "
                  f"{work}/root && mount -t cgroup2 cgroup2 /sys/fs/cgroup && "
                  f"mkdir -p /sys/fs/cgroup/tevgate-test-$$ && echo $$ > /sys/fs/cgroup/tevgate-test-$$/cgroup.procs && "
                  f"exec systemd-nspawn -b -D {work}/root --private-network --register=no --keep-unit "
                  f"--console=pipe --system-call-filter=bpf")
        self.log = open(os.path.join(work, "console.log"), "ab")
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
        started = int(self.run("systemctl show -P UserspaceTimestampMonotonic").stdout)
        reached = int(self.run("systemctl show -P ActiveEnterTimestampMonotonic multi-user.target").stdout)
        self.booted_in = (reached - started) / 1e6

    def reboot(self):
        self.stop()
        self.boot()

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
        self.pid = None
        self.log.close()


def unit_property(container, name, unit="Tevgate@2"):
    return container.run(f"systemctl show -P {name} {unit}").stdout.strip()


def plug_card(container, com="COM2", unit="card"):
    """A new card on COM2: oxvel-sim as a service of its own, which makes its terminal root:dialout 0660,
    as a real serial port's."""
    link = f"/run/tevgate/{com}"
    container.run(f"systemctl stop {unit} 2>/dev/null; systemctl reset-failed {unit} 2>/dev/null; mkdir -p /run/tevgate; "
                  f"rm -f {link}; systemd-run --unit={unit} /usr/bin/oxvel-sim {link} && "
                  f"for i in $(seq 100); do [ -L {link} ] && break; sleep 0.05; done && [ -L {link} ]")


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
        # The boot without the package, for the boots with it to be measured against.
        booted.without_package = booted.booted_in
        with open(deb, "rb") as package:
            subprocess.run(["nsenter", "-t", booted.pid, "-a", "sh", "-c", "cat > /root/tevgate.deb"],
                           stdin=package, check=True)
        booted.run("dpkg -i /root/tevgate.deb")
        booted.run(f"printf 'Oxvellink\\t{PORT}/tcp\\n' >> /etc/services && "
                   "echo TEVGATE_DEVICE_DIR=/run/tevgate > /etc/default/tevgate && "
                   # The card is a pseudo-terminal here, which systemd lets in whatever the unit's device
                   # rules say (DevicePolicy=closed keeps char-pts); the folder is for the tests' drop-ins.
                   "mkdir -p /etc/systemd/system/Tevgate@.service.d && systemctl daemon-reload")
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
    # The gateway's lines are named after it and its instance, not after the wrapper that reads the
    # settings for it.
    assert container.run("journalctl --no-pager -o cat -t Tevgate@2 -u Tevgate@2").stdout.count(
        "server is now listening") >= 1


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


def last_error_of_run(container, unit):
    """The last line at err of the unit's own processes in its last run: what tevgate-status shows of a failed
    instance."""
    invocation = unit_property(container, "InvocationID", unit)
    lines = container.run(f"journalctl --no-pager -o cat -p err _SYSTEMD_INVOCATION_ID={invocation}").stdout
    return (lines.splitlines() or [""])[-1]


def status_after(container, action, pattern, seconds):
    """Runs `action` in the container, then the seconds until the unit's status line matches `pattern`,
    polled there every 20 ms (None when it did not within `seconds`)."""
    probe = ("import re, subprocess, sys, time\n"
             "subprocess.run(sys.argv[1], shell=True, check=True)\nstart = time.monotonic()\n"
             "while time.monotonic() - start < float(sys.argv[3]):\n"
             "    shown = subprocess.run(['systemctl', 'show', '-P', 'StatusText', 'Tevgate@2'],\n"
             "                           capture_output=True, text=True).stdout\n"
             "    if re.match(sys.argv[2], shown):\n"
             "        print(time.monotonic() - start)\n        break\n"
             "    time.sleep(0.02)\n"
             "else:\n    print('None')\n")
    container.run("cat > /run/status-probe.py", input=probe)
    shown = container.run(f"python3 /run/status-probe.py {shlex.quote(action)} {shlex.quote(pattern)} "
                          f"{seconds}").stdout.strip()
    return None if shown == "None" else float(shown)


def test_card_gone_and_back_without_a_client_is_told_by_the_status(container):
    """No client comes: the status says within a second that the card went, and within two seconds of its
    return that it is served again, by the same process; the journal has the one line at err."""
    pid = unit_property(container, "MainPID")
    since = container.run("date +@%s.%N").stdout.strip()
    time.sleep(0.1)
    back = None
    try:
        gone = status_after(container, "systemctl stop card", "without its card since ", 3)
        back = status_after(container, "rm -f /run/tevgate/COM2; systemd-run --unit=card /usr/bin/oxvel-sim "
                            "/run/tevgate/COM2 && while [ ! -L /run/tevgate/COM2 ]; do sleep 0.01; done",
                            "serving COM2 ", 4)
    finally:
        if back is None:
            plug_card(container)
    print(f"\nbooted systemd, no client: the card's going in the status after {gone} s, served again after {back} s")
    assert gone is not None and gone <= 1.0 and back <= 2.0
    journal = container.run("journalctl --no-pager -o cat _SYSTEMD_UNIT=Tevgate@2.service "
                            f"--since {since}").stdout.splitlines()
    assert [line for line in journal if "COM2 (/run/tevgate/COM2)" in line] == [
        "COM2 (/run/tevgate/COM2) went away: every reply is No Response until it is back",
        "COM2 (/run/tevgate/COM2) is back: serving its card"]
    errors = container.run("journalctl --no-pager -o cat _SYSTEMD_UNIT=Tevgate@2.service -p err "
                           f"--since {since}").stdout.splitlines()
    assert errors == journal[:1] and unit_property(container, "MainPID") == pid
    assert query(container) == "value received is: 100"


def test_two_instances_on_one_entry_started_at_once(container):
    """As at boot: both may pass the port check before either listens. One serves; the other fails, is not
    restarted, and its last line at err names the one that serves: refused by the check, or its bind failed
    and its stop step named the port's holder."""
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
        result, reason = unit_property(container, "Result", other), last_error_of_run(container, other)
        print(f"\nbooted systemd: two instances at once: {serving[0]} serves, {other} {state} ({result}): {reason!r}")
        assert (state, unit_property(container, "NRestarts", other)) == ("failed", "0")
        # As root, the stop step sees the holder's process, but a dynamic user's name only through nss-systemd.
        assert "TCP port 5025 of the Oxvellink service is held by a listener of " in reason, reason
        assert f" (Tevgate) of {serving[0]}.service" in reason, reason
        if result == "protocol":
            assert status == "not serving: TCP port 5025 of the Oxvellink service cannot be bound (error 98)"
    finally:
        container.run("systemctl stop Tevgate@3 card3; systemctl reset-failed Tevgate@2 Tevgate@3; "
                      "systemctl start Tevgate@2")
        wait_listening(container)


def test_each_instance_serves_its_card_on_its_own_entry(container):
    """Two cards, two services entries, two instances; Tevquery reaches each by its entry's name. The
    shared file's TEVGATE_SERVICE, uncommented, holds for the instance that sets none and loses to the
    drop-in of the one that does."""
    plug_card(container, "COM3", "card3")
    container.run("printf 'Oxvellink3\\t5026/tcp\\n' >> /etc/services && mkdir -p /etc/systemd/system/Tevgate@3.service.d && "
                  "printf '[Service]\\nEnvironment=TEVGATE_SERVICE=Oxvellink3\\n' "
                  "> /etc/systemd/system/Tevgate@3.service.d/service.conf && "
                  "echo TEVGATE_SERVICE=Oxvellink >> /etc/default/tevgate && systemctl daemon-reload && "
                  "systemctl restart Tevgate@2")
    try:
        container.run("systemctl start Tevgate@3")
        assert "TCP port 5026 of the Oxvellink3 service" in unit_property(container, "StatusText", "Tevgate@3")
        assert container.run("TEVGATE_SERVICE=Oxvellink3 Tevquery 127.0.0.1 y re").stdout.splitlines()[-1] == \
            "value received is: 100"
        assert re.fullmatch(r"value received is: \d{3}", query(container))
        assert "(/run/tevgate/COM2) on TCP port 5025 of the Oxvellink service" in unit_property(container, "StatusText")
        # systemd itself still lists the drop-in's value: now it is also the one that counts.
        assert unit_property(container, "Environment", "Tevgate@3") == "TEVGATE_SERVICE=Oxvellink3"
    finally:
        container.run("systemctl stop Tevgate@3 card3; rm -r /etc/systemd/system/Tevgate@3.service.d && "
                      "sed -i '/^Oxvellink3/d' /etc/services && sed -i '/^TEVGATE_SERVICE=/d' /etc/default/tevgate && "
                      "systemctl daemon-reload")


def readme_blocks(after, count):
    """The first `count` shell blocks of README after the text `after`, each as its lines."""
    with open(os.path.join(SOURCE_DIR, "README.md")) as readme:
        text = readme.read()
    blocks = re.findall(r"```sh\n(.*?)```", text[text.index(after):], re.S)[:count]
    return [block.splitlines() for block in blocks]


def follow(container, lines):
    """README's lines as an operator types them, each of which must succeed: `systemctl edit UNIT  # [Section]
    A  B` writes the drop-in that the editor would, with one line for each part, and reloads; a line that
    ends in & runs in the background, its output in /run/readme-background.log, until what it makes, its
    last word, is there. The last line that each other command printed, and the background pids."""
    printed, background = [], []
    for line in lines:
        edit = re.fullmatch(r"systemctl edit (\S+) +# (.*)", line)
        if edit:
            unit = edit.group(1) if "." in edit.group(1) else edit.group(1) + ".service"
            path = f"/etc/systemd/system/{unit}.d/override.conf"
            container.run(f"mkdir -p {os.path.dirname(path)} && cat > {path} && systemctl daemon-reload",
                          input="\n".join(edit.group(2).split("  ")) + "\n")
            continue
        command = line.split("  #")[0].strip()
        if command.endswith("&"):
            made = command[:-1].split()[-1]
            background.append(container.run(f"{{ {command} }} >>/run/readme-background.log 2>&1\necho $! && "
                                            f"for i in $(seq 100); do [ -e {made} ] && break; sleep 0.05; done && "
                                            f"[ -e {made} ]").stdout.strip())
        else:
            printed.append((container.run(command).stdout.splitlines() or [""])[-1])
    return printed, background


def test_readme_simulated_card_under_the_unit(container):
    """README's simulated card under the unit, its lines as written: the unit sees the link, the dynamic
    user in dialout may open the terminal, and a client gets the card's first reading."""
    (block,) = readme_blocks("Under the unit, as root", 1)
    container.run("systemctl stop Tevgate@2 && rm -f /run/readme-background.log && "
                  "(grep -q myserver /etc/hosts || echo '127.0.0.1 myserver' >> /etc/hosts)")
    card = None
    try:
        printed, (card,) = follow(container, block)
        device = container.run("stat -L -c '%U:%G %a' /run/tevgate/COM5").stdout.strip()
        said = container.run("cat /run/readme-background.log").stdout
        print(f"\nbooted systemd: README's simulated card under the unit: {device}; {printed[-1]!r}")
        assert (printed[-1], device) == ("value received is: 100", "root:dialout 660"), said
        assert "stays as it was made" not in said
        assert unit_property(container, "StatusText", "Tevgate@5").startswith("serving COM5 (/run/tevgate/COM5)")
    finally:
        container.run((f"kill {card}; " if card else "") + "systemctl stop Tevgate@5; systemctl reset-failed Tevgate@5; "
                      "rm -rf /etc/systemd/system/Tevgate@5.service.d; systemctl daemon-reload; "
                      "systemctl start Tevgate@2", check=False)
    wait_listening(container)


def test_readme_two_cards_then_with_sockets(container):
    """README's two cards, then the same two behind socket units: each block as written, the second
    right after the first."""
    alone, with_sockets = readme_blocks("**Several cards under systemd.**", 2)
    plug_card(container, "COM3", "card3")
    container.run("printf 'Oxvellink3\\t5026/tcp\\n' >> /etc/services && (grep -q myserver /etc/hosts || "
                  "echo '127.0.0.1 myserver' >> /etc/hosts)")
    try:
        printed, _ = follow(container, alone)
        assert re.fullmatch(r"value received is: \d{3}", printed[-2]) and printed[-1] == "value received is: 100"
        stop = with_sockets.pop()
        printed, _ = follow(container, with_sockets)
        assert re.fullmatch(r"value received is: \d{3}", printed[-2]) and printed[-1] == "value received is: 101"
        for unit in ("Tevgate@2", "Tevgate@3"):
            assert unit_property(container, "ActiveState", unit + ".socket") == "active"
            assert unit_property(container, "TriggeredBy", unit) == unit + ".socket"
        # Stopped with its socket, an instance stays stopped: no client starts it again.
        assert stop.startswith("systemctl stop Tevgate@3.socket Tevgate@3 "), stop
        follow(container, [stop])
        refused = container.run("TEVGATE_SERVICE=Oxvellink3 Tevquery 127.0.0.1 y re", check=False)
        assert "errno is 111" in refused.stdout and unit_property(container, "ActiveState", "Tevgate@3") == "inactive"
    finally:
        container.run("systemctl disable --now Tevgate@2.socket Tevgate@3.socket; systemctl disable --now Tevgate@3 card3; "
                      "rm -r /etc/systemd/system/Tevgate@3.service.d /etc/systemd/system/Tevgate@3.socket.d; "
                      "sed -i '/^Oxvellink3/d' /etc/services; systemctl daemon-reload; systemctl stop Tevgate@2; "
                      "systemctl enable --now Tevgate@2", check=False)
    wait_listening(container)


# Starts that cannot work: an instance that is no COM number, a services name the gateway does not find, a
# port that another program listens on (another instance; a program of another user's, whose process the
# unit cannot see). Each: its drop-in's TEVGATE_SERVICE, and the reason, exactly.
FORGED = "9\\n\\0074\\0060\\0076FORGED-BY-INSTANCE"
HELD = "TCP port {port} of the {service} service is held by a listener of user {user} (uid {uid})"
MISCONFIGURED = {
    f"Tevgate@{FORGED}": (None, f"Tevgate@{FORGED} not started: {FORGED} names no COM port: a port is its number, "
                                "1 to 256 without a leading zero (2 for COM2)"),
    "Tevgate@5": ("5025", "/usr/sbin/Tevgate: unknown service 5025: error code is 2 - check SERVICES file"),
    "Tevgate@6": ("Missing", "/usr/sbin/Tevgate: unknown service Missing: error code is 2 - check SERVICES file"),
    "Tevgate@3": (None, "Tevgate@3 not started: " + HELD + ", process {pid} (Tevgate) of Tevgate@2.service; each "
                        "instance needs a services entry of its own (TEVGATE_SERVICE)"),
    "Tevgate@7": ("Oxvellink7", "Tevgate@7 not started: " + HELD.format(port=5041, service="Oxvellink7", user="nobody",
                                                                         uid=65534, pid=None)),
}
FOREIGN_LISTENER = ("systemd-run --unit=foreign-listener setpriv --reuid=nobody --regid=nogroup --clear-groups "
                    "python3 -c 'import socket, time; server = socket.create_server((\"0.0.0.0\", 5041)); "
                    "time.sleep(600)' && for i in $(seq 100); do ss -Hltn sport = 5041 | grep -q . && break; "
                    "sleep 0.05; done")


def test_misconfigured_starts_fail_visibly_once(container):
    """Each start fails (systemctl start says so), the unit is in systemctl --failed with its reason at err,
    the last such line of its run, and it is not restarted: a restart would come 500 ms after the failure
    (RestartSec=), so a count that stays at 0 over a few seconds stays there, whatever the start limit."""
    since = container.run("date +@%s.%N").stdout.strip()
    for unit, (service, _) in MISCONFIGURED.items():
        if service:
            container.run(f"mkdir -p /etc/systemd/system/{unit}.service.d && printf '[Service]\\nEnvironment="
                          f"TEVGATE_SERVICE={service}\\n' > /etc/systemd/system/{unit}.service.d/service.conf")
    container.run("printf 'Oxvellink7\\t5041/tcp\\n' >> /etc/services && systemctl daemon-reload && " + FOREIGN_LISTENER)
    first = {"port": 5025, "service": "Oxvellink", "user": "Tevgate", "uid": unit_property(container, "UID"),
             "pid": unit_property(container, "MainPID")}
    try:
        started = {unit: container.run(f"systemctl start {shlex.quote(unit)}", check=False).returncode
                   for unit in MISCONFIGURED}
        time.sleep(2)
        counted = {unit: unit_property(container, "NRestarts", shlex.quote(unit)) for unit in MISCONFIGURED}
        time.sleep(3)
        failed = container.run("systemctl --failed --plain --no-legend --full").stdout.split()
        for unit, (_, message) in MISCONFIGURED.items():
            quoted, message = shlex.quote(unit), message.format(**first)
            errors = container.run(f"journalctl --no-pager -o cat -p err -u {quoted} --since {since}").stdout
            starts = container.run(f"journalctl --no-pager -o cat -u {quoted} --since {since}").stdout.count("Starting")
            state = (unit_property(container, "ActiveState", quoted), unit_property(container, "NRestarts", quoted))
            print(f"\nbooted systemd: {unit}: systemctl start {started[unit]}, {state[0]}, restarts {counted[unit]} "
                  f"then {state[1]}, {starts} start(s): {last_error_of_run(container, quoted)!r}")
            assert (started[unit] != 0, unit + ".service" in failed, starts, state) == \
                (True, True, 1, ("failed", "0")), unit
            assert counted[unit] == "0" and message in errors.splitlines(), (unit, errors)
            assert last_error_of_run(container, quoted) == message
            assert message in container.run(f"systemctl status --no-pager -l {quoted}", check=False).stdout
        assert container.run(f"journalctl --no-pager -o cat -p crit --since {since}").stdout == ""
        assert re.fullmatch(r"value received is: \d{3}", query(container))
    finally:
        container.run("systemctl stop foreign-listener; systemctl reset-failed; "
                      "rm -rf /etc/systemd/system/Tevgate@5.service.d /etc/systemd/system/Tevgate@6.service.d "
                      "/etc/systemd/system/Tevgate@7.service.d && sed -i '/^Oxvellink7/d' /etc/services && "
                      "systemctl daemon-reload")


def test_socket_on_another_port_fails_once_naming_both(container):
    """A socket unit on another port than the entry's: refused before it listens, the gateway not started.
    One that listens already when the entry changes: the gateway is started at most three times however
    many clients come; the socket and the service end failed, their status naming both ports."""
    plug_card(container, "COM5", "card5")
    # The instance's entry in a file of its own, which the socket's check reads as systemd shows it.
    container.run("printf 'Oxvellink5\\t5029/tcp\\n' >> /etc/services && "
                  "mkdir -p /etc/systemd/system/Tevgate@5.service.d /etc/systemd/system/Tevgate@5.socket.d && "
                  "echo TEVGATE_SERVICE=Oxvellink5 > /etc/tevgate-5.env && "
                  "printf '[Service]\\nEnvironmentFile=/etc/tevgate-5.env\\n' "
                  "> /etc/systemd/system/Tevgate@5.service.d/service.conf && "
                  "printf '[Socket]\\nListenStream=\\nListenStream=0.0.0.0:5030\\n' "
                  "> /etc/systemd/system/Tevgate@5.socket.d/port.conf && systemctl daemon-reload")
    clients = ("import socket, time\nbegun = time.monotonic()\nmet = []\nwhile time.monotonic() - begun < 4:\n"
               "    try:\n        client = socket.create_connection(('127.0.0.1', PORT), timeout=5)\n"
               "        client.sendall(b'yre\\r')\n        met.append(client.recv(100) or b'closed')\n"
               "    except OSError as error:\n        met.append(type(error).__name__)\n    time.sleep(0.1)\n"
               "print(len(met), met.count('ConnectionRefusedError'))\n")
    try:
        started = container.run("systemctl start Tevgate@5.socket", check=False)
        assert started.returncode != 0
        refusal = ("Tevgate@5.socket refused: it listens on TCP port 5030, the Oxvellink5 services entry of Tevgate@5 "
                   "names 5029: make them agree")
        assert refusal in container.run("systemctl status --no-pager -l Tevgate@5.socket", check=False).stdout
        # The check's line names the instance, as the gateway's lines do.
        assert refusal in container.run("journalctl --no-pager -o cat -t Tevgate@5 -u Tevgate@5.socket").stdout
        met = container.run("python3 -", input=clients.replace("PORT", "5030")).stdout.split()
        assert met[0] == met[1] and unit_property(container, "ActiveState", "Tevgate@5.socket") == "failed"
        assert unit_property(container, "ExecMainStartTimestampMonotonic", "Tevgate@5") == "0"

        container.run("sed -i 's/^ListenStream=0.0.0.0:5030/ListenStream=0.0.0.0:5029/' "
                      "/etc/systemd/system/Tevgate@5.socket.d/port.conf && systemctl daemon-reload && "
                      "systemctl reset-failed Tevgate@5.socket && systemctl start Tevgate@5.socket")
        since = container.run("date +@%s.%N").stdout.strip()
        container.run("sed -i 's/^Oxvellink5.*/Oxvellink5\\t5031\\/tcp/' /etc/services")
        met = container.run("python3 -", input=clients.replace("PORT", "5029")).stdout.split()
        time.sleep(1)
        journal = container.run(f"journalctl --no-pager -o cat -u Tevgate@5.service --since {since}").stdout
        starts = journal.count("Starting Tevgate@5.service")
        socket_status = container.run("systemctl status --no-pager -l Tevgate@5.socket", check=False).stdout
        status = unit_property(container, "StatusText", "Tevgate@5")
        print(f"\nbooted systemd: entry changed under a listening socket: {met[0]} clients, {met[1]} refused, "
              f"{starts} start(s); Status: {status!r}")
        assert 1 <= starts <= 3, journal
        assert (unit_property(container, "ActiveState", "Tevgate@5.socket"),
                unit_property(container, "ActiveState", "Tevgate@5")) == ("failed", "failed")
        assert refusal.replace("5030", "5029").replace("names 5029", "names 5031") in socket_status, socket_status
        assert "5029" in status and "5031" in status
    finally:
        container.run("systemctl stop Tevgate@5.socket Tevgate@5 card5; systemctl reset-failed Tevgate@5.socket Tevgate@5; "
                      "rm -r /etc/systemd/system/Tevgate@5.service.d /etc/systemd/system/Tevgate@5.socket.d "
                      "/etc/tevgate-5.env; "
                      "sed -i '/^Oxvellink5/d' /etc/services; systemctl daemon-reload", check=False)


def test_status_line_in_each_state(container):
    """What systemctl status shows while the gateway serves, while its card is gone, once it is back,
    and after a stop: each true when it is read (README quotes them)."""
    def status():
        return container.run("systemctl status --no-pager -l Tevgate@2 | grep -E '^ +(Active|Status):'",
                             check=False).stdout.rstrip()

    assert re.fullmatch(r"value received is: \d{3}", query(container))
    serving = status()
    container.run("systemctl stop card")
    try:
        assert query(container) == "value received is: No Response"
        gone = status()
    finally:
        plug_card(container)
    assert query(container) == "value received is: 100"
    back = status()
    container.run("systemctl stop Tevgate@2")
    stopped = status()
    container.run("systemctl start Tevgate@2")
    wait_listening(container)
    print("\nbooted systemd: systemctl status in each state:\n" +
          "\n".join(f"  {name}:\n{text}" for name, text in (("serving", serving), ("card gone", gone),
                                                             ("card back", back), ("stopped", stopped))))
    assert 'Status: "serving COM2 (/run/tevgate/COM2) on TCP port 5025' in serving
    assert "/run/tevgate/COM2" in gone and 'Status: "serving' not in gone
    assert 'Status: "serving COM2' in back
    assert "inactive (dead)" in stopped and "serving" not in stopped


def test_failed_bind_is_not_restarted(container):
    """A listener of root's that is no socket unit's on the gateway's port: the check takes it for the
    socket unit's, the gateway's bind fails and it ends before it is ready, with status 0. The start
    fails, the unit is failed and not restarted (RestartPreventExitStatus=0), and its stop step names the
    listener."""
    container.run("systemctl stop Tevgate@2 && systemd-run --unit=squatter python3 -c "
                  f"'import socket, time; server = socket.create_server((\"0.0.0.0\", {PORT})); time.sleep(600)' && "
                  f"sleep 0.5")
    try:
        started = container.run("systemctl start Tevgate@2", check=False).returncode
        time.sleep(2)
        state = [unit_property(container, name) for name in ("ActiveState", "Result", "ExecMainStatus", "NRestarts",
                                                             "StatusText")]
        reason = last_error_of_run(container, "Tevgate@2")
        print(f"\nbooted systemd: a failed bind: systemctl start {started}, {state}, {reason!r}")
        assert started != 0 and state == ["failed", "protocol", "0", "0", "not serving: TCP port 5025 of the "
                                                                         "Oxvellink service cannot be bound (error 98)"]
        assert "Tevgate@2.service" in container.run("systemctl --failed --plain --no-legend").stdout
        holder = unit_property(container, "MainPID", "squatter")
        assert reason == ("Tevgate@2 ended: TCP port 5025 of the Oxvellink service is held by a listener of user root "
                          f"(uid 0), process {holder} (python3) of squatter.service")
    finally:
        container.run("systemctl stop squatter; systemctl reset-failed Tevgate@2 squatter; systemctl start Tevgate@2",
                      check=False)
    wait_listening(container)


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


# A card on a pseudo-terminal that answers nothing and, once sent SIGUSR1, takes no more bytes: its
# side is never read, and it fills the terminal until a write finds no room, then touches
# /run/card-full. The terminal moves what it holds on to its other side a little later, which makes
# room again: full is when a write still finds none a moment after.
SILENT_FULL_CARD = """
import grp, os, pty, signal, time
master, slave = pty.openpty()
name = os.ttyname(slave)
os.chown(name, 0, grp.getgrnam("dialout").gr_gid)
os.chmod(name, 0o660)


def fill(*_):
    filler = os.open(name, os.O_WRONLY | os.O_NOCTTY | os.O_NONBLOCK)
    while True:
        try:
            os.write(filler, b"f" * 64)
            continue
        except BlockingIOError:
            time.sleep(0.2)
        try:
            os.write(filler, b"f")
        except BlockingIOError:
            break
    open("/run/card-full", "w").close()


signal.signal(signal.SIGUSR1, fill)
os.makedirs("/run/tevgate", exist_ok=True)
os.symlink(name, "/run/tevgate/COM2")
while True:
    signal.pause()
"""
# How long the client holds its request back: just under the gateway's 10 s, which run from its accept.
REQUEST_HELD = 9.5
# A client that sends the longest command the gateway writes, 511 bytes with its carriage return, with
# the reply flag y; it holds the carriage return back for REQUEST_HELD seconds, asking for the stop
# half a second after it connected.
LONGEST_EXCHANGE = """
import json, socket, subprocess, time
begun = time.monotonic()
client = socket.create_connection(("127.0.0.1", PORT), timeout=60)
client.sendall(b"y" + b"x" * 510)
time.sleep(0.5)
asked = time.monotonic()
stop = subprocess.Popen(["systemctl", "stop", "Tevgate@2"])
time.sleep(HELD - (time.monotonic() - begun))
reply = b""
try:
    client.sendall(b"\\r")
    while chunk := client.recv(100):
        reply += chunk
except OSError as error:
    reply += repr(error).encode()
replied = time.monotonic()
print(json.dumps({"reply": reply.decode(), "stop_status": stop.wait(), "exchange": replied - begun,
                  "stop": time.monotonic() - asked}))
""".replace("PORT", str(PORT)).replace("HELD", str(REQUEST_HELD))


def built_longest_transfers_ms(deb):
    """The longest exchange's transfers, each made once, as the package's build computed them from the
    gateway's time-outs."""
    with open(os.path.join(os.path.dirname(deb), "packaging/stop-time-out.cmake")) as computed:
        return int(re.search(r"set\(TEV_LONGEST_TRANSFERS_MS (\d+)\)", computed.read()).group(1))


def test_stop_during_the_longest_exchange_ends_cleanly(container, deb):
    """systemctl stop meets the longest exchange a stop lets finish: the request held until just before
    its time limit, then the longest command to a card that takes none of it, so that the write waits
    out its time-out, and answers nothing, so that the read waits out its own. The gateway finishes the
    exchange within the unit's stop time-out, and the stop is a clean one."""
    transfers = built_longest_transfers_ms(deb)
    container.run("cat > /root/silent-full-card.py", input=SILENT_FULL_CARD)
    try:
        container.run("systemctl stop card && rm -f /run/tevgate/COM2 /run/card-full && "
                      "systemd-run --unit=silent-full-card python3 /root/silent-full-card.py && "
                      "for i in $(seq 100); do [ -L /run/tevgate/COM2 ] && break; sleep 0.05; done && "
                      # Opened and greeted first: the open empties the terminal.
                      "systemctl restart Tevgate@2 && systemctl kill -s USR1 silent-full-card && "
                      "for i in $(seq 200); do [ -e /run/card-full ] && break; sleep 0.05; done && "
                      "test -e /run/card-full")
        since = container.run("date +@%s.%N").stdout.strip()
        met = json.loads(container.run("python3 -", input=LONGEST_EXCHANGE, timeout=120).stdout)
        state = (unit_property(container, "ActiveState"), unit_property(container, "Result"))
        print(f"\nbooted systemd: systemctl stop during the longest exchange: reply {met['reply']!r} "
              f"{met['exchange']:.2f} s after the connect, stopped {met['stop']:.2f} s after the stop began, "
              f"TimeoutStopSec={unit_property(container, 'TimeoutStopUSec')}; {state}")
        journal = container.run(f"journalctl --no-pager -o cat -u Tevgate@2 --since {since}").stdout
        assert (met["reply"], met["stop_status"], state) == ("No Response", 0, ("inactive", "success")), journal
        assert "stop requested: the gateway ends, and no exchange was cut" in journal
        assert "SIGKILL" not in journal and "timed out" not in journal
        # The write and the read each waited out their time-out, after the request had come whole. The
        # longest exchange counts each transfer twice, for a device that goes during it and is back at
        # once; this one stays, so each transfer is made once.
        assert "Write to serial port failed: RC=1, Bytes Written=0, " in journal
        assert "Read of serial port failed: RC=1, Bytes read=0, " in journal
        assert met["exchange"] >= REQUEST_HELD + transfers / 1000
    finally:
        container.run("systemctl stop silent-full-card; systemctl reset-failed silent-full-card Tevgate@2",
                      check=False)
        plug_card(container)
        container.run("systemctl start Tevgate@2")
    wait_listening(container)


def test_gateway_that_ends_again_and_again_is_always_restarted(container):
    """Seven runs killed one after another, within the ten seconds in which systemd by default allows
    five starts: each is restarted, and the gateway serves."""
    restarts = int(unit_property(container, "NRestarts"))
    begun = time.monotonic()
    for _ in range(7):
        killed = unit_property(container, "MainPID")
        container.run(f"kill -KILL {killed}")
        waited = time.monotonic()
        while unit_property(container, "MainPID") in (killed, "0"):
            assert time.monotonic() - waited < 5, (unit_property(container, "ActiveState"),
                                                   unit_property(container, "Result"))
            time.sleep(0.02)
    took = time.monotonic() - begun
    print(f"\nbooted systemd: seven runs killed in {took:.2f} s, each restarted")
    # Slower, and even systemd's default limit would have let them through.
    assert took < 10
    wait_listening(container)
    assert (unit_property(container, "ActiveState"), int(unit_property(container, "NRestarts"))) == \
        ("active", restarts + 7)
    assert re.fullmatch(r"value received is: \d{3}", query(container))


def character_driver_major(name):
    """The major number of the kernel's character driver `name`, None when it has none."""
    with open("/proc/devices") as devices:
        drivers = devices.read().split("Block devices:")[0]
    found = re.search(rf"^\s*(\d+) {re.escape(name)}$", drivers, re.M)
    return int(found.group(1)) if found else None


NOT_THERE = r"Error=(6 - No such device or address|19 - No such device)"
# A device node of each serial driver the unit lets in, at the major number Linux assigns it and a
# minor with no port behind it, and one of a driver it leaves out (ttyAMA, the ARM boards' UARTs):
# opened under the unit, the first fail as a port that is not there, the last as refused by the
# unit's device rules.
DEVICE_NODES = [("ttyS", "ttyS31", 4, 95, NOT_THERE), ("ttyUSB", "ttyUSB0", 188, 0, NOT_THERE),
                ("ttyACM", "ttyACM0", 166, 0, NOT_THERE),
                ("ttyAMA", "ttyAMA0", 204, 64, r"Error=1 - Operation not permitted")]


@pytest.mark.parametrize("driver, node, major, minor, failure", DEVICE_NODES)
def test_unit_lets_in_serial_ports_only(container, driver, node, major, minor, failure):
    """systemd turns DeviceAllow=char-DRIVER into the major numbers that /proc/devices lists for the
    driver when the unit starts. A kernel that has not loaded the driver lists none, and would refuse
    the node whatever the unit says: the driver is then listed, at its major, in a copy mounted over
    the container's /proc/devices while the gateway starts."""
    listed = character_driver_major(driver) is None
    if listed:
        container.run(f"sed '/^Character devices:/a {major:3d} {driver}' /proc/devices > /run/devices-listed && "
                      "mount --bind /run/devices-listed /proc/devices")
    try:
        container.run(f"systemctl stop card && rm -f /dev/{node} && mknod -m 0660 /dev/{node} c {major} {minor} && "
                      f"chgrp dialout /dev/{node} && ln -sfn /dev/{node} /run/tevgate/COM2 && "
                      "systemctl restart Tevgate@2")
        status = unit_property(container, "StatusText")
        print(f"\nbooted systemd: COM2 on /dev/{node} ({major}, {minor}){', driver listed' if listed else ''}: "
              f"{status!r}")
        assert re.search(rf"COM open failed: Port=COM2 {failure};", status), status
    finally:
        container.run(("umount /proc/devices; " if listed else "") + f"rm -f /dev/{node} /run/devices-listed",
                      check=False)
        plug_card(container)
        container.run("systemctl restart Tevgate@2")
    wait_listening(container)


# A card on a pseudo-terminal that another program holds with the gateway's own lock, flock, until it
# is sent SIGUSR1; it then keeps the terminal open and answers as a card: "re" with 100.
HELD_CARD = """
import fcntl, grp, os, pty, signal
master, slave = pty.openpty()
name = os.ttyname(slave)
os.chown(name, 0, grp.getgrnam("dialout").gr_gid)
os.chmod(name, 0o660)
os.makedirs("/run/tevgate", exist_ok=True)
if os.path.lexists("/run/tevgate/COM4"):
    os.unlink("/run/tevgate/COM4")
os.symlink(name, "/run/tevgate/COM4")
fcntl.flock(slave, fcntl.LOCK_EX)
signal.signal(signal.SIGUSR1, lambda *_: fcntl.flock(slave, fcntl.LOCK_UN))
pending = b""
while True:
    pending += os.read(master, 100)
    while b"\\r" in pending:
        command, pending = pending.split(b"\\r", 1)
        os.write(master, {b"re": b"100\\r", b"*IDN?": b"OXVEL,HELD CARD,0,1.0\\r"}.get(command, b""))
"""
WAITING = {"Tevgate@2": ("Oxvellink", "/run/tevgate/COM2", "No such file or directory"),
           "Tevgate@3": ("Oxvellink3", "/run/tevgate/COM3", "Is a directory"),
           "Tevgate@4": ("Oxvellink4", "/run/tevgate/COM4", "Resource temporarily unavailable")}


def served_within(container, service, seconds=10):
    """Seconds until Tevquery through the entry `service` gets the card's first reading."""
    begun = time.monotonic()
    while container.run(f"TEVGATE_SERVICE={service} Tevquery 127.0.0.1 y re",
                        check=False).stdout.splitlines()[-1:] != ["value received is: 100"]:
        assert time.monotonic() - begun < seconds, service
        time.sleep(0.05)
    return time.monotonic() - begun


def test_devices_that_cannot_be_opened_delay_no_boot_and_flood_nothing(container):
    """A boot with three instances whose ports cannot be opened: COM2 absent, COM3 a directory, COM4 a
    terminal that another program holds with flock; COM3 behind its socket unit. Each instance is active
    at once, says in its status what is wrong and that it waits, answers No Response, starts once and
    writes a few lines; a restart and an upgrade return at once; each card is served within 2 s of
    its port becoming usable."""
    container.run("printf 'Oxvellink3\\t5026/tcp\\nOxvellink4\\t5027/tcp\\n' >> /etc/services && "
                  "for n in 3 4; do mkdir -p /etc/systemd/system/Tevgate@$n.service.d && "
                  "printf '[Service]\\nEnvironment=TEVGATE_SERVICE=Oxvellink%s\\n' $n "
                  "> /etc/systemd/system/Tevgate@$n.service.d/service.conf; done && "
                  "mkdir -p /etc/systemd/system/Tevgate@3.socket.d && "
                  "printf '[Socket]\\nListenStream=\\nListenStream=0.0.0.0:5026\\n' "
                  "> /etc/systemd/system/Tevgate@3.socket.d/port.conf && "
                  "printf 'd /run/tevgate 0755 root root -\\nd /run/tevgate/COM3 0755 root root -\\n' "
                  "> /etc/tmpfiles.d/test-devices.conf && "
                  "printf '[Unit]\\nBefore=Tevgate@4.service\\n[Service]\\nExecStart=/usr/bin/python3 /root/held-card.py\\n"
                  "ExecStartPost=/bin/sh -c \"while [ ! -L /run/tevgate/COM4 ]; do sleep 0.05; done\"\\n"
                  "[Install]\\nWantedBy=multi-user.target\\n' > /etc/systemd/system/held-card.service && "
                  "systemctl daemon-reload && systemctl enable held-card Tevgate@3.socket Tevgate@3 Tevgate@4",
                  )
    container.run("cat > /root/held-card.py", input=HELD_CARD)
    try:
        container.reboot()
        print(f"\nbooted systemd: multi-user.target {container.booted_in:.2f} s into the boot with three waiting "
              f"instances, {container.without_package:.2f} s without the package")
        assert container.booted_in <= container.without_package + 1.0
        statuses = {}
        for unit, (service, device, text) in WAITING.items():
            state, status = unit_property(container, "ActiveState", unit), unit_property(container, "StatusText", unit)
            statuses[unit] = status
            print(f"booted systemd: {unit}: {state}, Status: {status!r}")
            assert state == "active" and device in status and text in status and "wait" in status, (unit, status)
            # A client of such an instance is answered at once, through the socket unit too.
            begun = time.monotonic()
            answer = container.run(f"TEVGATE_SERVICE={service} Tevquery 127.0.0.1 y re").stdout.splitlines()[-1]
            assert (answer, time.monotonic() - begun <= 2.0) == ("value received is: No Response", True), unit
        since = container.run("date +@%s.%N").stdout.strip()
        observed = 60
        time.sleep(observed)
        for unit in WAITING:
            journal = container.run(f"journalctl --no-pager -o cat -u {unit} --since {since}").stdout.splitlines()
            everything = container.run(f"journalctl --no-pager -o cat -u {unit} -b").stdout.splitlines()
            errors = container.run(f"journalctl --no-pager -o cat -p err -u {unit} -b").stdout.splitlines()
            starts = sum(line.startswith(f"Starting {unit}.service") for line in everything)
            print(f"booted systemd: {unit} over {observed} s: {len(journal)} journal line(s), {len(journal) * 60 / observed:.1f} "
                  f"a minute; {starts} start(s) since the boot, {len(everything)} line(s), {len(errors)} at err: {errors}")
            assert starts <= 2 and len(journal) <= 10 * observed / 60 and len(errors) <= 1, (unit, everything)
        assert "Timed out" not in container.run("journalctl --no-pager -o cat -b").stdout

        # A start that waited for its device would hold both until its job timed out.
        for action, bound in (("systemctl restart Tevgate@2", 3), ("apt-get install -y -q --reinstall /root/tevgate.deb", 10)):
            begun = time.monotonic()
            done = container.run(action + " 2>&1")
            took = time.monotonic() - begun
            print(f"booted systemd: {action} with three waiting instances: {took:.2f} s")
            assert "timed out" not in done.stdout and took <= bound, done.stdout
        # The port can be opened again: the card comes, the directory makes way for one, the lock goes.
        plug_card(container)
        came = {"Tevgate@2": served_within(container, "Oxvellink")}
        container.run("rmdir /run/tevgate/COM3")
        plug_card(container, "COM3", "card3")
        came["Tevgate@3"] = served_within(container, "Oxvellink3")
        container.run("systemctl kill -s USR1 held-card")
        came["Tevgate@4"] = served_within(container, "Oxvellink4")
        print("booted systemd: served after the port could be opened: " +
              ", ".join(f"{unit} {seconds:.2f} s" for unit, seconds in came.items()))
        for unit, seconds in came.items():
            assert seconds <= 2.0 and unit_property(container, "StatusText", unit).startswith("serving"), unit
    finally:
        container.run("systemctl disable --now held-card Tevgate@3.socket Tevgate@3 Tevgate@4; systemctl stop card3; "
                      "rm -rf /etc/systemd/system/Tevgate@3.service.d /etc/systemd/system/Tevgate@4.service.d "
                      "/etc/systemd/system/Tevgate@3.socket.d /etc/systemd/system/held-card.service "
                      "/etc/tmpfiles.d/test-devices.conf && sed -i '/^Oxvellink[34]/d' /etc/services && "
                      "systemctl daemon-reload", check=False)
        plug_card(container)
        container.run("systemctl reset-failed; systemctl restart Tevgate@2")
    wait_listening(container)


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
    try:
        # Found gone by the gateway before the client comes: the exchange's write finds no device to open.
        assert status_after(container, "systemctl stop card", "without its card since ", 3) is not None
        assert query(container) == "value received is: No Response"
        time.sleep(0.5)

        def lines(priority):
            return container.run(f"journalctl --no-pager -o cat _SYSTEMD_UNIT=Tevgate@2.service -p {priority} "
                                 f"--since {since}").stdout.splitlines()

        # The card's going is the one line at err; the failures of the exchange while it is gone at notice.
        assert lines("err") == [
            "COM2 (/run/tevgate/COM2) went away: every reply is No Response until it is back"]
        assert lines("warning") == lines("err")
        assert sorted(lines("notice")) == sorted(lines("err") + [
            "Write to serial port failed: RC=0, Bytes Written=0, Error=2", "error invoking WriteComPort",
            "Read of serial port failed: RC=0, Bytes read=0, Error=2", "error invoking ReadComPort"])
        assert "Reply: No Response" in lines("info")
        # Read for every instance at once, each names its card.
        named = [json.loads(entry) for entry in container.run(
            f"journalctl --no-pager -o json -u 'Tevgate@*' -p err --since {since}").stdout.splitlines()]
        assert [(entry["SYSLOG_IDENTIFIER"], entry["MESSAGE"]) for entry in named] == \
            [("Tevgate@2", line) for line in lines("err")]
        shown = container.run(f"journalctl --no-pager -u 'Tevgate@*' -p err --since {since}").stdout
        print("\nbooted systemd: journalctl -u 'Tevgate@*' -p err:\n  " + "\n  ".join(shown.splitlines()))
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


def status_table(container, *options):
    ran = container.run("tevgate-status " + " ".join(options), check=False)
    return ran.returncode, ran.stdout


def own_entry(container, instance, port):
    """Tevgate@INSTANCE on a services entry of its own, Oxvellink<INSTANCE> on PORT."""
    container.run(f"printf 'Oxvellink{instance}\\t{port}/tcp\\n' >> /etc/services && "
                  f"mkdir -p /etc/systemd/system/Tevgate@{instance}.service.d && "
                  f"printf '[Service]\\nEnvironment=TEVGATE_SERVICE=Oxvellink{instance}\\n' "
                  f"> /etc/systemd/system/Tevgate@{instance}.service.d/service.conf")


def forget_entries(container, instances):
    units = " ".join(f"Tevgate@{instance}" for instance in instances)
    container.run(f"systemctl disable --now {units}; systemctl reset-failed {units}; " +
                  "".join(f"rm -rf /etc/systemd/system/Tevgate@{instance}.service.d; "
                          f"sed -i '/^Oxvellink{instance}\\t/d' /etc/services; " for instance in instances) +
                  "systemctl daemon-reload", check=False)


# Each step adds one instance in another state; the exit status is the worst of those enabled or running
# (Tevgate@x, failed, is neither). Tevgate@5, stopped while enabled, is disabled again for the failed one
# to show its own status.
STATUS_STEPS = [
    ("COM10", "waiting", 1, "systemctl start Tevgate@10"),
    ("COM3", "gone", 1, "systemctl start Tevgate@3 && systemctl stop card3 && "
                        "TEVGATE_SERVICE=Oxvellink3 Tevquery 127.0.0.1 y re"),
    ("COM5", "stopped", 2, "systemctl enable Tevgate@5"),
    ("COM4", "failed", 2, "systemctl disable Tevgate@5 && systemd-run --unit=squatter4 python3 -c 'import socket, "
                          "time; server = socket.create_server((\"0.0.0.0\", 5033)); time.sleep(600)' && sleep 0.5 && "
                          "systemctl enable --now Tevgate@4; sleep 1"),
    ("Tevgate@x", "failed", 2, "systemctl start Tevgate@x; sleep 0.5"),
]
STATUS_KEYS = ["instance", "port", "device", "state", "since", "answered", "no_response", "last_answer", "reason"]


def test_status_table_in_each_state(container):
    """tevgate-status over instances in each state: one row each, COM ports by number, the others last;
    the JSON's keys and types; the exit status of the worst; 3 when systemd cannot be asked."""
    for instance, port in (("10", 5032), ("3", 5026), ("4", 5033), ("5", 5034)):
        own_entry(container, instance, port)
    # A unit whose gateway is replaced by one that fails at once and says nothing.
    container.run("mkdir -p /etc/systemd/system/Tevgate@x.service.d && printf '[Service]\\nExecCondition=\\n"
                  "ExecStart=\\nExecStart=/bin/false\\nExecStopPost=\\nRestart=no\\n' "
                  "> /etc/systemd/system/Tevgate@x.service.d/fails.conf && systemctl daemon-reload")
    plug_card(container, "COM3", "card3")
    try:
        assert re.fullmatch(r"value received is: \d{3}", query(container))
        assert status_table(container)[0] == 0
        seen = {}
        for instance, state, status, action in STATUS_STEPS:
            container.run(action, check=False)
            code, text = status_table(container, "--json")
            rows = {row["instance"]: row for row in json.loads(text)}
            assert (rows[instance]["state"], code) == (state, status), rows
            seen[instance] = rows[instance]
        code, text = status_table(container, "--json")
        rows = json.loads(text)
        code_of_table, table = status_table(container)
        print("\nbooted systemd: tevgate-status in each state:\n" + table)
        assert [row["instance"] for row in rows] == ["COM2", "COM3", "COM4", "COM10", "Tevgate@x"]
        for row in rows:
            assert list(row) == STATUS_KEYS
            assert all(row[key] is None or isinstance(row[key], int) for key in ("port", "answered", "no_response"))
            assert all(row[key] is None or isinstance(row[key], str) for key in STATUS_KEYS if key not in
                       ("port", "answered", "no_response"))
        by_name = {**seen, **{row["instance"]: row for row in rows}}
        served, waiting, gone = by_name["COM2"], by_name["COM10"], by_name["COM3"]
        assert (served["port"], served["device"], served["reason"]) == (5025, "/run/tevgate/COM2", None)
        assert served["answered"] >= 1 and served["no_response"] >= 0 and re.fullmatch(
            r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d", served["last_answer"])
        assert (waiting["port"], waiting["device"], waiting["answered"]) == (5032, "/run/tevgate/COM10", 0)
        assert waiting["reason"].startswith("COM open failed: Port=COM10 Error=2 - ")
        assert (gone["port"], gone["device"], gone["no_response"]) == (5026, "/run/tevgate/COM3", 1)
        # The failed gateway's reason is its own last line at err, not systemd's about it.
        last_error = container.run("journalctl --no-pager -o cat -p err -n 1 -t Tevgate@4").stdout.strip()
        assert (by_name["COM4"]["reason"], by_name["COM4"]["port"]) == (last_error, None) and by_name["COM4"]["since"]
        assert (by_name["COM5"]["reason"], by_name["COM5"]["port"]) == ("not started", None)
        assert by_name["Tevgate@x"]["reason"] == "exit-code"
        # The table: a header, then the same rows in the same order, with the same first five cells.
        lines = table.splitlines()
        assert code_of_table == 2 and lines[0].split() == [key.upper() for key in STATUS_KEYS]
        for line, row in zip(lines[1:], rows, strict=True):
            cells = re.split(r"  +", line)
            assert cells[:5] == [str(row[key]) if row[key] is not None else "-" for key in STATUS_KEYS[:5]], line
        container.run("mkdir -p /run/failing && printf '#!/bin/sh\\nexit 1\\n' > /run/failing/systemctl && "
                      "chmod +x /run/failing/systemctl")
        for path in ("/run/failing:/usr/bin:/bin", "/nowhere"):
            assert container.run(f"PATH={path} /usr/bin/tevgate-status", check=False).returncode == 3
    finally:
        container.run("systemctl stop squatter4 card3; systemctl reset-failed squatter4 Tevgate@x; "
                      "rm -rf /etc/systemd/system/Tevgate@x.service.d /run/failing", check=False)
        forget_entries(container, ("10", "3", "4", "5"))


def test_status_of_24_instances_at_once(container):
    """24 instances that wait for their devices: one row each, and the time the table takes."""
    instances = [str(number) for number in range(11, 35)]
    for offset, instance in enumerate(instances):
        own_entry(container, instance, 5100 + offset)
    container.run("systemctl daemon-reload && systemctl start " + " ".join(f"Tevgate@{i}" for i in instances))
    try:
        timed = container.run("begun=$(date +%s%N); tevgate-status --json > /run/status.json; code=$?; "
                              "echo $code $(( ($(date +%s%N) - begun) / 1000000 ))").stdout.split()
        rows = json.loads(container.run("cat /run/status.json").stdout)
        print(f"\nbooted systemd: tevgate-status of {len(rows)} instances in {timed[1]} ms")
        assert [row["instance"] for row in rows] == ["COM2"] + [f"COM{i}" for i in instances]
        assert {row["state"] for row in rows[1:]} == {"waiting"} and timed[0] == "1"
    finally:
        forget_entries(container, instances)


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

