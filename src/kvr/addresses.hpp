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
nb::object path_segment(nb::handle value, const char *what, const char *where = "",
                        EmptySegment empty = EmptySegment::Refused);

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
bool in_cluster_host(nb::handle scene, nb::handle host_url);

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
nb::object split_origin(nb::handle url);

// The origin of the address the HTTP client sends a request to: the address
// prepared as requests prepares it, then read as split_origin reads it. The
// two parsers differ: requests ends the network location at the first "\",
// "/", "?" or "#" (and quotes what follows as the path), urlsplit only at
// "/", "?" or "#", and urlsplit drops tabs and line breaks that requests
// refuses in a host. A websocket address (ws, wss), which requests leaves
// as it is, is read as the client reads the same address over http or
// https (the worker's address is reached both ways), its own scheme given
// back. None when the client cannot send to it.
nb::object sent_origin(nb::handle url);

// Whether the URL parser's origin `parsed` and the HTTP client's `sent` name
// one origin: equal, or equal once a host outside ASCII is written as the
// client sends it (IDNA, "bücher.example" as "xn--bcher-kva.example").
bool one_reading(nb::handle parsed, nb::handle sent);

// The origin of an address, as one rule for every credential kept to where it
// was given (a token, a cookie, a redirect that carries the login): the
// origin both the URL parser and the HTTP client read (split_origin,
// sent_origin), as the client sends it. None when either cannot read it or
// the two read different origins ("http://other:1\@region:2/" is the region
// to the parser and "other" to the client), so such an address matches
// nothing.
nb::object origin_of(nb::handle url);

// Whether two addresses have one origin (origin_of); an address that cannot
// be read has none, so it matches nothing.
inline bool same_origin(nb::handle a, nb::handle b) {
    nb::object oa = origin_of(a), ob = origin_of(b);
    return !oa.is_none() && !ob.is_none() && py::eq(oa, ob);
}

// "scheme://host:port" of an origin_of() tuple, an IPv6 host in brackets
// and the port left out when there is none.
nb::str origin_text(nb::handle origin);

namespace detail {
// The address texts refuse_two_readings found read as one origin (see
// there): one dict for the process, kept in the toolkit's library.
inline constexpr Py_ssize_t MOST_KEPT_READINGS = 256;
nb::handle one_reading_texts();
}  // namespace detail

// Refuses with ValueError, before anything is sent, an address that the URL
// parser and the HTTP client read as two different origins: "<what> names two
// hosts: <origin> as written and <origin> where a request goes; nothing was
// sent." ("no host as written" when the parser finds none.) The address
// itself is not quoted (it may carry a password). An address read as one
// that still cannot be sent, whose host name does not encode as a name is
// looked up (an empty label: "a..b") or whose user name and password basic
// authentication cannot carry (text outside latin-1), is refused with the
// HTTP client's InvalidURL (a ValueError) naming `what` and its origin,
// where the libraries below would raise a bare codec error. Any other
// address the client cannot send to passes: the client refuses it itself.
//
// Reading an address both ways costs more than the rest of a call's checks
// (the client's preparation of it above all), and the same address is sent
// again and again; so the texts read as one origin are kept (at most
// MOST_KEPT_READINGS, all let go when full), as exact str objects (what a
// subclass's methods make of its text may differ between readings), never
// one with a "@" (its user information may be a credential). A refused
// address is read afresh each time.
void refuse_two_readings(nb::handle url, const char *what);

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
nb::object checked_storage_client(nb::handle client, const char *what);

}  // namespace kvr
