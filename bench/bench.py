"""Times Tevgate and Tevquery beside the floor (the card's own port) and two relays, socat and ser2net.

Started by bench/run inside a private mount namespace: the /etc/services, /etc/hosts and
/etc/nsswitch.conf that every program here sees are this run's own files. Each server has its own
simulated card (oxvel-sim on a pseudo-terminal), paced at 9600 baud or not. The cases take turns,
round after round, so that the machine's noise falls on all of them alike. Prints one table.
"""

import argparse
import fcntl
import functools
import math
import os
import platform
import re
import select
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import termios
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BIN = os.path.join(ROOT, "build", "native", "bin")
WIN_BIN = os.path.join(ROOT, "build", "win32", "bin")
SERVER_NAME = "myserver"

# The gateway's read rule: at most 128 bytes, ending 50 ms after the last byte, 1,330 ms in all.
READ_LIMIT = 128
READ_GAP = 0.050
READ_TOTAL = 1.330
COMMAND = b"re\r"
ANSWER = re.compile(rb"\d{3}\r")  # the card's answer to "re": three digits and a carriage return
ANSWER_BYTES = 4
GREETING_BYTES = 2 * len(b"*IDN?\r")
IDENTITY_BYTES = 2 * len(b"OXVEL,SIMULATED CARD,0,1.0\r")
# At 9600 baud, 8N1, a byte takes 10 bit times; the card's answer is the longer way of an exchange.
LINE_EXCHANGES_PER_SECOND = 9600 / 10 / ANSWER_BYTES
SOCKET_TIME_LIMIT = 10.0
SETTLE_LIMIT = 30.0
SETTLE_QUIET = 0.5
START_LIMIT = 60.0


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def wait_until(condition, what):
    deadline = time.monotonic() + START_LIMIT
    while not condition():
        if time.monotonic() > deadline:
            sys.exit(f"bench: {what} did not happen within {START_LIMIT:.0f} s")
        time.sleep(0.01)


def read_by_rule(source, read):
    """Reads as the gateway's serial link does; `source` is anything select takes."""
    start = time.monotonic()
    data = b""
    last = None
    while len(data) < READ_LIMIT:
        deadline = start + READ_TOTAL if last is None else min(start + READ_TOTAL, last + READ_GAP)
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([source], [], [], left)[0]:
            break
        chunk = read(READ_LIMIT - len(data))
        if not chunk:
            break
        data += chunk
        last = time.monotonic()
    return data


def connect(port):
    return socket.create_connection(("127.0.0.1", port), timeout=SOCKET_TIME_LIMIT)


def read_until_close(client):
    data = b""
    while True:
        chunk = client.recv(4096)
        if not chunk:
            return data
        data += chunk


class Figures:
    """A process's figures, read from /proc by its id."""

    def __init__(self, pid):
        self.pid = pid

    def memory(self, field):
        """VmRSS or VmHWM, in kB."""
        with open(f"/proc/{self.pid}/status") as status:
            for line in status:
                if line.startswith(field + ":"):
                    return int(line.split()[1])
        return 0

    def cpu_seconds(self):
        """User and system time, with that of the children it has waited for."""
        with open(f"/proc/{self.pid}/stat") as stat:
            fields = stat.read().rsplit(")", 1)[1].split()
        return sum(int(value) for value in fields[11:15]) / os.sysconf("SC_CLK_TCK")


class Process(Figures):
    """A program started here, stopped by its id."""

    def __init__(self, argv, log_path, env):
        self.log_path = log_path
        with open(log_path, "wb") as log:
            self.popen = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT,
                                          env=env)
        super().__init__(self.popen.pid)
        self.port = None
        self.card = None
        # The processes whose CPU time an exchange with it costs: itself, and for a Wine program wineserver.
        self.costs = [self]

    def log(self):
        with open(self.log_path, "rb") as log:
            return log.read()

    def stop(self):
        if self.popen.poll() is None:
            self.popen.terminate()
            try:
                self.popen.wait(5)
            except subprocess.TimeoutExpired:
                self.popen.kill()
                self.popen.wait()


