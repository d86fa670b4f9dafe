// Logger names (Log, get_logger) and the JSON log record (JsonFormatter).
#include "records.hpp"
#include "pyhelp.hpp"

#include <cstdio>
#include <ctime>
#include <string>

namespace chronwarden {

namespace {

// The classes the module imported; when the module attributes still hold
// them, the clock is read natively instead of through datetime.now.
PyObject *g_datetime = nullptr;
// Both pointers are set by add_imports and serve purely for identity comparison in utc_now_text.
PyObject *g_timezone = nullptr;

const char HEX[] = "0123456789abcdef";

inline void put_u(std::string &out, unsigned v) {
    char b[6] = {'\\', 'u', HEX[(v >> 12) & 15], HEX[(v >> 8) & 15], HEX[(v >> 4) & 15], HEX[v & 15]};
    out.append(b, 6);
}

// Printable ASCII other than the backslash and the quote stands as is.
inline bool is_plain(Py_UCS4 c) { return c >= ' ' && c <= '~' && c != '\\' && c != '"'; }

// The escape of a character that is not plain.
inline void put_escaped(std::string &out, Py_UCS4 c) {
    switch (c) {
        case '\\': out.append("\\\\"); break;
        case '"': out.append("\\\""); break;
        case '\n': out.append("\\n"); break;
        case '\r': out.append("\\r"); break;
        case '\t': out.append("\\t"); break;
        case '\b': out.append("\\b"); break;
        case '\f': out.append("\\f"); break;
        default:
            if (c >= 0x10000) {
                Py_UCS4 v = c - 0x10000;
                put_u(out, 0xd800 | ((v >> 10) & 0x3ff));
                put_u(out, 0xdc00 | (v & 0x3ff));
            } else {
                put_u(out, c);
            }
    }
}

// Append `s` as a JSON string literal the way json.dumps does with its
// default settings (ensure_ascii): printable ASCII as is, the usual short
// escapes, everything else as lower-case \uXXXX (surrogate pairs above the
// basic plane).
void append_json_string(std::string &out, PyObject *s) {
    // The unchecked length macro needs a real str object; json_format makes sure of that before
    // calling.
    Py_ssize_t n = PyUnicode_GET_LENGTH(s);
    out.push_back('"');
    if (PyUnicode_IS_ASCII(s)) {
        // Runs of plain characters are copied in one piece.
        const char *d = (const char *)PyUnicode_DATA(s);
        Py_ssize_t start = 0;
        for (Py_ssize_t i = 0; i < n; ++i) {
            unsigned char c = (unsigned char)d[i];
            if (is_plain(c)) continue;
            // Flush the plain run that ends just before this character, then start the next run
            // after it. For a"bc the quote at i = 1 flushes a, sets start to 2 and adds the
            // escape; bc is left for the append after the loop.
            out.append(d + start, (size_t)(i - start));
            start = i + 1;
            put_escaped(out, c);
        }
        // The run after the last escape has nothing to flush it inside the loop; without this a
        // string with no escapes would come out empty.
        out.append(d + start, (size_t)(n - start));
    } else {
        // Such strings are stored with 1, 2 or 4 bytes per character, so each one is read through
        // its kind and arrives as a whole code point, never as half of a pair.
        int kind = PyUnicode_KIND(s);
        const void *d = PyUnicode_DATA(s);
        for (Py_ssize_t i = 0; i < n; ++i) {
            Py_UCS4 c = PyUnicode_READ(kind, d, i);
            if (is_plain(c))
                out.push_back((char)c);
            else
                put_escaped(out, c);
        }
    }
    out.push_back('"');
}

// The module global `datetime` or `timezone` as it is now.
nb::object module_class(nb::handle key) {
    // The lookup is repeated on each call, so a replacement put into the module's globals takes
    // effect at the next record. A missing name is raised again as NameError with a fixed text.
    return kvr::try_except(PyExc_NameError, [&] { return kvr::g(key); },
                           [](nb::python_error &) -> nb::object {
                               kvr::raise(PyExc_NameError, "datetime or timezone is missing from the module");
                           });
}

// The current UTC time as "%Y-%m-%dT%H:%M:%S.%f".
nb::object utc_now_text() {
    nb::object dt = module_class(KVR_S("datetime")), tz = module_class(KVR_S("timezone"));
    // Both names must still be the imported objects. If either was replaced, the path below asks
    // the replacement for the time, so a substituted clock is honoured.
    if (dt.ptr() == g_datetime && tz.ptr() == g_timezone) {
        // Same clock as datetime.now: the system real-time clock, truncated
        // to microseconds.
        struct timespec ts;
        clock_gettime(CLOCK_REALTIME, &ts);
        time_t secs = ts.tv_sec;
        struct tm t;
        // The reentrant form fills the local struct, so threads formatting at the same time do not
        // share a buffer.
        gmtime_r(&secs, &t);
        char buf[64];
        // tm_year counts from 1900 and tm_mon from 0, hence the additions. The integer division
        // truncates: 123456789 ns prints as .123456, and 7000 ns is padded to .000007. This has to
        // stay the same text as the strftime format below gives.
        int len = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%06ld", t.tm_year + 1900,
                                t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, ts.tv_nsec / 1000);
        return kvr::take(PyUnicode_FromStringAndSize(buf, len));
    }
    nb::object utc = kvr::take(PyObject_GetAttr(tz.ptr(), KVR_S("utc").ptr()));
    nb::object now = dt.attr(KVR_S("now"))(utc);
    return now.attr(KVR_S("strftime"))("%Y-%m-%dT%H:%M:%S.%f");
}

nb::object get_attr(nb::handle o, PyObject *name) { return kvr::take(PyObject_GetAttr(o.ptr(), name)); }

// Formats a record as one JSON object with time, level, name and message. The time is that of
// formatting, not the record's own creation time, so a record handled late carries the later time.
nb::object json_format(nb::handle self, nb::handle record) {
    nb::object time = utc_now_text();
    nb::object level = get_attr(record, KVR_S("levelname").ptr());
    nb::object name = get_attr(record, KVR_S("name").ptr());
    // getMessage merges the record's arguments into its message text.
    nb::object message = get_attr(record, KVR_S("getMessage").ptr())();
    nb::object exc_info = get_attr(record, KVR_S("exc_info").ptr());
    if (truthy(exc_info)) {
        // Called through `self`, so a subclass that overrides formatException is respected. The
        // traceback joins the message after a newline, which is escaped on output, so the record
        // still fills one line.
        nb::object text = get_attr(self, KVR_S("formatException").ptr())(exc_info);
        message = message + nb::str("\n") + text;
    }
    // The native path takes exact str objects only; a str subclass or another type in one of the
    // four fields sends the whole record to json.dumps.
    if (PyUnicode_CheckExact(time.ptr()) && PyUnicode_CheckExact(level.ptr()) &&
        PyUnicode_CheckExact(name.ptr()) && PyUnicode_CheckExact(message.ptr())) {
        std::string out;
        // The reservation is just an estimate to save reallocations; escapes can make the text
        // longer and the string then grows.
        out.reserve(64 + (size_t)PyUnicode_GET_LENGTH(message.ptr()) + (size_t)PyUnicode_GET_LENGTH(name.ptr()));
        out.append("{\"time\": ");
        append_json_string(out, time.ptr());
        out.append(", \"level\": ");
        append_json_string(out, level.ptr());
        out.append(", \"name\": ");
        append_json_string(out, name.ptr());
        out.append(", \"message\": ");
        append_json_string(out, message.ptr());
        out.push_back('}');
        // Decoding as ASCII works because append_json_string escapes everything outside printable
        // ASCII and the fixed parts are ASCII too.
        return kvr::take(PyUnicode_DecodeASCII(out.data(), (Py_ssize_t)out.size(), nullptr));
    }
    // Values of unusual types: let json.dumps decide how they look.
    nb::dict d;
    // Insertion order sets the key order of the output, so it must match the order written by hand
    // above.
    d["time"] = time;
    d["level"] = level;
    d["name"] = name;
    d["message"] = message;
    return kvr::json_dumps(d);
}

const char *GET_LOGGER_DOC =
    "Retrieves a logger instance associated with a given `Log` enumeration value.\n"
    "\n"
    "Logging is how the SDK is monitored and how its issues are diagnosed. The SDK\n"
    "uses named loggers for its components, so that the level and the output of\n"
    "each component can be configured independently.\n"
    "\n"
    "**Parameters:**\n"
    "- `log` (`Log`): the component whose logger is wanted.\n"
    "\n"
    "**Returns:**\n"
    "- `logging.Logger`: the logger configured for that component.\n"
    "\n"
    "**Example:**\n"
    "```python\n"
    "from kelvaracore import get_logger, Log\n"
    "\n"
    "logger = get_logger(Log.SDK)\n"
    "logger.info(\"Connected to the region\")\n"
    "```\n";

// Makes str(Log.CORE) the logger name "kelvara.core" instead of the usual enum text.
nb::object log_str(nb::handle self) { return self.attr("value"); }

// Reads the `value` of its argument, so a plain string fails with AttributeError.
// logging.getLogger returns the same object for the same name, so repeated calls share one logger
// and its settings.
nb::object get_logger(nb::handle log) {
    static kvr::Lazy get_logger("logging", "getLogger");
    nb::object name = log.attr("value");
    return get_logger(name);
}

}  // namespace

