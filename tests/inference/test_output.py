"""Output capture of the model server runner: the bounded line buffer, the
reader that drains one output stream of the server (buffered, JSON lines to
standard output, the rest logged) and the captured output handed out."""
import io
import json
import threading

import pytest

from inference_testkit import messages, settle, wait_for
from kelvaracore.seerserve import OutputBuffer, Seerserve


# --- the line buffer -------------------------------------------------------------

def test_buffer_keeps_the_newest_lines_and_hands_out_copies():
    buf = OutputBuffer(3)
    assert list(vars(buf)) == ["max_lines", "_buffer", "_lock"] and OutputBuffer().max_lines == 1000
    assert type(buf._lock) is type(threading.RLock())
    for line in ("L1", "L2", "L3", "L4"):
        buf.add_line(line)
    assert buf.get_lines() == ["L2", "L3", "L4"]
    assert buf.get_lines(2) == ["L3", "L4"]
    assert buf.get_lines(3) == buf.get_lines(5) == ["L2", "L3", "L4"]
    copy = buf.get_lines()
    copy.append("mine")
    buf.add_line("L5")
    assert copy == ["L2", "L3", "L4", "mine"] and buf.get_lines() == ["L3", "L4", "L5"]


def test_buffer_clear_keeps_the_bound_and_a_lowered_bound_drops_one_line_per_add():
    buf = OutputBuffer(4)
    for line in "abcd":
        buf.add_line(line)
    buf.max_lines = 2
    buf.add_line("e")
    assert buf.get_lines() == ["b", "c", "d", "e"]
    buf.clear()
    assert buf.get_lines() == [] and buf.max_lines == 2
    for line in "xyz":
        buf.add_line(line)
    assert buf.get_lines() == ["y", "z"]


def test_buffer_under_concurrent_writers_stays_within_its_bound():
    buf = OutputBuffer(50)

    def write(tag):
        for i in range(2000):
            buf.add_line(f"{tag}{i}")

    threads = [threading.Thread(target=write, args=(t,)) for t in "abcd"]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    lines = buf.get_lines()
    assert len(lines) == 50 and len(set(lines)) == 50


# --- the stream reader -----------------------------------------------------------

class Stream(io.BytesIO):
    """A binary stream of lines; raises `error` once its lines are read."""

    def __init__(self, data, error=None):
        super().__init__(data)
        self.error = error

    def readline(self, *args):
        line = super().readline(*args)
        if not line and self.error:
            raise self.error
        return line


@pytest.mark.parametrize("name, raw, kept, logged, printed", [
    ("stdout", b'{"level": "INFO", "msg": "up"}\n', '{"level": "INFO", "msg": "up"}', None,
     '{"level": "INFO", "msg": "up"}\n'),
    ("stderr", b'{"level": "ERROR"}   \r\n', '{"level": "ERROR"}', None, '{"level": "ERROR"}\n'),
    ("stdout", b"plain line \t\r\n", "plain line", "plain line", ""),
    ("stderr", b"plain line\n", "plain line", "E>: plain line", ""),
    ("stdout", b'   {"indented": 1}\n', '   {"indented": 1}', '   {"indented": 1}', ""),
    ("stderr", b"\xff\xfebad bytes\n", "\ufffd\ufffdbad bytes", "E>: \ufffd\ufffdbad bytes", ""),
    ("stderr", b"\n", "", "E>: ", ""),
    ("stdout", b"last line without end", "last line without end", "last line without end", ""),
])
def test_reader_buffers_each_line_and_forwards_it(name, raw, kept, logged, printed, runner_log, capsys):
    buf, stream = OutputBuffer(), Stream(raw)
    Seerserve._read_output_stream(stream, buf, name)
    assert buf.get_lines() == [kept]
    assert messages(runner_log, "INFO") == ([logged] if logged is not None else [])
    if printed:
        out = capsys.readouterr()
        assert printed in out.out and printed not in out.err
    assert stream.closed


def test_reader_stops_at_an_error_logs_it_and_closes_the_stream(runner_log):
    buf, stream = OutputBuffer(), Stream(b"one\ntwo\n", OSError("pipe gone"))
    assert Seerserve._read_output_stream(stream=stream, buffer=buf, stream_name="stdout") is None
    assert buf.get_lines() == ["one", "two"]
    assert messages(runner_log, "ERROR") == ["Error reading from stdout: pipe gone"]
    assert stream.closed


def test_reader_of_a_buffer_that_fails_logs_and_closes(runner_log):
    class Broken(OutputBuffer):
        def add_line(self, line):
            raise ValueError("full")

    stream = Stream(b"one\n")
    Seerserve._read_output_stream(stream, Broken(), "stderr")
    assert messages(runner_log) == ["Error reading from stderr: full"] and stream.closed


# --- the captured output ---------------------------------------------------------

def test_get_output_before_any_start_and_its_stream_choice():
    assert Seerserve.get_output() == {"stdout": [], "stderr": []}
    assert Seerserve.get_output(stdout=False, stderr=False) == {}
    assert Seerserve.get_output(stderr=False) == {"stdout": []}
    assert Seerserve.get_output(stdout=0, stderr="yes") == {"stderr": []}


def test_get_output_of_a_running_engine(engine, runner_log, capsys):
    json_lines = [json.dumps({"level": "INFO", "n": i}) for i in range(40)]
    plain = [f"loading shard {i}" for i in range(40)]
    stdout = "".join(line + "\n" for pair in zip(json_lines, plain) for line in pair).encode()
    stderr = b"".join(b"warning %d\r\n" % i for i in range(9)) + b"bad \xff byte\n"
    engine.script(stdout=stdout, stderr=stderr)
    assert Seerserve.start("some/model", options={"port": engine.port})
    want = [line for pair in zip(json_lines, plain) for line in pair]
    wait_for(lambda: [len(v) for v in Seerserve.get_output().values()] == [80, 10])
    out = Seerserve.get_output(max_lines=50)
    assert out["stdout"] == want[-50:] and len(out["stdout"]) == 50
    assert out["stderr"] == [f"warning {i}" for i in range(9)] + ["bad \ufffd byte"]
    logged = messages(runner_log, "INFO")
    assert all(line in logged for line in plain) and not any(line in logged for line in json_lines)
    assert "E>: warning 0" in logged
    printed = capsys.readouterr().out
    assert all(line in printed for line in json_lines) and "loading shard 0\n" not in printed
    assert Seerserve.stop()
    settle()
    assert len(Seerserve.get_output()["stdout"]) == 80, "the lines outlive the process"
