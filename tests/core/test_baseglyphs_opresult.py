"""The operation result record, its JSON form and the error report helpers."""
import json
import sys
import traceback

import pytest

from kelvaracore.baseglyphs import Err, OPResult, OPResultErrorCode


def raise_value_error():
    int("x")


def in_handler(make):
    """Call make() inside the handler of a ValueError; return (result, the
    exception, the traceback text a Python handler sees)."""
    try:
        raise_value_error()
    except ValueError as e:
        return make(), e, traceback.format_exc()


# --- status --------------------------------------------------------------------

@pytest.mark.parametrize("args, kwargs, status", [
    ((), {}, "unknown"),
    ((True,), {}, "unknown"),
    ((), dict(unknown=True, success=True), "success"),
    ((), dict(success=True), "success"),
    ((), dict(success=False), "error"),
    ((), dict(success=False, error=False), "unknown"),
    ((), dict(error=False), "unknown"),
    ((), dict(warning=True), "warning"),
    ((), dict(success=False, warning=True), "warning"),
    ((), dict(error=True), "error"),
    ((), dict(still_working=True), "still_working"),
    ((), dict(exc_info=True), "error"),
    ((), dict(exc_info=True, error=True), "error"),
    ((), dict(status="still_working", success=True, error=True), "still_working"),
])
def test_status_from_flags(args, kwargs, status, capsys):
    r = OPResult(*args, **kwargs)
    assert r.status == status
    assert list(vars(r)) == ["process_uuid", "user_error", "status", "msg", "details", "error_code"]


@pytest.mark.parametrize("kwargs", [
    dict(success=True, error=True),
    dict(warning=True, still_working=True),
    dict(exc_info=True, success=True),
    dict(exc_info=True, warning=True),
    dict(exc_info=True, still_working=True),
    dict(status="done"),
])
def test_conflicting_flags_and_unknown_status_are_rejected(kwargs, capsys):
    with pytest.raises(AssertionError) as e:
        OPResult(**kwargs)
    assert e.value.args == ()


class Ambiguous:
    """A flag whose truth value cannot be taken, like a numpy array of several items."""
    def __bool__(self):
        raise ValueError("truth value is ambiguous")


def test_explicit_status_never_looks_at_the_flags():
    r = OPResult(status="success", success=Ambiguous(), error=Ambiguous(), exc_info=Ambiguous())
    assert r.status == "success"
    with pytest.raises(ValueError, match="ambiguous"):
        OPResult(success=Ambiguous())


def test_checks_are_skipped_with_assertions_off(run_py_optimized):
    out = run_py_optimized("""
        from kelvaracore.baseglyphs import OPResult
        print(OPResult(success=True, error=True).status,
              OPResult(success=True, warning=True, still_working=True).status,
              OPResult(status="done").status)
    """)
    assert out.returncode == 0, out.stderr
    assert out.stdout.split() == ["error", "still_working", "done"]


def test_defaults_of_an_empty_record():
    r = OPResult()
    assert vars(r) == dict(process_uuid=None, user_error=False, status="unknown", msg=None,
                           details=None, error_code=None)
    assert str(r) == "UNKNOWN"


# --- exception capture ---------------------------------------------------------

@pytest.mark.parametrize("kwargs, expect_msg", [
    (dict(msg="load failed"), "load failed\n\n{what}"),
    (dict(msg="load failed", exc_msg_in_details_only=True), "load failed"),
    (dict(exc_msg_in_details_only=True), "{what}"),
    (dict(), "{what}"),
])
def test_exc_info_captures_the_handled_exception(kwargs, expect_msg):
    r, e, tb = in_handler(lambda: OPResult(exc_info=True, **kwargs))
    what = f"ValueError occurred: {e}"
    assert r.status == "error"
    assert r.msg == expect_msg.format(what=what)
    assert r.details == f"{what}\n\n{tb}"
    assert "raise_value_error" in r.details and r.details.endswith("\n")


def test_exc_info_appends_to_given_details():
    r, e, tb = in_handler(lambda: OPResult(exc_info=True, details="D"))
    assert r.details == f"D\n\nValueError occurred: {e}\n\n{tb}"


