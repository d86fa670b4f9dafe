// Addresses of the platform's services: the cluster's service domain, origins, and
// outside values placed into URLs as one path segment or one query value.
//
// Not included by kvr.hpp: `#include <kvr/addresses.hpp>` where addresses
// are built.
#pragma once

#include "function.hpp"
#include "util.hpp"

namespace kvr {

// The DNS suffix under which the cluster names its services, written after
// a service's namespace ("kvr-svc-x." + namespace + CLUSTER_SERVICE_DOMAIN).
// It starts with its dot; the domain itself is what follows the dot.
inline constexpr const char *CLUSTER_SERVICE_DOMAIN = ".svc.cluster.local";

// The f-string text of `value` (f"{value}") percent-quoted with nothing kept safe but
// letters, digits and "-_.~": "/", "?", "#", "&", "=" and "%" become escapes,
// so the text stays one path segment or one query value. Plain names come
// back unchanged.
inline nb::object url_quote(nb::handle value) {
    static Lazy quote("urllib.parse", "quote");
    return quote(py::fcat({value}), nb::arg("safe") = "");
}

// Whether path_segment() accepts an empty text (an empty segment, "//").
enum class EmptySegment { Refused, Allowed };

// One path segment of an address: url_quote(value). "." and ".." are refused
// with ValueError "<what> cannot be '..'<where>", since HTTP clients fold dot
// segments and the address would name another path; "" as well unless
// allowed (an empty id would name the whole collection).
inline nb::object path_segment(nb::handle value, const char *what, const char *where = "",
                               EmptySegment empty = EmptySegment::Refused) {
    nb::object t = py::fcat({value});
    bool refused = t.equal(nb::str(".")) || t.equal(nb::str("..")) ||
                   (empty == EmptySegment::Refused && t.equal(nb::str("")));
    if (refused)
        raise_obj(PyExc_ValueError,
                  py::fcat({nb::str(what), nb::str(" cannot be "), nb::repr(t), nb::str(where)}));
    return url_quote(t);
}

// "http://<service>.<namespace>.svc.cluster.local:8000": a platform service
// of the cluster as a process inside the cluster reaches it, plain HTTP on
// the services' port, no path.
inline nb::str cluster_service_url(nb::handle service, nb::handle ns) {
    return py::fcat({nb::str("http://"), service, nb::str("."), ns, nb::str(CLUSTER_SERVICE_DOMAIN),
                     nb::str(":8000")});
}

// Whether a process reaches the host of `host_url` through the cluster's own
// service address (cluster_service_url) instead of the URL: it runs in the
// region's cluster (`scene`, the run-time context: `is_k8s`), and the URL's
// network location (as urlsplit gives it, user, port and case kept) is one
// of the region's host names (`k8s_host_list`, compared exactly), or the URL
// holds the cluster's service domain anywhere, path and query included. The
// service address is built by the platform alone, so nothing of the URL can
// choose where a request then goes.
inline bool in_cluster_host(nb::handle scene, nb::handle host_url) {
    if (!py::truthy(scene.attr("is_k8s"))) return false;
    static Lazy urlsplit("urllib.parse", "urlsplit");
    nb::object netloc = urlsplit(host_url).attr("netloc");
    if (py::contains(scene.attr("k8s_host_list"), netloc)) return true;
    return py::contains(host_url, nb::str(CLUSTER_SERVICE_DOMAIN + 1));
}

// The path of one named thing on a platform host (a model, an app):
// "<base>/<prefix>/<name>/", then its version tag, each value one path
// segment (path_segment, an empty one allowed). A refused value is named with
// the host's own words: "The app prefix cannot be '..' in an app URL".
struct HostPath {
    const char *prefix_what;  // "The app prefix"
    const char *name_what;    // "The app name"
    const char *where;        // " in an app URL"

