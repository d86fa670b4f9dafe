// The out-of-line code of the platform's addresses (see addresses.hpp).
#include "kvr/addresses.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <string>
#include <utility>

namespace kvr {

// Makes one URL path segment from any value. The tests run on its text form and compare the whole
// segment, so "a..b" passes while ".." is refused.
nb::object path_segment(nb::handle value, const char *what, const char *where, EmptySegment empty) {
    nb::object t = py::fcat({value});
    // Percent-encoding leaves dots as they are, so quoting could not stop "." or ".." from being
    // resolved as a step in the path. An empty text is refused only if the caller asks for it.
    bool refused = t.equal(nb::str(".")) || t.equal(nb::str("..")) ||
                   (empty == EmptySegment::Refused && t.equal(nb::str("")));
    if (refused)
        raise_obj(PyExc_ValueError,
                  py::fcat({nb::str(what), nb::str(" cannot be "), nb::repr(t), nb::str(where)}));
    return url_quote(t);
}

bool in_cluster_host(nb::handle scene, nb::handle host_url) {
    if (!py::truthy(scene.attr("is_k8s"))) return false;
    static Lazy urlsplit("urllib.parse", "urlsplit");
    nb::object netloc = urlsplit(host_url).attr("netloc");
    if (py::contains(scene.attr("k8s_host_list"), netloc)) return true;
    // The + 1 skips the first character of the constant, so the search is for the rest of it.
    return py::contains(host_url, nb::str(CLUSTER_SERVICE_DOMAIN + 1));
}

nb::object split_origin(nb::handle url) {
    static Lazy urlsplit("urllib.parse", "urlsplit");
    if (!PyUnicode_Check(url.ptr())) return nb::none();
    return try_except(
        [&]() -> nb::object {
            nb::object parts = urlsplit(url);
            nb::object scheme = parts.attr("scheme").attr("lower")();
            nb::object host = parts.attr("hostname");
            if (host.is_none() || !py::truthy(host)) return nb::none();
            // Reading the port can raise ValueError, for a non-numeric one or one above 65535,
            // which is why it happens inside try_except and yields None.
            nb::object port = parts.attr("port");
            if (port.is_none()) {
                if (py::eq(scheme, nb::str("https")) || py::eq(scheme, nb::str("wss"))) port = nb::int_(443);
                else if (py::eq(scheme, nb::str("http")) || py::eq(scheme, nb::str("ws"))) port = nb::int_(80);
            }
            return nb::make_tuple(scheme, host, port);
        },
        [](nb::python_error &) -> nb::object { return nb::none(); });
}

namespace {

// The HTTP scheme a websocket address's scheme stands for ("http" for
// "ws", "https" for "wss", any letter case), with the length of the scheme
// it replaces; none for any other address.
std::pair<const char *, Py_ssize_t> websocket_http_scheme(nb::handle url) {
    // The caller must have checked that url is a str, since these macros do not.
    Py_ssize_t n = PyUnicode_GET_LENGTH(url.ptr());
    auto lower_at = [&](Py_ssize_t i) {
        Py_UCS4 c = PyUnicode_READ_CHAR(url.ptr(), i);
        return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c;
    };
    if (n >= 5 && lower_at(0) == 'w' && lower_at(1) == 's') {
        if (lower_at(2) == ':' && lower_at(3) == '/' && lower_at(4) == '/') return {"http", 2};
        if (n >= 6 && lower_at(2) == 's' && lower_at(3) == ':' && lower_at(4) == '/' && lower_at(5) == '/')
            return {"https", 3};
    }
    return {nullptr, 0};
}

}  // namespace

// The origin a request would really go to: requests prepares the address, and split_origin takes
// apart the result. None means that the value is not text or that preparing or splitting it
// failed.
nb::object sent_origin(nb::handle url) {
    static Lazy prepared_request("requests.models", "PreparedRequest");
    if (!PyUnicode_Check(url.ptr())) return nb::none();
    // A websocket address is read as the HTTP client reads the same address
    // over HTTP (requests leaves a ws/wss address as it is): the worker's
    // address is reached both ways, and a reading that names another host
    // must not carry the handshake's credentials there.
    auto [http_scheme, replaced] = websocket_http_scheme(url);
    nb::object sent = nb::borrow(url);
    if (http_scheme) sent = py::fcat({nb::str(http_scheme), py::slice(url, replaced, PY_SSIZE_T_MAX)});
    nb::object origin = try_except(
        [&]() -> nb::object {
            nb::object prepared = prepared_request();
            prepared.attr("prepare_url")(sent, nb::none());
            return split_origin(prepared.attr("url"));
        },
        [](nb::python_error &) -> nb::object { return nb::none(); });
    if (!http_scheme || origin.is_none()) return origin;
    // Restores the websocket scheme so the result can be compared with split_origin of the
    // original address: ("https", "h", 443) becomes ("wss", "h", 443). The default ports agree
    // between the two families.
    return nb::make_tuple(py::eq(origin[0], nb::str("https")) ? "wss" : "ws", origin[1], origin[2]);
}

// Accepts equal origins, and those that differ only because requests encoded an international host
// name: "bücher.example" as written matches "xn--bcher-kva.example" as sent.
bool one_reading(nb::handle parsed, nb::handle sent) {
    if (py::eq(parsed, sent)) return true;
    static Lazy prepared_request("requests.models", "PreparedRequest");
    nb::object host = parsed[1];
    // requests encodes only hosts with non-ASCII characters, so for an ASCII host the difference
    // already found is a real one.
    if (py::truthy(host.attr("isascii")())) return false;
    return try_except(
        [&]() {
            // Uses the client's own encoder so both sides follow the same rules. It is a private
            // method of requests; should it raise or be absent, the readings count as different.
            nb::object encoded = prepared_request().attr("_get_idna_encoded_host")(host);
            return py::eq(nb::make_tuple(parsed[0], encoded, parsed[2]), sent);
        },
        [](nb::python_error &) { return false; });
}

// Returns the sent reading, not the written one, so an international host comes back encoded.
// Disagreement and unreadable input both give None.
nb::object origin_of(nb::handle url) {
    nb::object parsed = split_origin(url);
    if (parsed.is_none()) return parsed;
    nb::object sent = sent_origin(url);
    if (sent.is_none() || !one_reading(parsed, sent)) return nb::none();
    return sent;
}

nb::str origin_text(nb::handle origin) {
    nb::object host = origin[1];
    if (py::contains(host, nb::str(":"))) host = py::fcat({nb::str("["), host, nb::str("]")});
    nb::object port = origin[2];
    if (port.is_none()) return py::fcat({origin[0], nb::str("://"), host});
    return py::fcat({origin[0], nb::str("://"), host, nb::str(":"), port});
}

namespace detail {

// One dict shared by all callers, used as a set of address texts that passed refuse_two_readings.
// The handle is borrowed; the static keeps the dict alive.
nb::handle one_reading_texts() {
    static Lazy kept([]() -> nb::object { return nb::dict(); });
    return kept.get();
}

}  // namespace detail

namespace {

// Why the address whose origin the client read as `sent` cannot be sent
// (see refuse_two_readings), or None: its host name does not encode as the
// socket layer looks it up (idna; an address is not looked up), or the user
// name and password the client takes from it do not encode as its basic
// authentication sends them (latin-1).
nb::object unsendable(nb::handle url, nb::handle sent) {
    static Lazy auth_from_url("requests.utils", "get_auth_from_url");
    nb::object host = sent[1];
    unsigned char buf[16];
    // inet_pton needs a C string; 16 bytes hold an IPv6 address, the larger of the two forms.
    std::string h = utf8(host);
    bool numeric = inet_pton(AF_INET, h.c_str(), buf) == 1 || inet_pton(AF_INET6, h.c_str(), buf) == 1;
    if (!numeric) {
        nb::object why = try_except([&]() -> nb::object { host.attr("encode")("idna"); return nb::none(); },
                                    [](nb::python_error &e) -> nb::object {
                                        // Only an encoding error becomes a reason; anything else,
                                        // an interrupt for instance, is thrown on.
                                        if (!e.matches(PyExc_UnicodeError)) throw;
                                        return nb::str("its host name does not encode as a name to look up (an "
                                                       "empty label, or one longer than 63 characters)");
                                    });
        if (!why.is_none()) return why;
    }
    nb::object auth = auth_from_url(url);
    if (!py::truthy(auth[0]) && !py::truthy(auth[1])) return nb::none();
    return try_except(
        [&]() -> nb::object {
            // Latin-1 reaches up to code point 255, so "é" passes and "€" does not.
            for (nb::handle part : auth)
                if (PyUnicode_Check(part.ptr())) part.attr("encode")("latin-1");
            return nb::none();
        },
        [](nb::python_error &e) -> nb::object {
            if (!e.matches(PyExc_UnicodeError)) throw;
            return nb::str("its user name or password has characters basic authentication cannot carry "
                           "(it sends latin-1 text only)");
        });
}

}  // namespace

// Returns quietly if the address may be used, raises ValueError if the two readings disagree and
// InvalidURL if they agree but cannot be sent. If requests cannot read the address at all, there
// is no second host to compare and it returns too.
void refuse_two_readings(nb::handle url, const char *what) {
    // Decides whether the text may be remembered. Addresses with "@" are left out, so user names
    // and passwords do not stay in the shared dict, and so are str subclasses, which can define
    // their own hash and equality.
    bool keep = PyUnicode_CheckExact(url.ptr()) &&
                PyUnicode_FindChar(url.ptr(), '@', 0, PyUnicode_GET_LENGTH(url.ptr()), 1) == -1;
    nb::handle kept = detail::one_reading_texts();
    if (keep && checked(PyDict_Contains(kept.ptr(), url.ptr())) == 1) return;
    nb::object sent = sent_origin(url);
    if (sent.is_none()) return;
    nb::object parsed = split_origin(url);
    if (!parsed.is_none() && one_reading(parsed, sent)) {
        nb::object why = unsendable(url, sent);
        if (!why.is_none())
            raise_obj(import_attr("requests.exceptions", "InvalidURL"),
                      py::fcat({nb::str(what), nb::str(" "), origin_text(parsed), nb::str(" cannot be sent: "), why,
                                nb::str("; nothing was sent.")}));
        if (!keep) return;
        // The dict is emptied as a whole at the limit, so it cannot grow past it. Forgotten
        // addresses are merely checked again.
        if (PyDict_GET_SIZE(kept.ptr()) >= detail::MOST_KEPT_READINGS) PyDict_Clear(kept.ptr());
        // Stored only after both the comparison and unsendable have passed, because a later hit
        // skips both. The key alone matters.
        checked(PyDict_SetItem(kept.ptr(), url.ptr(), Py_True));
        return;
    }
    // The written form can lack a host even though the sent one has one, so origin_text must not
    // be called on it unchecked.
    nb::object written = parsed.is_none() ? nb::object(nb::str("no host")) : nb::object(origin_text(parsed));
    raise_obj(PyExc_ValueError, py::fcat({nb::str(what), nb::str(" names two hosts: "), written,
                                          nb::str(" as written and "), origin_text(sent),
                                          nb::str(" where a request goes; nothing was sent.")}));
}

// Checks the endpoint first, then hooks into the client's events, so a refused client is left
// without the handler. The same client is returned, not a copy.
nb::object checked_storage_client(nb::handle client, const char *what) {
    refuse_two_endpoint_readings(client, what);
    // The handler outlives this call, so it captures its own copy of the text rather than the
    // caller's pointer.
    std::string whom = what;
    nb::object refuse_interim = function(
        "refuse_interim_answer", "(response_dict, operation_model=None, **kwargs)",
        [whom](nb::handle response, nb::handle operation, nb::handle) {
            nb::object status = response["status_code"];
            // Statuses from 200 up go on to normal parsing, errors such as 404 included; 100 would
            // raise.
            if (checked(PyObject_RichCompareBool(status.ptr(), nb::int_(200).ptr(), Py_LT)) != 1) return;
            nb::object name = operation.is_none() ? nb::object(nb::str("a request")) : operation.attr("name");
            raise_obj(PyExc_ConnectionError,
                      py::fcat({nb::str(whom.c_str()), nb::str(" answered "), name,
                                nb::str(" with the informational status "), py::to_str(status),
                                nb::str(" and no final answer; the request may not have been carried out")}));
        });
    // With a unique_id, botocore ignores a repeated registration, so a client passed in twice
    // keeps a single handler, the first.
    client.attr("meta").attr("events").attr("register")("before-parse.s3", refuse_interim,
                                                        nb::arg("unique_id") = "kvr.refuse_interim_answer");
    return nb::borrow(client);
}

}  // namespace kvr