def test_exception_helpers_are_looked_up_at_each_call(monkeypatch, capsys):
    # Like a Python caller, the record and the error helpers use whatever
    # traceback.format_exc / Err.get_err_traceback are at the moment of the call.
    monkeypatch.setattr(traceback, "format_exc", lambda: "TB\n")
    r, e, _ = in_handler(lambda: OPResult(exc_info=True))
    assert r.details == f"ValueError occurred: {e}\n\nTB\n"
    monkeypatch.setattr(Err, "get_err_traceback", staticmethod(lambda: "mine"))
    Err.print_err("M", e=1)
    assert capsys.readouterr().err == "Error: M\nmine\n"


def test_exc_info_outside_a_handler_warns_on_stdout(capsys):
    r = OPResult(exc_info=True)
    assert capsys.readouterr().out == ("WARNING: OPResult is requested to read exception info via "
                                       "exc_info=True, but there is no exception found.\n")
    assert (r.status, r.msg, r.details) == ("error", None, None)


def test_explicit_status_captures_nothing():
    r, _, _ = in_handler(lambda: OPResult(status="warning", exc_info=True, msg="M"))
    assert (r.status, r.msg, r.details) == ("warning", "M", None)


def test_unauthorized_example_and_json_round_trip():
    r, e, _ = in_handler(lambda: OPResult(exc_info=True, msg="load failed",
                                          error_code=OPResultErrorCode.UNAUTHORIZED_OPERATION))
    assert r.status == "error"
    assert r.msg.startswith("load failed") and r.msg.endswith(str(e))
    assert r.is_unauthorized is True
    copy = OPResult.from_json(r.to_json())
    assert vars(copy) == vars(r)
    assert type(copy.error_code) is str and copy.error_code == OPResultErrorCode.UNAUTHORIZED_OPERATION
    assert copy.is_unauthorized is False


# --- properties and text forms -------------------------------------------------

@pytest.mark.parametrize("prop, value, status", [
    ("success", False, "error"), ("success", 1, "success"),
    ("warning", True, "warning"), ("warning", False, "success"),
    ("error", True, "error"), ("error", "", "success"),
])
@pytest.mark.parametrize("start", ["unknown", "still_working", "error"])
def test_setters_rewrite_status_only(start, prop, value, status):
    r = OPResult(status=start, msg="M")
    setattr(r, prop, value)
    assert r.status == status and r.msg == "M"
    assert getattr(r, prop) is (status == prop)


def test_still_working_is_read_only():
    r = OPResult(still_working=True)
    assert r.still_working is True and r.success is False
    with pytest.raises(AttributeError):
        r.still_working = False


@pytest.mark.parametrize("msg, details, msgs, text", [
    (None, "D", "None\nDetails: D", "ERROR\nDetails:\nD"),
    ("M", None, "M", "ERROR: M"),
    (None, None, "", "ERROR"),
    ("M", "D", "M\nDetails: D", "ERROR: M\nDetails:\nD"),
])
def test_msgs_and_str(msg, details, msgs, text):
    r = OPResult(error=True, msg=msg, details=details)
    assert r.msgs == msgs
    assert str(r) == text


def test_str_with_text_that_is_not_a_string():
    with pytest.raises(TypeError):
        str(OPResult(error=True, msg=ValueError("x")))


@pytest.mark.parametrize("kwargs, expected", [
    (dict(error=True, error_code=OPResultErrorCode.UNAUTHORIZED_OPERATION), True),
    (dict(warning=True, error_code=OPResultErrorCode.UNAUTHORIZED_OPERATION), False),
    (dict(error=True), False),
    (dict(error=True, error_code=OPResultErrorCode.UNKNOWN), False),
    (dict(error=True, error_code="UNAUTHORIZED_OPERATION"), False),
])
def test_is_unauthorized(kwargs, expected):
    assert OPResult(**kwargs).is_unauthorized is expected


# --- JSON form -----------------------------------------------------------------

