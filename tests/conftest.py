"""What every pytest suite shares: a time limit on each test, so that a hang fails that test, named, in
bounded time, and the suite goes on with the next one instead of waiting for CTest to end it whole."""

import signal

import pytest

# Each phase of a test (its fixtures' set-up, the test, their tear-down) gets this long, well beyond
# the slowest test of the suites; a test or a module that needs longer says so with
# @pytest.mark.time_limit(seconds).
DEFAULT_SECONDS = 120


def pytest_configure(config):
    config.addinivalue_line("markers", "time_limit(seconds): each phase of the test may take this long")


def _within_limit(item, phase):
    """Runs one phase of `item` (the hook wrapper's yield) under its time limit."""
    marker = item.get_closest_marker("time_limit")
    seconds = marker.args[0] if marker else DEFAULT_SECONDS

    def expire(signum, frame):
        # Failed is no Exception: no `except Exception` or `except OSError` in a test swallows it, and the
        # test's own `finally` blocks still end what it started.
        pytest.fail(f"{phase} of {item.nodeid} took longer than its limit of {seconds} s")

    previous = signal.signal(signal.SIGALRM, expire)
    signal.setitimer(signal.ITIMER_REAL, seconds)
    try:
        yield
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_setup(item):
    yield from _within_limit(item, "the set-up")


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_call(item):
    yield from _within_limit(item, "the test")


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_teardown(item):
    yield from _within_limit(item, "the tear-down")
