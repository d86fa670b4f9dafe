"""Where native code meets interpreter text and interrupts: text handed on as
a C string fails with the interpreter's own errors (never the binding
library's words), C++ text keeps lone surrogates on its way back, and an
interrupt raised in clean-up code is not lost."""
import asyncio
import sys
import threading

import pytest

from kelvaracore import _kvrtest as t
from kelvaracore.basetuning import gateway_request

URL = "http://127.0.0.1:9/"


@pytest.mark.parametrize("call, error, message", [
    # a lone surrogate (what the interpreter makes of an undecodable byte) is no UTF-8
    (lambda: t.lookup_text("\ud800"), UnicodeEncodeError, "surrogates not allowed"),
    (lambda: t.env("\udcff"), UnicodeEncodeError, "surrogates not allowed"),
    (lambda: gateway_request("\ud800", "get", URL), UnicodeEncodeError, "surrogates not allowed"),
    (lambda: gateway_request("probe", "\ud800", URL), UnicodeEncodeError, "surrogates not allowed"),
    # a C string would end at the NUL: "a" is looked up in place of "a\x00b"
    (lambda: t.lookup_text("a\x00b"), ValueError, "embedded null character"),
    (lambda: t.env("PATH\x00x"), ValueError, "embedded null character"),
    (lambda: gateway_request("probe", "get\x00x", URL), ValueError, "embedded null character"),
    (lambda: t.lookup_text(None), TypeError, r"Argument 'name' has incorrect type \(expected str, got NoneType\)"),
])
def test_text_taken_as_a_c_string_fails_with_the_interpreters_errors(call, error, message):
    with pytest.raises(error, match=message):
        call()


def test_cpp_text_goes_back_with_its_lone_surrogates_or_the_interpreters_error():
    name = b"data-\xff.csv".decode("utf-8", "surrogateescape")
    assert t.text_through_cpp(name, "S") == name
    # nanobind's str of a C string takes UTF-8 only: its failure is the
    # interpreter's own error, not "nanobind::...: conversion error!"
    with pytest.raises(UnicodeDecodeError):
        t.text_through_cpp(name, "nb::str")


class Interrupt(KeyboardInterrupt):
    """What a signal handler raises."""


class TimeLimit(BaseException):
    """A program's own time limit, raised by its signal handler."""


class Closing:
    def __init__(self, error):
        self.error = error

    def close(self):
        raise self.error


def _fails():
    raise KeyError("original")


@pytest.fixture
def unraisable(monkeypatch):
    """What sys.unraisablehook is given, in order."""
    seen = []
    monkeypatch.setattr(sys, "unraisablehook", seen.append)
    return seen


@pytest.mark.parametrize("interrupt", [KeyboardInterrupt, Interrupt, SystemExit, TimeLimit])
@pytest.mark.parametrize("body", [lambda: None, _fails], ids=["body ends", "body fails"])
def test_an_error_outside_the_exception_family_in_quiet_clean_up_is_raised_again(body, interrupt):
    # Clean-up drops the errors of closing, but not an interrupt (nor any
    # other error outside the Exception family): it comes again as soon as
    # the interpreter runs Python code, after the error in flight (kept as it
    # was) when there is one.
    seen = []
    with pytest.raises(interrupt) as caught:
        try:
            t.close_quietly_during(Closing(interrupt()), body)
        except KeyError as e:
            seen.append(e)
    if body is _fails:  # the error in flight came first, unchanged (on 3.10 the
        # interrupt comes as its handler begins)
        assert [str(e) for e in seen] == ["'original'"] or str(caught.value.__context__) == "'original'"


@pytest.mark.parametrize("interrupt", [Interrupt, SystemExit, TimeLimit])
def test_an_interrupt_in_quiet_clean_up_on_another_thread_ends_that_call(interrupt):
    # No signal reaches another thread, but a SystemExit (or an interrupt
    # class of the program's) raised by a clean-up there ends the native
    # call it ran in, in place of the error in flight.
    caught = []

    def run():
        try:
            t.close_quietly_during(Closing(interrupt()), _fails)
        except BaseException as e:
            caught.append((type(e), str(e.__context__)))

    worker = threading.Thread(target=run)
    worker.start()
    worker.join()
    assert caught == [(interrupt, "'original'")]


@pytest.mark.parametrize("error", [asyncio.CancelledError, GeneratorExit], ids=lambda e: e.__name__)
def test_a_cancellation_or_close_in_quiet_clean_up_is_dropped(error, unraisable, log_records):
    # A clean-up's own cancellation or generator close is its own call's,
    # never raised later at whatever the main thread runs next; a debug
    # record says it was dropped.
    records = log_records("kelvara.core")
    assert t.close_quietly_during(Closing(error("the reason")), lambda: None) is None
    for _ in range(3):
        sum(range(1000))  # bytecode runs: a pending raise would come here
    assert unraisable == []
    assert [(r.levelname, r.getMessage()) for r in records] == [
        ("DEBUG", f"The clean-up call Closing.close ended with {error.__name__}, dropped as that call's own")]


def test_a_cancelled_clean_up_inside_a_task_leaves_the_task_running():
    async def task():
        t.close_quietly_during(Closing(asyncio.CancelledError()), lambda: None)
        await asyncio.sleep(0)
        return "went on"

    assert asyncio.run(task()) == "went on"


@pytest.mark.parametrize("error", [OSError("gone"), MemoryError(), RecursionError("too deep")],
                         ids=lambda e: type(e).__name__)
def test_an_error_in_quiet_clean_up_is_dropped_and_reported(error, unraisable):
    closing = Closing(error)
    assert t.close_quietly_during(closing, lambda: None) is None
    for _ in range(3):
        sum(range(1000))
    assert [(u.exc_value, u.object) for u in unraisable] == [(error, closing.close)]


def test_an_error_in_quiet_clean_up_is_reported_and_the_one_in_flight_kept(unraisable):
    with pytest.raises(KeyError, match="original"):
        t.close_quietly_during(Closing(OSError("gone")), _fails)
    assert [type(u.exc_value) for u in unraisable] == [OSError]


def test_a_second_interrupt_in_quiet_clean_up_is_reported_while_the_first_is_raised(unraisable):
    # One call, two clean-ups, on a thread other than the main one (where the
    # first would come again at the second's first bytecode): the first
    # interrupt is the one raised, the second (nothing can raise it
    # meanwhile) leaves its trace.
    first, second = TimeLimit("first"), KeyboardInterrupt("second")
    caught = []

    def run():
        try:
            t.close_each_quietly([Closing(first), Closing(second)])
        except BaseException as e:
            caught.append(e)

    worker = threading.Thread(target=run)
    worker.start()
    worker.join()
    assert caught == [first]
    assert [u.exc_value for u in unraisable] == [second]
