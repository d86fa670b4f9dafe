"""The message footer: framing a body with a JSON footer and finding it again."""
import json

import pytest

from kelvaracore.baseglyphs import Baseglyphs
from kelvaracore.wirepact import APIFooter, SysCmd

SEP = "<)(>"
NOT_FOUND = "Could not get message footer. Found the end tag but not the opening tag"


def frame(body, footer):
    """A message as a sender builds it: body + footer block (UTF-8 for bytes)."""
    block = APIFooter.generate(footer)
    return body + (block if isinstance(body, str) else block.encode("utf-8"))


def test_generate_writes_default_json_between_separators():
    out = APIFooter.generate({APIFooter.COMPRESSION: "lz4", APIFooter.IS_STR_BEFORE_COMPRESSION: True})
    assert out == '<)(>{"COMPRESSION": "lz4", "IS_STR_BEFORE_COMPRESSION": true}<)(>'
    assert APIFooter.generate(footer_dict={}) == "<)(>{}<)(>"


def test_generate_is_pure_ascii_and_never_holds_the_separator_inside():
    out = APIFooter.generate({"NODE_PATH": "/data/ünï<)(>cödé/€😀", "k<)(>": "<<"})
    assert out.isascii()
    assert out.count(SEP) == 2 and out.startswith(SEP) and out.endswith(SEP)
    # Still the JSON any peer reads: the same values come back from a plain decoder.
    assert json.loads(out[4:-4]) == {"NODE_PATH": "/data/ünï<)(>cödé/€😀", "k<)(>": "<<"}


@pytest.mark.parametrize("value", ["a<b", "<)(", ")(>", "<) (>", "<<>>", "x < y > z"])
def test_generate_leaves_json_as_the_encoder_wrote_it_unless_it_holds_the_separator(value):
    footer = {APIFooter.OP_RESULT_MSG: value, value: 1}
    assert APIFooter.generate(footer) == SEP + json.dumps(footer) + SEP


@pytest.mark.parametrize("value, written", [
    ("<)(>", "\\u003c)(>"),
    ("<<)(><)(>>", "<\\u003c)(>\\u003c)(>>"),
])
def test_generate_escapes_only_the_separators_opening_sign(value, written):
    assert APIFooter.generate({"k": value}) == SEP + '{"k": "' + written + '"}' + SEP
    assert APIFooter.locate("body" + APIFooter.generate({"k": value})) == ({"k": value}, 4)


FOOTERS = [
    {},
    {APIFooter.OP_RESULT: "error", APIFooter.OP_RESULT_MSG: "could not open C:\\x<)(>y",
     APIFooter.OP_RESULT_DETAILS: "Traceback ... <)(>\n"},
    {APIFooter.NODE_PATH: "/home/ü/файл.csv", APIFooter.FILE_CHUNK: True, APIFooter.FILE_MODIFIED_EPOCH: 1.5e9},
    {APIFooter.CUSTOM_RESPONSE_DICT: {APIFooter.DF_META: {
        APIFooter.DF_DTYPE: {"a": "int64", "ö": "datetime64[ns]"},
        APIFooter.DF_WORKER_ROWS: 10, APIFooter.DF_TOTAL_ROWS: "100", APIFooter.DF_TOTAL_ROWS_IS_ESTIMATED: "TRUE"}}},
]
BODIES = ["", "a,b\n1,2\n", "body with its own <)(> separators <)(>", "ünïcödé €", "emoji 😀 body", APIFooter.NO_BODY]


@pytest.mark.parametrize("footer", FOOTERS)
@pytest.mark.parametrize("body", BODIES)
@pytest.mark.parametrize("as_bytes", [False, True], ids=["text", "bytes"])
def test_round_trip(body, footer, as_bytes):
    if as_bytes:
        body = body.encode("utf-8")
    msg = frame(body, footer)
    found, start = APIFooter.locate(msg)
    assert found == footer
    assert start == len(body) and msg[:start] == body


@pytest.mark.parametrize("kind", [bytearray, memoryview])
def test_locate_reads_other_bytes_like_messages(kind):
    assert APIFooter.locate(message=kind(b"abc<)(>{}<)(>")) == ({}, 3)