    nb::object segment(nb::handle value, const char *what) const {
        return path_segment(value, what, where, EmptySegment::Allowed);
    }
    // base + "/" + prefix + "/" + name + "/"
    nb::object named(nb::handle base, nb::handle prefix, nb::handle name) const {
        return py::fcat({base, nb::str("/"), segment(prefix, prefix_what), nb::str("/"), segment(name, name_what),
                         nb::str("/")});
    }
    // The version record's `version_tag` as one segment.
    nb::object version_tag(nb::handle version_info) const {
        nb::object tag = version_info.attr("version_tag");
        return segment(tag, "The version tag");
    }
};

// An app's path on its host, for the clients that reach apps and for the app
// itself.
inline const HostPath APP_PATH{"The app prefix", "The app name", " in an app URL"};

// The origin of an address as the URL parser (urlsplit) reads it: the tuple
// (scheme, host, port) with the scheme and host in lower case and the
// scheme's default port written in when none is (443 for https and wss, 80
// for http and ws). None when it cannot be read: no host, a port out of
// range, not text.
inline nb::object split_origin(nb::handle url) {
    static Lazy urlsplit("urllib.parse", "urlsplit");
    if (!PyUnicode_Check(url.ptr())) return nb::none();
    return try_except(
        [&]() -> nb::object {
            nb::object parts = urlsplit(url);
            nb::object scheme = parts.attr("scheme").attr("lower")();
            nb::object host = parts.attr("hostname");
            if (host.is_none() || !py::truthy(host)) return nb::none();
            nb::object port = parts.attr("port");
            if (port.is_none()) {
                if (py::eq(scheme, nb::str("https")) || py::eq(scheme, nb::str("wss"))) port = nb::int_(443);
                else if (py::eq(scheme, nb::str("http")) || py::eq(scheme, nb::str("ws"))) port = nb::int_(80);
            }
            return nb::make_tuple(scheme, host, port);
        },
        [](nb::python_error &) -> nb::object { return nb::none(); });
}

// The origin of the address the HTTP client sends a request to: the address
// prepared as requests prepares it, then read as split_origin reads it. The
// two parsers differ: requests ends the network location at the first "\",
// "/", "?" or "#" (and quotes what follows as the path), urlsplit only at
// "/", "?" or "#", and urlsplit drops tabs and line breaks that requests
// refuses in a host. Addresses that requests leaves as they are (ws, wss:
// the websocket client reads them with the URL parser) come back as
// split_origin has them. None when the client cannot send to it.
inline nb::object sent_origin(nb::handle url) {
    static Lazy prepared_request("requests.models", "PreparedRequest");
    if (!PyUnicode_Check(url.ptr())) return nb::none();
    return try_except(
        [&]() -> nb::object {
            nb::object prepared = prepared_request();
            prepared.attr("prepare_url")(url, nb::none());
            return split_origin(prepared.attr("url"));
        },
        [](nb::python_error &) -> nb::object { return nb::none(); });
}

// Whether the URL parser's origin `parsed` and the HTTP client's `sent` name
// one origin: equal, or equal once a host outside ASCII is written as the
// client sends it (IDNA, "bücher.example" as "xn--bcher-kva.example").
inline bool one_reading(nb::handle parsed, nb::handle sent) {
    if (py::eq(parsed, sent)) return true;
    static Lazy prepared_request("requests.models", "PreparedRequest");
    nb::object host = parsed[1];
    if (py::truthy(host.attr("isascii")())) return false;
    return try_except(
        [&]() {
            nb::object encoded = prepared_request().attr("_get_idna_encoded_host")(host);
            return py::eq(nb::make_tuple(parsed[0], encoded, parsed[2]), sent);
        },
        [](nb::python_error &) { return false; });
}

// The origin of an address, as one rule for every credential kept to where it
// was given (a token, a cookie, a redirect that carries the login): the
// origin both the URL parser and the HTTP client read (split_origin,
// sent_origin), as the client sends it. None when either cannot read it or
// the two read different origins ("http://other:1\@region:2/" is the region
// to the parser and "other" to the client), so such an address matches
// nothing.
inline nb::object origin_of(nb::handle url) {
    nb::object parsed = split_origin(url);
    if (parsed.is_none()) return parsed;
    nb::object sent = sent_origin(url);
    if (sent.is_none() || !one_reading(parsed, sent)) return nb::none();
    return sent;
}

// Whether two addresses have one origin (origin_of); an address that cannot
// be read has none, so it matches nothing.
inline bool same_origin(nb::handle a, nb::handle b) {
    nb::object oa = origin_of(a), ob = origin_of(b);
    return !oa.is_none() && !ob.is_none() && py::eq(oa, ob);
}

// "scheme://host:port" of an origin_of() tuple, an IPv6 host in brackets
// and the port left out when there is none.
inline nb::str origin_text(nb::handle origin) {
    nb::object host = origin[1];
    if (py::contains(host, nb::str(":"))) host = py::fcat({nb::str("["), host, nb::str("]")});
    nb::object port = origin[2];
    if (port.is_none()) return py::fcat({origin[0], nb::str("://"), host});
    return py::fcat({origin[0], nb::str("://"), host, nb::str(":"), port});
}

namespace detail {
// The address texts refuse_two_readings found read as one origin (see there).
inline constexpr Py_ssize_t MOST_KEPT_READINGS = 256;
inline nb::handle one_reading_texts() {
    static Lazy kept([]() -> nb::object { return nb::dict(); });
    return kept.get();
}
}  // namespace detail

// Refuses with ValueError, before anything is sent, an address that the URL
// parser and the HTTP client read as two different origins: "<what> names two
// hosts: <origin> as written and <origin> where a request goes; nothing was
// sent." ("no host as written" when the parser finds none.) The address
// itself is not quoted (it may carry a password). An address the client
// cannot send to passes: the client refuses it on its own.
//
// Reading an address both ways costs more than the rest of a call's checks
// (the client's preparation of it above all), and the same address is sent
// again and again; so the texts read as one origin are kept (at most
// MOST_KEPT_READINGS, all let go when full), as exact str objects (what a
// subclass's methods make of its text may differ between readings), never
// one with a "@" (its user information may be a credential). A refused
// address is read afresh each time.
inline void refuse_two_readings(nb::handle url, const char *what) {
    bool keep = PyUnicode_CheckExact(url.ptr()) &&
                PyUnicode_FindChar(url.ptr(), '@', 0, PyUnicode_GET_LENGTH(url.ptr()), 1) == -1;
    nb::handle kept = detail::one_reading_texts();
    if (keep && checked(PyDict_Contains(kept.ptr(), url.ptr())) == 1) return;
    nb::object sent = sent_origin(url);
    if (sent.is_none()) return;
    nb::object parsed = split_origin(url);
    if (!parsed.is_none() && one_reading(parsed, sent)) {
        if (!keep) return;
        if (PyDict_GET_SIZE(kept.ptr()) >= detail::MOST_KEPT_READINGS) PyDict_Clear(kept.ptr());
        checked(PyDict_SetItem(kept.ptr(), url.ptr(), Py_True));
        return;
    }
    nb::object written = parsed.is_none() ? nb::object(nb::str("no host")) : nb::object(origin_text(parsed));
    raise_obj(PyExc_ValueError, py::fcat({nb::str(what), nb::str(" names two hosts: "), written,
                                          nb::str(" as written and "), origin_text(sent),
                                          nb::str(" where a request goes; nothing was sent.")}));
}

// Refuses, as refuse_two_readings does, the endpoint a new object storage
// client (boto3's) would send its signed requests to, before its first
// request: the address the client read from its own settings, from
// AWS_ENDPOINT_URL_S3 or AWS_ENDPOINT_URL, or from the shared configuration
// file (the endpoint_url of the profile in use or of its services section),
// which it keeps as meta.endpoint_url. Reading it from the client, rather
// than from each source again, reads every source the client reads in the
// order it reads them, and no other. Returns the client.
inline nb::object refuse_two_endpoint_readings(nb::handle client, const char *what) {
    refuse_two_readings(client.attr("meta").attr("endpoint_url"), what);
    return nb::borrow(client);
}

// A new object storage client (boto3's) kept to final answers: its endpoint
// refused as refuse_two_endpoint_readings does, and an answer whose status
// is below 200 refused with ConnectionError ("<what> answered PutObject with
// the informational status 102 and no final answer; ..."). The HTTP client
// below boto3 hands over an interim status other than 100 (102, 103) as the
// answer, and boto3 takes every status below 300 for success: an upload
// answered "102 Processing" alone would be reported done. Returns the client.
inline nb::object checked_storage_client(nb::handle client, const char *what) {
    refuse_two_endpoint_readings(client, what);
    std::string whom = what;
    nb::object refuse_interim = function(
        "refuse_interim_answer", "(response_dict, operation_model=None, **kwargs)",
        [whom](nb::handle response, nb::handle operation, nb::handle) {
            nb::object status = response["status_code"];
            if (checked(PyObject_RichCompareBool(status.ptr(), nb::int_(200).ptr(), Py_LT)) != 1) return;
            nb::object name = operation.is_none() ? nb::object(nb::str("a request")) : operation.attr("name");
            raise_obj(PyExc_ConnectionError,
                      py::fcat({nb::str(whom.c_str()), nb::str(" answered "), name,
                                nb::str(" with the informational status "), py::to_str(status),
                                nb::str(" and no final answer; the request may not have been carried out")}));
        });
    client.attr("meta").attr("events").attr("register")("before-parse.s3", refuse_interim,
                                                        nb::arg("unique_id") = "kvr.refuse_interim_answer");
    return nb::borrow(client);
}

}  // namespace kvr