class Card:
    """oxvel-sim on its own pseudo-terminal; what it has read and written is followed in /proc."""

    def __init__(self, link, paced):
        argv = [os.path.join(BIN, "oxvel-sim")] + (["--pace"] if paced else []) + [link]
        self.popen = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE)
        self.popen.stdout.readline()
        self.slave = os.readlink(link)
        self.paced = paced
        self.sent = 0
        self.received = None

    def counters(self):
        with open(f"/proc/{self.popen.pid}/io") as io:
            values = dict(line.split(": ") for line in io.read().splitlines())
        return int(values["rchar"]), int(values["wchar"])

    def settle(self, before, read, written):
        """Waits until the card has read `read` bytes and written `written` since `before`, or has been
        still for a while (bytes lost on the way); returns when it last moved."""
        target = (before[0] + read, before[1] + written)
        last = self.counters()
        moved = time.monotonic()
        deadline = moved + SETTLE_LIMIT
        while last != target and time.monotonic() < deadline:
            time.sleep(0.0005)
            now = self.counters()
            if now != last:
                last, moved = now, time.monotonic()
            elif time.monotonic() - moved > SETTLE_QUIET:
                break
        return moved

    def drain(self):
        """Empties the port's input queue of answers that no one reads: a full pseudo-terminal would
        block the card, where a real line drops them."""
        fd = os.open(self.slave, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
        termios.tcflush(fd, termios.TCIFLUSH)
        os.close(fd)

    def stop(self):
        if self.popen.poll() is None:
            self.popen.terminate()
        output = self.popen.communicate(timeout=10)[0]
        found = re.search(rb"(\d+) commands received", output)
        self.received = int(found.group(1)) if found else None


class Floor:
    """The card's port held by this process: the exchange with nothing in between."""

    def __init__(self, card):
        self.card = card
        self.fd = os.open(card.slave, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
        fcntl.flock(self.fd, fcntl.LOCK_EX | fcntl.LOCK_NB)

    def reply(self):
        os.write(self.fd, COMMAND)
        return ANSWER.fullmatch(read_by_rule(self.fd, lambda count: os.read(self.fd, count))) is not None

    def no_reply(self):
        os.write(self.fd, COMMAND)

    def stop(self):
        os.close(self.fd)


class Machine:
    """The run's files, cards, servers and Wine prefix; stop() ends everything started."""

    def __init__(self):
        self.work = tempfile.mkdtemp(prefix="tevbench.")
        self.services = os.path.join(self.work, "services")
        self.device_dir = os.path.join(self.work, "dev")
        os.mkdir(self.device_dir)
        files = {"services": "", "hosts": f"127.0.0.1\tlocalhost {SERVER_NAME}\n",
                 "nsswitch.conf": "hosts: files\nservices: files\n"}
        for name, text in files.items():
            with open(os.path.join(self.work, name), "w") as out:
                out.write(text)
            subprocess.run(["mount", "--bind", os.path.join(self.work, name), f"/etc/{name}"], check=True)
        self.env = dict(os.environ, TEVGATE_DEVICE_DIR=self.device_dir)
        self.cards = []
        self.floors = []
        self.processes = []
        self.wine_env = None
        self.wine_server = None
        self.hosted = []

    def start_wine(self):
        prefix = os.path.join(self.work, "wine")
        os.mkdir(prefix)
        self.wine_env = dict(self.env, WINEPREFIX=prefix, WINEDEBUG="-all", WINEDLLOVERRIDES="mscoree,mshtml=")
        self.wine_env.pop("DISPLAY", None)
        self.wine_server = Process(["wineserver", "-f", "-p"], os.path.join(self.work, "wineserver.log"),
                                   self.wine_env)
        subprocess.run(["wineboot", "-i"], env=self.wine_env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                       check=True, timeout=300)
        # Started again, as at boot: the service manager of the prefix's first start refused a service's
        # start ("Service request timeout", "Service database locked"). The first program starts Wine's
        # own services; they keep its streams, so it is given none.
        subprocess.run(["wineserver", "-k"], env=self.wine_env, check=False)
        self.wine_server.stop()
        self.wine_server = Process(["wineserver", "-f", "-p"], os.path.join(self.work, "wineserver.log"),
                                   self.wine_env)
        subprocess.run(["wine", "cmd", "/c", "exit"], env=self.wine_env, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
        self.wine_services = os.path.join(prefix, "drive_c", "windows", "system32", "drivers", "etc", "services")
        self.wine_com5 = os.path.join(prefix, "dosdevices", "com5")
        # The least a Windows program can be, to show what starting one costs.
        self.true_exe = os.path.join(self.work, "true.exe")
        subprocess.run(["i686-w64-mingw32-gcc", "-O2", "-o", self.true_exe, "-x", "c", "-"],
                       input=b"int main(void) { return 0; }\n", check=True)
        # The leanest Win32 gateway, with no C runtime: the ceiling for Tevgate.exe.
        self.lean_exe = os.path.join(self.work, "lean.exe")
        subprocess.run(["i686-w64-mingw32-gcc", "-O2", "-ffreestanding", "-nostdlib", "-e", "_Start@0", "-o",
                        self.lean_exe, os.path.join(ROOT, "bench", "lean_gateway.c"), "-lkernel32", "-lwsock32"],
                       check=True)
        self.wine_prefix = prefix
        # The service host's folder, as RUNNING.txt has it.
        self.wine_programs = os.path.join(prefix, "drive_c", "Program Files", "Tevgate")
        os.makedirs(self.wine_programs)
        for program in ("Tevgate.exe", "TevgateService.exe"):
            shutil.copy(os.path.join(WIN_BIN, program), self.wine_programs)

    def card(self, paced):
        card = Card(os.path.join(self.work, f"card{len(self.cards)}"), paced)
        self.cards.append(card)
        return card

    def floor(self, card):
        floor = Floor(card)
        self.floors.append(floor)
        return floor

    def start(self, argv, name, env=None):
        process = Process(argv, os.path.join(self.work, f"{len(self.processes)}-{name}.log"), env or self.env)
        self.processes.append(process)
        return process

    def set_service(self, port, wine):
        with open(self.wine_services if wine else self.services, "w") as services:
            services.write(f"Oxvellink\t{port}/tcp\n")

    def gateway(self, card, wine=False):
        port = free_port()
        self.set_service(port, wine)
        link = self.wine_com5 if wine else os.path.join(self.device_dir, "COM5")
        if os.path.lexists(link):
            os.unlink(link)
        os.symlink(card.slave, link)
        before = card.counters()
        if wine:
            process = self.start(["wine", os.path.join(WIN_BIN, "Tevgate.exe"), "5"], "Tevgate.exe", self.wine_env)
        else:
            process = self.start([os.path.join(BIN, "Tevgate"), "5"], "Tevgate")
        wait_until(lambda: b"server is now listening" in process.log(), "the gateway's start")
        process.port = port
        process.card = card
        if wine:
            process.costs.append(self.wine_server)
        # The greeting's answers are longer than the greeting reads: what is left is no exchange's.
        card.sent += 2
        card.settle(before, GREETING_BYTES, IDENTITY_BYTES)
        card.drain()
        return process

    def link_wine_port(self, number, card):
        link = os.path.join(self.wine_prefix, "dosdevices", f"com{number}")
        if os.path.lexists(link):
            os.unlink(link)
        os.symlink(card.slave, link)

    def lean_gateway(self, card, address=False):
        port = free_port()
        self.set_service(port, True)
        number = 7 if address else 6
        self.link_wine_port(number, card)
        argv = ["wine", self.lean_exe, f"COM{number}"] + (["address"] if address else [])
        process = self.start(argv, "lean.exe", self.wine_env)
        wait_until(lambda: b"server is now listening" in process.log(), "the lean gateway's start")
        process.port = port
        process.card = card
        process.costs.append(self.wine_server)
        return process

    def wine_processes(self, needle):
        """The prefix's processes whose command line holds `needle`: found by the prefix in their
        environment, never by name alone."""
        wanted = b"WINEPREFIX=" + self.wine_prefix.encode()
        found = []
        for pid in filter(str.isdigit, os.listdir("/proc")):
            try:
                with open(f"/proc/{pid}/environ", "rb") as environ, open(f"/proc/{pid}/cmdline", "rb") as cmdline:
                    if wanted in environ.read().split(b"\0") and needle in cmdline.read():
                        found.append(int(pid))
            except OSError:
                pass
        return found

    def hosted_gateway(self, card):
        """Tevgate.exe on COM8, run by TevgateService under Wine's service manager."""
        number = 8
        port = free_port()
        self.set_service(port, True)
        self.link_wine_port(number, card)
        before = card.counters()
        host = "C:\\Program Files\\Tevgate\\TevgateService.exe"
        log = os.path.join(self.wine_prefix, "drive_c", "ProgramData", "Tevgate", f"Tevgate{number}.log")
        # What an earlier service left in the log is not this one's start.
        earlier = os.path.getsize(log) if os.path.exists(log) else 0
        subprocess.run(["wine", host, "install", str(number)], env=self.wine_env, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, check=True)
        self.hosted.append(number)
        subprocess.run(["wine", "net", "start", f"Tevgate{number}"], env=self.wine_env, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)

        def listening():
            try:
                with open(log, "rb") as text:
                    text.seek(earlier)
                    return b"server is now listening" in text.read()
            except FileNotFoundError:
                return False

        wait_until(listening, "the hosted gateway's start")
        gateways = self.wine_processes(b"Program Files\\Tevgate\\Tevgate.exe")
        hosts = self.wine_processes(b"TevgateService.exe\0run")
        if len(gateways) != 1 or len(hosts) != 1:
            sys.exit(f"bench: the hosted gateway and its host are not one process each: {gateways} {hosts}")
        server = Figures(gateways[0])
        server.port = port
        server.card = card
        server.costs = [server, Figures(hosts[0]), self.wine_server]
        card.sent += 2
        card.settle(before, GREETING_BYTES, IDENTITY_BYTES)
        card.drain()
        return server

    def remove_hosted(self):
        for number in self.hosted:
            subprocess.run(["wine", "C:\\Program Files\\Tevgate\\TevgateService.exe", "remove", str(number)],
                           env=self.wine_env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, check=False)
        self.hosted = []

    def relay(self, argv, name, card, port):
        process = self.start(argv, name)
        process.port = port
        process.card = card

        def listening():
            try:
                connect(port).close()
                return True
            except OSError:
                return False

        wait_until(listening, f"{name}'s start")
        return process

    def socat(self, card):
        port = free_port()
        # -t 0: a connection's process ends as soon as its client has closed. With the default of 0.5 s it
        # would linger on the port and take the next client's answer.
        return self.relay(["socat", "-t", "0", f"TCP-LISTEN:{port},bind=127.0.0.1,reuseaddr,fork,backlog=5",
                           f"FILE:{card.slave},raw,echo=0,b9600,cs8,parenb=0,cstopb=0"], "socat", card, port)

    def ser2net(self, card):
        port = free_port()
        config = os.path.join(self.work, f"ser2net-{port}.yaml")
        with open(config, "w") as out:
            out.write(f"connection: &card\n    accepter: tcp,127.0.0.1,{port}\n"
                      f"    connector: serialdev,{card.slave},9600n81,local\n")
        # -n: in the foreground; -u: no lock files in /var/lock.
        return self.relay(["ser2net", "-n", "-u", "-c", config], "ser2net", card, port)

    def stop(self):
        for process in reversed(self.processes):
            process.stop()
        for floor in self.floors:
            floor.stop()
        self.remove_hosted()
        if self.wine_server is not None:
            subprocess.run(["wineserver", "-k"], env=self.wine_env, check=False)
            self.wine_server.stop()
        for card in self.cards:
            card.stop()


# The exchanges. Those with a reply return whether it was what the card answers.

def gateway_reply(gateway):
    with connect(gateway.port) as client:
        client.sendall(b"y" + COMMAND)
        return re.fullmatch(rb"\d{3}", read_until_close(client)) is not None


def gateway_no_reply(gateway):
    with connect(gateway.port) as client:
        client.sendall(b"n" + COMMAND)
        client.shutdown(socket.SHUT_WR)
        read_until_close(client)


def relay_reply(relay):
    with connect(relay.port) as client:
        client.sendall(COMMAND)
        return ANSWER.fullmatch(read_by_rule(client, client.recv)) is not None


def relay_no_reply(relay):
    with connect(relay.port) as client:
        client.sendall(COMMAND)
        client.shutdown(socket.SHUT_WR)
        read_until_close(client)


def run_program(argv, env):
    # No timeout here: with one, Popen.wait polls for the child's end in sleeps of 0.5 ms and more, which
    # would be counted as the program's time. Tevquery bounds its own wait for the reply.
    return subprocess.run(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                          env=env).stdout


def query(machine, wine):
    """Tevquery as a whole process; the services file names the gateway's port (Case.prepare)."""
    if wine:
        argv, env = ["wine", os.path.join(WIN_BIN, "Tevquery.exe")], machine.wine_env
    else:
        argv, env = [os.path.join(BIN, "Tevquery")], machine.env
    output = run_program(argv + [SERVER_NAME, "y", "re"], env)
    return re.search(rb"value received is: \d{3}$", output) is not None


class Case:
    """One row of the table: its exchanges, `per_round` of them each round.

    With a reply each exchange is timed from the client's side. Without one the card's intake is the
    measure too: a round's batch ends when the card has answered the last command that reached it.
    `prepare` runs before each round, untimed. A case given a `server` follows that server's resident
    memory after each round, its peak and its CPU time. A case given `costs` (the processes an exchange
    keeps busy: a Wine program, its service host, wineserver) counts their CPU time during its own
    rounds, the other cases' turns left out."""

    def __init__(self, label, card_label, per_round, exchange, card, reply=True, prepare=None, server=None,
                 costs=None):
        self.label = label
        self.card_label = card_label
        self.per_round = per_round
        self.exchange = exchange
        self.card = card
        self.reply = reply
        self.prepare = prepare
        self.server = server
        self.times = []
        self.good = 0
        self.busy = 0.0
        self.rss = []
        self.peak = None
        self.cpu_start = server.cpu_seconds() if server is not None else None
        self.cpu = None
        self.costs = costs
        self.costs_cpu = 0.0

    def costs_seconds(self):
        return sum(process.cpu_seconds() for process in self.costs)

    def run_round(self):
        if self.prepare is not None:
            self.prepare()
        before = self.card.counters() if self.card is not None else None
        costs_before = self.costs_seconds() if self.costs else 0.0
        start = time.monotonic()
        for _ in range(self.per_round):
            began = time.monotonic()
            self.good += bool(self.exchange())
            self.times.append(time.monotonic() - began)
        if self.card is not None:
            self.card.sent += self.per_round
        if self.reply:
            self.busy += sum(self.times[-self.per_round:])
            return
        self.busy += self.card.settle(before, len(COMMAND) * self.per_round, ANSWER_BYTES * self.per_round) - start
        if self.costs:
            self.costs_cpu += self.costs_seconds() - costs_before
        self.card.drain()
        if self.server is not None:
            self.rss.append(self.server.memory("VmRSS"))

    def finish(self):
        # socat's connection processes count once it has waited for them.
        time.sleep(0.2)
        self.cpu = self.server.cpu_seconds() - self.cpu_start
        self.peak = self.server.memory("VmHWM")

    def cpu_per_exchange(self):
        """In µs: the costs' CPU time when the case counts it, else the server's own."""
        if self.costs:
            return self.costs_cpu / len(self.times) * 1e6
        return self.cpu / len(self.times) * 1e6

    def median(self):
        return statistics.median(self.times)

    def p95(self):
        """The nearest-rank 95th percentile."""
        return sorted(self.times)[math.ceil(0.95 * len(self.times)) - 1]

    def per_second(self):
        return len(self.times) / self.busy


def run_rounds(cases, rounds):
    """Each round takes every case in turn, starting one further along than the round before."""
    for number in range(rounds):
        turn = number % len(cases)
        for case in cases[turn:] + cases[:turn]:
            case.run_round()


def servers(machine, paced, wine):
    """Everything that serves a card, each with a card of its own."""
    found = {"floor": machine.floor(machine.card(paced)),
             "Tevgate": machine.gateway(machine.card(paced)),
             "socat": machine.socat(machine.card(paced)),
             "ser2net": machine.ser2net(machine.card(paced))}
    if wine:
        found["Tevgate.exe"] = machine.gateway(machine.card(paced), wine=True)
        # One computer serves one card: one service at a time, on the unpaced card.
        if not paced:
            found[HOSTED] = machine.hosted_gateway(machine.card(paced))
        found[LEAN] = machine.lean_gateway(machine.card(paced))
        found[CEILING] = machine.lean_gateway(machine.card(paced), address=True)
    return found


# The leanest Win32 gateway (bench/lean_gateway.c), which speaks the gateway's protocol: as lean as it
# can be, and with accept's address record, the calls the gateway's design names: the ceiling.
LEAN = "lean.exe"
CEILING = "lean.exe address"
HOSTED = "Tevgate.exe under TevgateService"
LEAN_LABELS = {LEAN: "lean Win32 gateway (Wine), accept without an address",
               CEILING: "lean Win32 gateway (Wine) with accept's address record, the ceiling"}
GATEWAY_LABELS = {"Tevgate": ("Tevgate, socket client", "Tevquery, whole process"),
                  "Tevgate.exe": ("Tevgate.exe (Wine), socket client", "Tevquery.exe (Wine), whole process")}
HOSTED_LABEL = "Tevgate.exe (Wine) under TevgateService, socket client"


def interleaved_cases(machine, args):
    """Per card kind, the cases with a reply and those without; then the process starts."""
    groups = []
    for paced in (True, False):
        label = "paced" if paced else "unpaced"
        batch = args.paced_batch if paced else args.batch
        each = args.per_round
        on = servers(machine, paced, args.wine)
        floor = on.pop("floor")
        with_reply = [Case("floor: the port itself", label, each, floor.reply, floor.card)]
        without_reply = [Case("floor: the port itself", label, batch, floor.no_reply, floor.card, reply=False)]
        for name, server in on.items():
            if name in GATEWAY_LABELS:
                socket_label, query_label = GATEWAY_LABELS[name]
                wine = name == "Tevgate.exe"
                with_reply += [
                    Case(socket_label, label, each, functools.partial(gateway_reply, server), server.card),
                    Case(query_label, label, each, functools.partial(query, machine, wine), server.card,
                         prepare=functools.partial(machine.set_service, server.port, wine))]
                without_reply.append(Case(socket_label, label, batch, functools.partial(gateway_no_reply, server),
                                          server.card, reply=False, costs=server.costs if wine else None))
            elif name in LEAN_LABELS or name == HOSTED:
                case_label = LEAN_LABELS.get(name, HOSTED_LABEL)
                with_reply.append(Case(case_label, label, each, functools.partial(gateway_reply, server),
                                       server.card))
                without_reply.append(Case(case_label, label, batch, functools.partial(gateway_no_reply, server),
                                          server.card, reply=False, costs=server.costs))
            else:
                with_reply.append(Case(name, label, each, functools.partial(relay_reply, server), server.card))
                without_reply.append(Case(name, label, batch, functools.partial(relay_no_reply, server),
                                          server.card, reply=False))
        groups.append((with_reply, without_reply))
    starts = [Case("starting a process: /bin/true", "", args.per_round,
                   functools.partial(run_program, ["/bin/true"], machine.env), None)]
    if args.wine:
        starts.append(Case("starting a Wine process: empty main", "", args.per_round,
                           functools.partial(run_program, ["wine", machine.true_exe], machine.wine_env), None))
    return groups, starts


def long_run_cases(machine, args):
    """Fresh servers on unpaced cards, exchanges without a reply, a thousand a round."""
    machine.remove_hosted()
    on = servers(machine, False, args.wine)
    on.pop("floor")
    wine = ("Tevgate.exe", HOSTED, LEAN, CEILING)
    return [Case(name, "unpaced", 1000,
                 functools.partial(gateway_no_reply if name in GATEWAY_LABELS or name in wine else relay_no_reply,
                                   server),
                 server.card, reply=False, server=server, costs=server.costs if name in wine else None)
            for name, server in on.items()]


def machine_line():
    model = "unknown CPU"
    with open("/proc/cpuinfo") as cpuinfo:
        for line in cpuinfo:
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    return f"nproc {os.cpu_count()}, {model}, Linux {platform.release()}"


def version(argv, pattern):
    output = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT).stdout.decode(errors="replace")
    found = re.search(pattern, output)
    return found.group(1) if found else "?"


def number(value, digits=0):
    return f"{value:,.{digits}f}"


# The Wine rows beside the ceiling: their short names, and their labels in the interleaved rounds and
# in the long run.
WINE_ROWS = [("the ceiling", LEAN_LABELS[CEILING], CEILING), ("lean without an address", LEAN_LABELS[LEAN], LEAN),
             ("Tevgate.exe", GATEWAY_LABELS["Tevgate.exe"][0], "Tevgate.exe"),
             ("under TevgateService", HOSTED_LABEL, HOSTED)]


def beside_ceiling(cases):
    """Each Wine row's rate ÷ the ceiling's, and its CPU time per exchange (program, host, wineserver);
    `cases` by short name."""
    rate = cases["the ceiling"].per_second()
    ratios = ", ".join(f"{name} {case.per_second() / rate:.3f}" for name, case in cases.items() if name != "the ceiling")
    cpu = ", ".join(f"{name} {number(case.cpu_per_exchange())}" for name, case in cases.items())
    return f"÷ the ceiling's rate: {ratios}; CPU µs per exchange (program + host + wineserver): {cpu}"


def hosted_beside_alone(hosted, alone):
    """Tevgate.exe under TevgateService beside Tevgate.exe alone: both rates and their ratio."""
    return (f"under TevgateService {number(hosted.per_second(), 1)} exchanges/s ÷ Tevgate.exe alone "
            f"{number(alone.per_second(), 1)} = {hosted.per_second() / alone.per_second():.3f}")


def table(groups, starts, long_run, thousands):
    """The table in Markdown, and the ratios the table does not show directly."""
    head = ("| exchange | card | case | n | median ms | p95 ms | × floor | exchanges/s | replies ok "
            f"| card got / sent | VmHWM kB | VmRSS kB at 1k → {thousands}k | CPU µs / exchange |")
    lines = [head, "|" + "---|" * (head.count("|") - 1)]

    def row(exchange, case, ratio="", ok="", card="", memory=("", "", "")):
        lines.append(f"| {exchange} | {case.card_label} | {case.label} | {len(case.times)} "
                     f"| {case.median() * 1000:.2f} | {case.p95() * 1000:.2f} | {ratio} "
                     f"| {number(case.per_second(), 1)} | {ok} | {card} | " + " | ".join(memory) + " |")

    def card_count(case):
        return f"{case.card.received} / {case.card.sent}"

    for with_reply, _ in groups:
        floor = with_reply[0]
        for case in with_reply:
            row("reply", case, f"{case.median() / floor.median():.3f}", f"{case.good} / {len(case.times)}")
    for case in starts:
        row("process", case)
    for _, without_reply in groups:
        floor = without_reply[0]
        if floor.card.paced:
            lines.append(f"| no reply | paced | the line: 4-byte answers at 9600 baud | | | | "
                         f"| {number(LINE_EXCHANGES_PER_SECOND, 1)} | | | | | |")
        for case in without_reply:
            cpu = number(case.cpu_per_exchange(), 1) if case.costs else ""
            row("no reply", case, f"{case.per_second() / floor.per_second():.3f}", "", card_count(case),
                ("", "", cpu))
    for case in long_run:
        row("long run", case, "", "", card_count(case),
            (number(case.peak), f"{number(case.rss[0])} → {number(case.rss[-1])}",
             number(case.cpu_per_exchange(), 1)))

    lines.append("")
    for _, without_reply in groups:
        by_label = {case.label: case for case in without_reply}
        socat = by_label["socat"].per_second()
        for name, (socket_label, _) in GATEWAY_LABELS.items():
            if socket_label in by_label:
                rate = by_label[socket_label].per_second()
                line_part = (f", ÷ the line {rate / LINE_EXCHANGES_PER_SECOND:.3f}"
                             if without_reply[0].card.paced else "")
                lines.append(f"Without a reply, {without_reply[0].card_label} card: {name} ÷ socat "
                             f"{rate / socat:.2f}{line_part}.")
        if LEAN_LABELS[CEILING] in by_label:
            cases = {name: by_label[label] for name, label, _ in WINE_ROWS if label in by_label}
            lines.append(f"Without a reply, {without_reply[0].card_label} card: {beside_ceiling(cases)}.")
        if HOSTED_LABEL in by_label:
            alone = by_label[GATEWAY_LABELS["Tevgate.exe"][0]]
            lines.append(f"Without a reply, {without_reply[0].card_label} card: "
                         f"{hosted_beside_alone(by_label[HOSTED_LABEL], alone)}.")
    for with_reply, _ in groups:
        by_label = {case.label: case for case in with_reply}
        if LEAN_LABELS[CEILING] in by_label:
            floor = with_reply[0].median()
            figures = ", ".join(f"{name} {by_label[label].median() / floor:.3f}" for name, label, _ in WINE_ROWS
                                if label in by_label)
            lines.append(f"With a reply, {with_reply[0].card_label} card, × floor: {figures}.")
    by_label = {case.label: case for case in long_run}
    if CEILING in by_label:
        cases = {name: by_label[key] for name, _, key in WINE_ROWS if key in by_label}
        lines.append(f"Long run: {beside_ceiling(cases)}.")
    if HOSTED in by_label:
        lines.append(f"Long run: {hosted_beside_alone(by_label[HOSTED], by_label['Tevgate.exe'])}.")
    return "\n".join(lines)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--wine", action="store_true", help="also the Windows programs under Wine")
    parser.add_argument("--rounds", type=int, default=20, help="interleaved rounds (default 20)")
    parser.add_argument("--per-round", type=int, default=5,
                        help="exchanges with a reply per case and round (default 5)")
    parser.add_argument("--batch", type=int, default=200,
                        help="exchanges without a reply per case and round, unpaced card (default 200)")
    parser.add_argument("--paced-batch", type=int, default=50, help="the same on the paced card (default 50)")
    parser.add_argument("--long", type=int, default=10, help="thousands of exchanges in the long run (default 10)")
    parser.add_argument("--cpu", type=int, help="run everything, this process and all it starts, on this one CPU")
    args = parser.parse_args()
    if args.cpu is not None:
        os.sched_setaffinity(0, {args.cpu})

    machine = Machine()
    try:
        if args.wine:
            machine.start_wine()
        groups, starts = interleaved_cases(machine, args)
        run_rounds([case for pair in groups for part in pair for case in part] + starts, args.rounds)
        long_run = long_run_cases(machine, args)
        run_rounds(long_run, args.long)
        for case in long_run:
            case.finish()
    except BaseException:
        machine.stop()
        print(f"bench: the programs' output is kept in {machine.work}", file=sys.stderr)
        raise
    machine.stop()
    shutil.rmtree(machine.work)

    tools = ["socat " + version(["socat", "-V"], r"socat version (\S+)"),
             "ser2net " + version(["ser2net", "-v"], r"version (\S+)")]
    if args.wine:
        tools.append(version(["wine", "--version"], r"(wine-\S+)"))
    print(f"Machine: {machine_line()}; {', '.join(tools)}.")
    pinned = "unpinned" if args.cpu is None else f"everything on CPU {args.cpu}"
    print(f"{args.rounds} rounds; a long run of {args.long} thousand; {pinned}.\n")
    print(table(groups, starts, long_run, args.long))


if __name__ == "__main__":
    main()