@pytest.mark.parametrize("msg", ["abc<)(>{}<)(>", b"abc<)(>{}<)(>"])
def test_locate_reads_a_peer_footer_written_without_escapes(msg):
    assert APIFooter.locate(msg) == ({}, 3)
    assert APIFooter.locate(msg[3:]) == ({}, 0)


def test_locate_takes_the_separator_nearest_the_end_as_the_opening_one():
    # A peer that does not escape "<" in values: the reader cuts at the
    # inner separator, as the frame defines.
    msg = 'x<)(>{"a": "p<)(>"}<)(>'
    with pytest.raises(json.JSONDecodeError):
        APIFooter.locate(msg)
    assert APIFooter.locate('a<)(>b<)(>{"k": 1}<)(>') == ({"k": 1}, 6)


@pytest.mark.parametrize("msg", ["abc", "", "abc<)(", "abc)(>", b"", b"abc", b"{}<)(", "abc<)(>{}"])
def test_locate_without_a_closing_separator(msg):
    assert APIFooter.locate(msg) == (None, None)


@pytest.mark.parametrize("msg", ["<)(>", "a<)(>", "ab<)(>", "abc<)(>", b"abc<)(>", "no opening {}<)(>"])
def test_locate_without_an_opening_separator_fails(msg):
    with pytest.raises(SystemError, match=r"^Could not get message footer\. Found the end tag but not the opening tag$"):
        APIFooter.locate(msg)


@pytest.mark.parametrize("as_bytes", [False, True])
def test_locate_scans_a_bounded_window(as_bytes):
    limit = Baseglyphs.API_MAX_MESSAGE_FOOTER_LEN
    longest = '{"k": "' + "x" * (limit - 1 - 9) + '"}'
    assert len(longest) == limit - 1
    too_long = longest[:-2] + 'x"}'
    for text, ok in ((longest, True), (too_long, False)):
        msg = "body" + SEP + text + SEP
        if as_bytes:
            msg = msg.encode()
        if ok:
            assert APIFooter.locate(msg)[1] == 4
        else:
            with pytest.raises(SystemError, match=NOT_FOUND):
                APIFooter.locate(msg)


def test_footer_errors_propagate_unchanged():
    with pytest.raises(json.JSONDecodeError):
        APIFooter.locate("a<)(><)(>")  # empty footer text
    with pytest.raises(json.JSONDecodeError):
        APIFooter.locate(b"a<)(>{nope}<)(>")
    with pytest.raises(TypeError, match="not JSON serializable"):
        APIFooter.generate({"x": object()})
    with pytest.raises(TypeError):
        APIFooter.locate(None)
    with pytest.raises(TypeError, match="takes exactly 1 positional argument"):
        APIFooter.locate("a", "b")


def test_stream_close_message():
    msg = APIFooter.NO_BODY + APIFooter.generate({APIFooter.STOP_MULTI_PART_APP_TO_NODE: True})
    assert APIFooter.locate(msg) == ({"STOP_MULTI_PART_APP_TO_NODE": True}, len(")NO_BODY("))


def _public(cls):
    return {k: v for k, v in vars(cls).items() if not k.startswith("__") and not callable(getattr(cls, k))}


def test_key_names_are_the_wire_contract():
    footer = _public(APIFooter)
    assert list(footer)[:2] == ["NO_BODY", "COMPRESSION"] and list(footer)[-1] == "DF_TOTAL_ROWS_IS_ESTIMATED"
    assert len(footer) == 22
    assert footer.pop("NO_BODY") == ")NO_BODY("
    assert all(k == v for k, v in footer.items())

    cmd = _public(SysCmd)
    assert len(cmd) == 34 and list(cmd)[0] == "SYS_PROCESS_COUNT" and list(cmd)[-1] == "BC_MSG_VAL"
    differing = {"SYS_PROCESS_COUNT": 1, "CREATE_EXT_SVC_NAME": "EXT_SVC_NAME",
                 "MAX_SYS_DICT_SIZE": 10000, "INTERNAL_PORT_RANGE_BEGIN": 50000}
    assert {k: cmd[k] for k in differing} == differing
    assert all(k == v for k, v in cmd.items() if k not in differing)
