// Output capture: OutputBuffer, the bounded store of a stream's newest lines,
// and the runner's reader that drains one output stream of the server into
// its buffer and forwards each line (a JSON record to standard output as it
// is, any other line to the runner's log), and the captured output handed out.
#include "common.hpp"

namespace seerserve {

namespace {

// -- OutputBuffer ---------------------------------------------------------------
// The lines live in a deque, oldest first, so that dropping the oldest line
// of a full buffer costs the same however large the bound is.

class BufferLock {
public:
    explicit BufferLock(nb::handle self) : guard_(self.attr(KVR_S("_lock")), -1.0) {}

private:
    kvr::TimedLock guard_;
};

void buffer_init(nb::handle self, nb::handle max_lines) {
    self.attr(KVR_S("max_lines")) = max_lines;
    self.attr(KVR_S("_buffer")) = kvr::g(KVR_S("deque"))();
    self.attr(KVR_S("_lock")) = kvr::new_rlock();
}

void add_line(nb::handle self, nb::handle line) {
    BufferLock hold(self);
    nb::object lines = self.attr(KVR_S("_buffer"));
    nb::object bound = self.attr(KVR_S("max_lines"));
    Py_ssize_t n = length(lines);
    // Each add drops at most the one oldest line: a lowered bound does not
    // shrink a fuller buffer at once.
    if (n > 0 && kvr::checked(PyObject_RichCompareBool(nb::int_(n).ptr(), bound.ptr(), Py_GE)) == 1)
        lines.attr("popleft")();
    lines.attr("append")(line);
}

// The newest `max_lines` lines (all of them for none or a count of at least
// their number), as a new list. A count below one counts from the end as a
// slice would: zero gives every line, -k all but the k oldest.
nb::object get_lines(nb::handle self, nb::handle max_lines) {
    BufferLock hold(self);
    nb::object lines = self.attr(KVR_S("_buffer"));
    Py_ssize_t n = length(lines);
    Py_ssize_t first = 0;
    if (!max_lines.is_none() &&
        kvr::checked(PyObject_RichCompareBool(max_lines.ptr(), nb::int_(n).ptr(), Py_GE)) != 1) {
        nb::object count = kvr::take(PyNumber_Index(max_lines.ptr()));
        Py_ssize_t k = PyNumber_AsSsize_t(count.ptr(), nullptr);  // clamped, never fails
        first = k > 0 ? n - k : std::min(-k, n);
    }
    nb::list out;
    Py_ssize_t i = 0;
    for (nb::handle line : lines) {
        if (i++ >= first) out.append(line);
    }
    return out;
}

void clear_lines(nb::handle self) {
    BufferLock hold(self);
    self.attr(KVR_S("_buffer")).attr("clear")();
}

// -- forwarding one line ----------------------------------------------------------

void write_to_stdout(nb::handle line) {
    nb::object out = kvr::g(KVR_S("sys")).attr("stdout");  // the stream of the moment
    out.attr("write")(add(line, nb::str("\n")));
    out.attr("flush")();
}

void forward_line(nb::handle cls, nb::handle line, nb::handle stream_name) {
    if (truthy(line.attr("startswith")(nb::str("{")))) {
        write_to_stdout(line);
    } else if (eq(stream_name, nb::str("stderr"))) {
        log(cls, "info", add(nb::str("E>: "), line));
    } else {
        log(cls, "info", line);
    }
}

}  // namespace

void read_output_stream(nb::handle cls, nb::handle stream, nb::handle buffer, nb::handle stream_name) {
    kvr::AtExit closer(stream, "close");  // the reader owns its stream: closed on every path
    kvr::try_except(
        [&]() {
            nb::str utf8("utf-8"), replace("replace");
            while (true) {
                nb::object raw = stream.attr("readline")();  // waits with the GIL released
                if (length(raw) == 0) break;
                nb::object line = raw.attr("decode")(utf8, replace).attr("rstrip")();
                buffer.attr("add_line")(line);
                forward_line(cls, line, stream_name);
            }
        },
        [&](nb::python_error &e) {
            log(cls, "error", fcat({nb::str("Error reading from "), stream_name, nb::str(": "), e.value()}));
        });
}

nb::object get_output(nb::handle cls, nb::handle stdout_, nb::handle stderr_, nb::handle max_lines) {
    cls.attr("_ensure_initialized")();
    nb::dict out;
    if (truthy(stdout_)) out["stdout"] = cls.attr("_stdout_buffer").attr("get_lines")(max_lines);
    if (truthy(stderr_)) out["stderr"] = cls.attr("_stderr_buffer").attr("get_lines")(max_lines);
    return out;
}

void add_output_buffer(kvr::Module &m) {
    kvr::ClassBuilder c(m, "OutputBuffer");
    c.doc("Thread-safe buffer for process output with a fixed capacity: when full, the oldest line makes room "
          "for the new one.");
    c.def("__init__", "(self, max_lines: int = 1000)", buffer_init);
    c.def("add_line", "(self, line: str) -> None", add_line, "Add a line, dropping the oldest one when full.");
    c.def("get_lines", "(self, max_lines: Optional[int] = None) -> List[str]", get_lines,
          "A copy of the newest lines (all of them by default), oldest first.");
    c.def("clear", "(self) -> None", clear_lines, "Remove all lines.");
    c.finish();
}

}  // namespace seerserve
