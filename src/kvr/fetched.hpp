// Names given to a file loader that are addresses, and the calls of
// third-party clients the package starts.
//
// pandas opens a name it reads as an address (an http, ftp or file URL, or
// any "<scheme>://" path fsspec serves: s3, gs, ...) by itself, outside the
// gateway: no deadline over the whole fetch, no limit on the body, and a
// pickle fetched that way is unpickled. A loader hands pandas
// loader_source(name) instead: a local path as it is, an http(s) address
// fetched through the gateway (bounded_request: one deadline, the body
// limit, redirects and credentials kept to the origin, the address read
// once) as the bytes of its reply, any other address refused.
//
// An object storage client (boto3's) sends through its own HTTP stack,
// whose time-outs bound each socket wait and never the whole of a reply
// that drips, and which reads a reply's body whole without a limit.
// storage_through_gateway(client) registers on the client's own
// event system (its "before-send" event, whose handler may send the
// prepared request itself and return the response) a handler that sends
// every request of that client through the gateway: the body limits, the
// address and proxies read as sent, interim replies skipped, no redirect
// followed (the client works out its own, signing each request for where
// it goes), the client's own time-outs bounding each request. Inside
// within_storage_call(call, timeout, f) every request of f, and every read
// of a streamed body, shares one deadline over the whole of f instead.
// Nothing process-wide is involved: no hook, no patched library.
//
// Not included by kvr.hpp: `#include <kvr/fetched.hpp>` where loaders or
// third-party clients are called.
#pragma once

#include "replies.hpp"

#include <cstring>
#include <memory>

