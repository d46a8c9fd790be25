"""Tevquery and Tevgate together, through a card on a pseudo-terminal, the way a user runs them."""

import os
import shutil
import subprocess
import time

import pytest

from conftest import BIN_DIR, Gateway, finish
from test_query import after_banner


@pytest.mark.memcheck
def test_usage_example(gateway):
    gateway.card.answers[b"re\r"] = b"123\r"
    status, out, err = gateway.machine.run("Tevquery", ["myserver", "y", "re"])
    assert (status, after_banner(out), err) == (0, b"value received is: 123", b"")
    assert gateway.card.take() == b"re\r"
    gateway.wait_passes(1)
    assert b" Message received: LL:4 Data: yre\r \nReply: 123\n" in gateway.out.text()


@pytest.mark.memcheck
def test_command_without_reply(gateway):
    gateway.card.answers[b"re\r"] = b"123\r"
    status, out, _ = gateway.machine.run("Tevquery", ["myserver", "n", "re"])
    assert (status, after_banner(out)) == (0, b"")
    gateway.card.wait_for(b"re\r")
    gateway.wait_passes(1)
    assert b"Reply" not in gateway.out.text()
    # The card's unread answer is the next reply.
    status, out, _ = gateway.machine.run("Tevquery", ["myserver", "y", ""])
    assert after_banner(out) == b"value received is: 123"


def test_silent_card(gateway):
    status, out, _ = gateway.machine.run("Tevquery", ["myserver", "Y", "re"])
    assert (status, after_banner(out)) == (0, b"value received is: No Response")


def test_command_longer_than_the_client_takes_never_reaches_the_gateway(gateway):
    status, out, _ = gateway.machine.run("Tevquery", ["myserver", "y", "c" * 511])
    assert (status, after_banner(out)) == (
        0, b"request too long: flag and command together at most 511 characters\n")
    assert gateway.out.text().count(b"accepted") == 0


@pytest.mark.skipif(shutil.which("faketime") is None, reason="needs faketime")
@pytest.mark.parametrize("clock, banner", [
    ("1999-09-01 14:03:09", b"Today is Wednesday, day 01 of September in the year 1999.\nOS time:\t\t\t\t14:03:09\n"),
    ("2026-05-03 23:59:59", b"Today is Sunday, day 03 of May in the year 2026.\nOS time:\t\t\t\t23:59:59\n"),
])
def test_banner_under_a_fixed_clock_whatever_the_language(machine, clock, banner):
    # An absolute time stands still, so a slow start cannot carry the time into the next second.
    if machine.launcher.name != "native":
        pytest.skip("the fixed clock reaches native programs only")
    status, out, _ = machine.run("Tevquery", ["nosuchhost", "n", "re"], wrapper=["faketime", "-f", clock],
                                 env={"TZ": "UTC", "LANG": "de_DE.UTF-8", "LC_ALL": "de_DE.UTF-8",
                                      # The clock library is preloaded ahead of a sanitizer's runtime.
                                      "ASAN_OPTIONS": "verify_asan_link_order=0"})
    assert status == 0
    assert out.startswith(banner)
    assert out.endswith(b"\ngethostbyname failed - check HOSTS file\n")


@pytest.mark.parametrize("options, replies", [
    ([], [b"value received is: 100", b"value received is: 101", b"value received is: OXVEL,SIMULATED CARD,0,1.0",
          b"value received is: No Response"]),
    (["--silent"], [b"value received is: No Response"] * 4),
])
def test_simulated_card(machine, options, replies):
    link = machine.launcher.device_link("COM5")
    card = subprocess.Popen([os.path.join(BIN_DIR, "oxvel-sim"), *options, link], stdout=subprocess.PIPE)
    try:
        while not os.path.islink(link):
            time.sleep(0.01)
        gateway = Gateway(machine, play_card=False).wait_listening()
        try:
            printed = [after_banner(machine.run("Tevquery", ["myserver", "y", command])[1])
                       for command in ("re", "re", "*IDN?", "other")]
        finally:
            gateway.stop()
    finally:
        card.terminate()
    assert printed == replies
    assert card.communicate(timeout=5)[0].endswith(b"oxvel-sim: 6 commands received\n")


@pytest.mark.parametrize("entry, client_says, gateway_says", [
    ("Oxvellink3", b"value received is: 123", None),
    ("Oxvellink", b"cannot find service Oxvellink3 - check SERVICES file\n",
     "{argv0}: unknown service Oxvellink3: error code is {no_service} - check SERVICES file\n"),
])
def test_services_entry_named_in_the_environment(machine, entry, client_says, gateway_says):
    """TEVGATE_SERVICE names the entry both programs use; the built-in one is not looked at then."""
    with open(os.path.join(machine.etc, "services"), "w") as services:
        services.write(f"{entry}\t{machine.port}/tcp\n")
    machine.launcher.write_services(f"{entry}\t{machine.port}/tcp\n")
    env = {"TEVGATE_SERVICE": "Oxvellink3"}
    card = machine.attach_card()
    card.answers[b"re\r"] = b"123\r"
    gateway = machine.start("Tevgate", ["5"], env=env)
    try:
        if gateway_says is None:
            gateway.out.wait_for(b" accepting a socket \n")
        else:
            status, out, _ = finish(gateway)
            expected = gateway_says.format(argv0=machine.launcher.argv0("Tevgate"),
                                           no_service=machine.errors["no_service"])
            assert (status, out) == (255, expected.encode())
        status, out, _ = machine.run("Tevquery", ["myserver", "y", "re"], env=env)
        assert (status, after_banner(out)) == (0, client_says)
    finally:
        if gateway.poll() is None:
            gateway.kill()
            gateway.wait()