void add_imports(kvr::Module &m) {
    // The standard-library names the module works with.
    m.imports({
        "import json",
        "import logging.config",
        "import os",
        "import sys",
        "from copy import copy",
        "from datetime import datetime, timezone",
        "from enum import Enum",
        "from pathlib import Path",
    });
    // Has to follow the imports, which put these names into the module. Releasing the references
    // keeps both classes alive, so their addresses cannot be reused by another object and the
    // comparison in utc_now_text stays valid.
    g_datetime = kvr::g("datetime").release().ptr();
    g_timezone = kvr::g("timezone").release().ptr();
}

void add_records(kvr::Module &m) {
    // Deriving from logging.Formatter supplies the formatException that json_format calls.
    kvr::ClassBuilder jf(m, "JsonFormatter", nb::make_tuple(kvr::import_attr("logging", "Formatter")));
    jf.def("format", "(self, record)", json_format);
    jf.finish();

    kvr::EnumBuilder log(m, "Log");
    log.doc("\n    Enumeration of loggers used throughout the Kelvara AI SDK, each corresponding to a specific "
            "subsystem or feature.\n    ");
    // The dotted names make the other loggers children of "kelvara.core": by logging's rules they
    // inherit its level when they have none and pass records up to it. A value cannot be derived
    // from its member name, as ADDONS with "kelvara.core.addon" shows.
    static const char *members[][2] = {
        {"CORE", "kelvara.core"},
        {"SDK", "kelvara.core.sdk"},
        {"REGION", "kelvara.core.region"},
        {"WORKER", "kelvara.core.worker"},
        {"PROCESS", "kelvara.core.process"},
        {"CLI", "kelvara.core.cli"},
        {"WEB_SOCKET", "kelvara.core.websocket"},
        {"ENGINES", "kelvara.core.engines"},
        {"AIRFLOW", "kelvara.core.airflow"},
        {"APPS", "kelvara.core.apps"},
        {"MUSEFORGE", "kelvara.core.museforge"},
        {"TEST", "kelvara.core.test"},
        {"NOTEBOOKS", "kelvara.core.notebooks"},
        {"DISTRIBUTED", "kelvara.core.distributed"},
        {"CONTAINERS", "kelvara.core.containers"},
        {"GIT", "kelvara.core.git"},
        {"MQ", "kelvara.core.mq"},
        {"NOTIFY", "kelvara.core.notify"},
        {"DB", "kelvara.core.db"},
        {"ADDONS", "kelvara.core.addon"},
        {"SEERSERVE", "kelvara.core.seerserve"},
    };
    for (auto &mb : members) log.member(mb[0], mb[1]);
    log.def("__str__", "(self)", log_str);
    log.finish();
}

void add_get_logger(kvr::Module &m) {
    m.def("get_logger", "(log: Log)", get_logger, GET_LOGGER_DOC);
}

}  // namespace chronwarden