namespace kvr {

// Whether pandas opens `name` itself as an address rather than as a local
// path: its own two tests (a URL of a scheme urllib knows, or a
// "<scheme>://" path for fsspec), after a path-like object is made text as
// pandas makes it. Buffers and other objects are no address.
bool names_an_address(nb::handle name);

// What a file loader reads for `name`: the name as it is when pandas would
// read it as a local path (or it is a buffer); for an http(s) address, the
// reply's bytes in a BytesIO, fetched with `client()` (the requests module
// as the caller binds it, asked for only then: reading local files never
// imports the HTTP client) through the gateway within `timeout`, a failed
// reply being requests' HTTPError naming the call and the status; any other
// address is refused with ValueError before anything is fetched. The
// address itself is never quoted (it may carry a password).
template <class Client>
nb::object loader_source(const ReplyCall &c, Client &&client, nb::handle name, nb::handle timeout) {
    if (!names_an_address(name)) return nb::borrow(name);
    static Lazy urlsplit("urllib.parse", "urlsplit");
    nb::object url = PyUnicode_Check(name.ptr()) ? nb::borrow(name) : take(PyOS_FSPath(name.ptr()));
    nb::object scheme = urlsplit(url).attr("scheme").attr("lower")();
    if (!py::eq(scheme, nb::str("http")) && !py::eq(scheme, nb::str("https")))
        raise_obj(PyExc_ValueError,
                  py::fcat({nb::str(c.call), nb::str(": "), nb::repr(scheme),
                            nb::str(" addresses are not read; give a local path or an http(s) address. "
                                    "Nothing was fetched.")}));
    nb::dict kwargs;
    kwargs["timeout"] = timeout;
    nb::object reply = bounded_request(c, client(), "get", url, kwargs);
    nb::object status = reply.attr("status_code");
    if (checked(PyObject_RichCompareBool(status.ptr(), nb::int_(400).ptr(), Py_GE)) == 1)
        raise_obj(import_attr("requests.exceptions", "HTTPError"),
                  py::fcat({nb::str(c.call), nb::str(" failed: "), status, nb::str(" "), reply.attr("reason"),
                            nb::str(": "), reply.attr("text")}));
    return import_attr("io", "BytesIO")(reply.attr("content"));
}

namespace detail {

// The storage call this thread is in (within_storage_call): its name, its
// deadline, and for a call that moves one object (a download, a copy) that
// object's size: as listed (-1 when the listing gave none) and as the
// call's HeadObject gave it (-1 until then).
struct StorageCall {
    const char *call;
    std::shared_ptr<CallDeadline> deadline;
    StorageCall *outer;
    bool one_object = false;
    long long listed_size = -1;
    long long head_size = -1;
};
extern constinit thread_local StorageCall *storage_call;

// The "before-send" handler's work: `request` (botocore's prepared request)
// sent through the gateway on `pool` (the client's session), botocore's
// response returned (see storage_through_gateway).
nb::object send_storage_request(nb::handle config, nb::handle verify, nb::handle pool, nb::handle request);

// A wait of the client that passed its time-out (its connect or read
// time-out, a send the endpoint did not read within it), after the client's
// retries, raised as ReadTimeout "<call> timed out: <the client's text>";
// any other error left as it is.
void raise_wait_timeout(nb::python_error &e, const char *call);

// The client's handlers: the request sent through the gateway on `pool`
// (its gateway_pool), and the size HeadObject gives noted in a storage call.
void register_storage_handlers(nb::handle client, nb::handle verify, nb::handle pool);

}  // namespace detail

// `client` (a new boto3 object storage client) sending every request
// through the gateway: a "before-send" handler on the client's own events
// (registered once, under one unique id) sends the prepared request with
// bounded_request and returns botocore's AWSResponse, so the client's own
// HTTP stack never runs. The certificates trusted are the ones the client
// settled as it was made (read once from its endpoint's HTTP client: the
// `verify` it was given, else the configuration's ca_bundle, from
// AWS_CA_BUNDLE or the shared configuration file, else REQUESTS_CA_BUNDLE,
// else the client's own default bundle), so an endpoint a plain client
// reaches is reached, and one it refuses is refused; the proxies are those
// of the client's configuration and of the environment; no netrc entry
// reaches a request (the client signs its own Authorization). A
// configuration the gateway would not carry is refused by name with
// ValueError before anything is sent: client_cert, proxies_config.
// A request that asks for "Expect: 100-continue" (an upload of a file-like
// body) waits for the endpoint's first answer as the client's own HTTP
// client does (connections.hpp).
// - One pool of connections per client, made with it and closed with it
//   (the client's close(), or when it is let go), of at most the client's
//   max_pool_connections connections to a host, as the client's own pool
//   is; every request and every storage call of the client shares it. A
//   kept connection's socket is noted in the deadline of each request sent
//   on it. No cookie of a reply is kept (the client sends none).
// - A reply read whole (every answer but a streamed success: a GetObject's
//   object) to the gateway's limits: a failed one (or a redirect) to
//   ERROR_REPLY_LIMIT, its text the client parses, the request's
//   credentials (its signed Authorization, its key id and signature, the
//   session token) masked, a successful one to REPLY_BODY_LIMIT, past which
//   the request fails with RequestException "<call>: the reply's body is
//   longer than 67108864 bytes ...".
// - A streamed success is left unread, its bytes as the endpoint sent them
//   (no content decoding, as the client reads them), each read within the
//   deadline. In a storage call of one object it gives at most the object's
//   size (HeadObject's, else the listed one), or of its Range: past it, the
//   read fails with S3TransferFailedError "<call>: the object's body is
//   longer than its N bytes; the rest was not read".
// - Outside within_storage_call, a request ends within the client's
//   connect_timeout + read_timeout (ReadTimeout "The object storage
//   request timed out: ...") and so does each read of a streamed body.
// - Redirects are the client's: a 301/307 comes back as the answer (its
//   body read to ERROR_REPLY_LIMIT), and the client signs the request it
//   sends next for where that goes.
// Returns the client.
nb::object storage_through_gateway(nb::handle client);

// `client` when it sends through the gateway (storage_through_gateway, in
// any module of the package: its handlers and pool are the toolkit's
// library's, whose deadlines are one for the process); any other client is
// refused with TypeError "<what> does not send through the package's
// gateway ...; make it with <how>; nothing was transferred."
nb::object own_storage_client(nb::handle client, const char *what, const char *how);

// f() (calls of clients made by storage_through_gateway, on this thread:
// give a managed transfer `use_threads=False`) as one call within one
// deadline of `timeout` seconds: every request and every read of a
// streamed body of f ends when the time is up, none begins after, and f's
// error then becomes ReadTimeout "<call> timed out: no whole reply within
// T s; the call was ended"; a wait of the client that passed its own
// time-out (after its retries) is ReadTimeout "<call> timed out: <the
// client's text>". The requests share the client's pool. Give the
// client retries whose pauses are short (a pause is not cut: the request
// after it fails at once).
// `listed_size` (valid for a call that moves one object: a download, a
// copy; the size its listing gave, or None) makes the call one of that
// object: its HeadObject must give the object's size (else ConnectionError
// "<call>: the endpoint answered HeadObject without the object's size ..."),
// and no streamed body gives more than that size.
template <typename F>
auto within_storage_call(const char *call, nb::handle timeout, F &&f, nb::handle listed_size = nb::handle())
    -> decltype(f()) {
    auto deadline = std::make_shared<CallDeadline>(timeout);
    double seconds = deadline->seconds();
    double end = detail::steady_now() + seconds;
    struct Scope {
        detail::StorageCall here;
        explicit Scope(detail::StorageCall s) : here(std::move(s)) { detail::storage_call = &here; }
        ~Scope() { detail::storage_call = here.outer; }
    } scope(detail::StorageCall{call, deadline, detail::storage_call});
    if (listed_size.is_valid()) {
        scope.here.one_object = true;
        if (PyLong_Check(listed_size.ptr()) && !PyBool_Check(listed_size.ptr())) {
            long long n = PyLong_AsLongLong(listed_size.ptr());
            if (n == -1 && PyErr_Occurred()) discard_exception();
            scope.here.listed_size = n >= 0 ? n : -1;
        }
    }
    auto past = [&]() { return deadline->fired() || (seconds >= 0 && detail::steady_now() >= end - DEADLINE_SLACK_SEC); };
    deadline->begin();
    try {
        auto result = f();
        deadline->disarm();
        if (deadline->fired()) raise_reply_timeout(call, seconds);
        return result;
    } catch (nb::python_error &e) {
        deadline->disarm();
        if (past()) raise_reply_timeout(call, seconds);
        detail::raise_wait_timeout(e, call);
        throw;
    }
}

}  // namespace kvr