def test_to_json_text():
    assert OPResult(success=True).to_json() == (
        '{"process_uuid": null, "user_error": false, "status": "success", "msg": null, '
        '"details": null, "error_code": null}')
    r = OPResult(error=True, msg="Grüße", error_code=OPResultErrorCode.SSO_ERROR, process_uuid="p1",
                 user_error=True)
    r.extra = 5
    assert r.to_json() == ('{"process_uuid": "p1", "user_error": true, "status": "error", '
                           '"msg": "Gr\\u00fc\\u00dfe", "details": null, "error_code": "SSO_ERROR", "extra": 5}')


def test_from_json_keeps_all_six_attributes():
    r = OPResult(still_working=True, msg="m", details="d", process_uuid="u", user_error=True,
                 error_code=OPResultErrorCode.ACCESS_DENIED)
    copy = OPResult.from_json(r.to_json())
    assert isinstance(copy, OPResult) and copy is not r
    assert vars(copy) == vars(r)


@pytest.mark.parametrize("text, exc, message", [
    ("null", TypeError, "argument after ** must be a mapping, not NoneType"),
    ('{"nope": 1}', TypeError, "got an unexpected keyword argument 'nope'"),
    ('{"status": "done"}', AssertionError, None),
    ("not json", json.JSONDecodeError, None),
])
def test_from_json_errors(text, exc, message):
    with pytest.raises(exc) as e:
        OPResult.from_json(text)
    if message:
        assert message in str(e.value)


def test_to_json_of_a_value_json_cannot_write():
    with pytest.raises(TypeError):
        OPResult(error=True, msg=ValueError("x")).to_json()


def test_error_codes():
    assert [m.value for m in OPResultErrorCode] == [
        "OPT_IN_REQUIRED", "DRY_RUN_OPERATION", "UNAUTHORIZED_OPERATION", "ACCESS_DENIED", "SSO_ERROR",
        "UNKNOWN"]
    assert issubclass(OPResultErrorCode, str)
    assert OPResultErrorCode("UNKNOWN") is OPResultErrorCode.UNKNOWN == "UNKNOWN"


def test_user_subclass_and_constructor_signature():
    class Mine(OPResult):
        pass

    r = Mine(success=True, msg="ok")
    assert isinstance(r, OPResult) and r.success and r.msgs == "ok"
    import inspect
    params = list(inspect.signature(OPResult).parameters)
    assert params == ["unknown", "success", "warning", "error", "still_working", "status", "msg", "details",
                      "exc_info", "exc_msg_in_details_only", "error_code", "process_uuid", "user_error"]


# --- Err -----------------------------------------------------------------------

def test_ex_details_inside_a_handler():
    (details, none_details), e, tb = in_handler(lambda: (Err.get_ex_details(sys.exc_info()[1]),
                                                         Err.get_ex_details(None)))
    assert details == f"ValueError: {e}\n{tb}"
    assert none_details == f"\n{tb}"


def test_helpers_outside_a_handler():
    assert Err.get_err_traceback() == "NoneType: None\n"
    assert Err.get_ex_details(ValueError("E")) == "ValueError: E\nNoneType: None\n"


def test_helpers_never_raise(monkeypatch):
    def broken():
        raise RuntimeError("boom")

    monkeypatch.setattr(traceback, "format_exc", broken)
    assert Err.get_err_traceback() == "Could not receive error details. boom"
    assert Err.get_ex_details(ValueError("E")) == "Could not receive error details. boom"


def test_print_err_and_print_warning(capsys):
    Err.print_err("M")
    Err.print_warning("W")
    assert capsys.readouterr() == ("", "Error:  M\nW\n")
    (_, e, tb) = in_handler(lambda: Err.print_err("M", e="anything"))
    assert capsys.readouterr().err == f"Error: M\n{tb}\n"


def test_print_err_falls_back_to_stdout(monkeypatch, capsys):
    class Broken:
        def write(self, text):
            raise OSError("closed")

    monkeypatch.setattr(sys, "stderr", Broken())
    Err.print_err("M", 7)
    assert capsys.readouterr().out == "M 7\n"
    with pytest.raises(OSError):
        Err.print_warning("W")
