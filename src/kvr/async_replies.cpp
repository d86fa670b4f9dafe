// The asynchronous HTTP client's gateway's out-of-line code (see async_replies.hpp).
#include "kvr/async_replies.hpp"

#include <string>
#include <utility>

namespace kvr {

namespace detail {

// Provides the asynchronous HTTP gateway: small native helpers, and Python coroutines built from
// source text that call them by name. A client made by _async_client resolves host names through
// GatewayNetworkBackend; _send then issues the request and follows redirects itself, asking
// async_next_hop what each hop may carry. The reply comes back unread, and _decoded_pieces pulls
// its raw bytes through a decoder held in a capsule, for _read_body and _reply_texts to consume.
// _within puts one time limit around such a call. Errors on the way are reworded to name the call,
// and those quoting a credential are masked.
nb::list async_secrets_of(nb::handle request) {
    nb::dict kwargs;
    nb::object url = nb::none();
    try_except(
        [&]() {
            // Gathered step by step into variables outside the lambda: if the headers or the
            // content cannot be read, what was collected before still reaches request_secrets.
            url = py::to_str(request.attr("url"));
            kwargs["headers"] = new_dict(request.attr("headers"));
            nb::object content = request.attr("content");
            // The inner guard keeps a body that is not JSON from ending the collection. The size
            // macro does no type check, so `content` has to be a bytes object, as httpx returns
            // it.
            if (PyBytes_GET_SIZE(content.ptr()) > 0)
                try_except([&]() { kwargs["json"] = import_attr("json", "loads")(content); },
                           [](nb::python_error &) {});
        },
        [](nb::python_error &) {});
    return request_secrets(url, kwargs);
}

nb::list async_request_secrets(nb::handle response) {
    // httpx raises when a response has no request attached. None then goes on, its missing
    // attributes are caught in async_secrets_of, and the secrets are sought in no address and no
    // arguments.
    nb::object request = try_except([&]() -> nb::object { return response.attr("request"); },
                                    [](nb::python_error &) -> nb::object { return nb::none(); });
    return async_secrets_of(request);
}

nb::object async_decoder_of(nb::handle response, nb::handle call) {
    nb::object encoding = response.attr("headers").attr("get")("content-encoding");
    // The decoder is given httpx's own exception classes, so a body that does not decode can
    // surface as an error that callers of httpx already handle.
    auto *decoder = new ContentDecoder(encoding, import_attr("httpx", "DecodingError"),
                                       import_attr("httpx", "RemoteProtocolError"), py::text(call));
    DecodeBounds bounds;
    // Limits the work of a single pull, which runs on the event loop. A pull may therefore return
    // nothing while work is left, which is why _decoded_pieces also asks _decoder_busy.
    bounds.pull_work = ASYNC_PULL_WORK;
    decoder->bound(std::move(bounds));
    // The capsule owns the decoder from here and deletes it when the last Python reference goes.
    // Its name must match the one used to get the pointer back.
    return nb::capsule(decoder, "kvr.content_decoder",
                       [](void *p) noexcept { delete static_cast<ContentDecoder *>(p); });
}

nb::object httpx_origin(nb::handle url) {
    nb::object scheme = url.attr("scheme"), port = url.attr("port");
    if (port.is_none()) {
        if (py::eq(scheme, nb::str("https"))) port = nb::int_(443);
        else if (py::eq(scheme, nb::str("http"))) port = nb::int_(80);
    }
    return nb::make_tuple(scheme, url.attr("host"), port);
}

nb::dict async_first_hop(nb::handle url, nb::handle call, nb::handle headers, nb::handle client) {
    // Both refusals come before any header is prepared, so an ambiguous address or a refused proxy
    // stops the call before a request exists.
    refuse_two_readings(py::to_str(url), (py::text(call) + "'s address").c_str());
    async_refuse_proxy(client, url, call);
    nb::dict sent;
    // Copies into a new dict, leaving the caller's headers untouched. The caller's Accept-Encoding
    // is dropped in whatever case it is written, so the one set below is the only one and the
    // server is offered just the encodings listed there.
    if (!headers.is_none())
        for (auto [k, v] : nb::cast<nb::dict>(headers))
            if (lower(py::text(k)) != "accept-encoding") sent[k] = v;
    sent["Accept-Encoding"] = OFFERED_ENCODINGS;
    return sent;
}

nb::object async_next_hop(nb::handle call, int hop, nb::handle method, nb::handle url, nb::dict headers,
                          nb::handle json, nb::handle response) {
    nb::object httpx = import("httpx");
    nb::object status = response.attr("status_code");
    // `hop` is the number of redirects already followed, starting at 0. When it equals
    // MAX_REDIRECT_HOPS that many were followed, and this further one is refused.
    if (hop >= MAX_REDIRECT_HOPS)
        raise_obj(httpx.attr("TooManyRedirects"),
                  py::fcat({call, nb::str(": more than "), nb::int_(MAX_REDIRECT_HOPS),
                            nb::str(" redirects; the last was not followed")}));
    nb::object location = response.attr("headers")["location"];
    // The Location as written, against the address it answered: refused
    // when the URL parser and an HTTP client read it as two hosts.
    static Lazy urljoin("urllib.parse", "urljoin");
    nb::object written = urljoin(py::to_str(url), location);
    refuse_two_readings(written, (py::text(call) + "'s redirect").c_str());
    // The address the client sends the next hop to.
    nb::object target = try_except(
        [&]() { return url.attr("join")(location); },
        [&](nb::python_error &e) -> nb::object {
            // A Location that httpx cannot join is reported as the server's protocol error, with
            // the original exception kept as its cause.
            raise_from(e, httpx.attr("RemoteProtocolError"),
                       py::fcat({call, nb::str(": the redirect's location is not an address it can follow")}));
        });
    long code = nb::cast<long>(status);
    std::string verb = py::text(method);
    nb::object next_method = nb::borrow(method), next_json = nb::borrow(json);
    // A POST answered 301, 302 or 303 goes on as a GET without its body. A PUT does so for 302 and
    // 303 but keeps method and body on 301. Statuses such as 307 and 308 change nothing, and HEAD
    // stays HEAD throughout.
    if ((code == 303 && verb != "HEAD") || (code == 302 && verb != "HEAD") || (code == 301 && verb == "POST")) {
        next_method = nb::str("GET");
        next_json = nb::none();
    }
    bool same = py::eq(httpx_origin(url), httpx_origin(target)) && same_origin(py::to_str(url), py::to_str(target));
    nb::dict next_headers;
    for (auto [k, v] : headers) {
        std::string name = lower(py::text(k));
        // The loop in _send carries these reduced headers forward, so a credential dropped at one
        // hop does not come back if a later redirect returns to the first host.
        if (!same && (name == "authorization" || name == "cookie" || name == "proxy-authorization")) continue;
        // Without a body there is nothing left for a content type to describe.
        if (next_json.is_none() && name == "content-type") continue;
        next_headers[k] = v;
    }
    // Reached when the redirect keeps the body, such as a POST answered 307. A POST answered 303
    // has already lost its body above and may go to the other host.
    if (!same && !next_json.is_none()) {
        nb::object here = origin_of(py::to_str(url)), there = origin_of(py::to_str(target));
        // origin_of gives None for an address it cannot read as one origin; the message then shows
        // httpx's own reading instead.
        nb::object shown = there.is_none() ? nb::object(origin_text(httpx_origin(target))) : nb::object(origin_text(there));
        raise_obj(httpx.attr("RemoteProtocolError"),
                  py::fcat({call, nb::str(": refused the redirect ("), py::to_str(status), nb::str(") to another host, "),
                            shown, nb::str(": the request's body goes only to "),
                            here.is_none() ? nb::object(origin_text(httpx_origin(url))) : nb::object(origin_text(here)),
                            nb::str("; nothing was sent there")}));
    }
    // _send unpacks this tuple by position, so the order has to match there. `same` tells it
    // whether to keep the client's cookies.
    return nb::make_tuple(next_method, target, next_headers, next_json, same);
}

// One asynchronous caller's wait for a name (a capsule over ResolverWait).
ResolverWait &async_wait(nb::handle wait) {
    // The pointer is borrowed: the reference is valid only while the capsule is alive. The name
    // has to equal the one given in _resolve_begin.
    return *static_cast<ResolverWait *>(checked(PyCapsule_GetPointer(wait.ptr(), "kvr.resolver_wait")));
}

// The transports of an httpx client (its own and those of its mounts, a
// proxy's included) connecting through `backend_class` over the network
// backend each had: their names resolved on the resolver's threads. The
// client's transports and each transport's pool and network backend are
// reached by the names httpx and httpcore keep them under; a release that
// keeps one elsewhere is refused (RuntimeError naming it and the releases),
// before anything is sent, never left to resolve names on the event loop's
// default executor. A transport that is no httpx.AsyncHTTPTransport (a
// caller's own) connects as it does.
nb::object resolve_on_gateway(nb::handle backend_class, nb::handle client) {
    static Lazy http_transport("httpx", "AsyncHTTPTransport");
    // Throws on every path. The code below counts on that and uses each looked-up object without a
    // further check.
    auto refuse = [](const char *where) {
        // Reading the releases is guarded, so that a missing version attribute cannot replace the
        // refusal with an unrelated error.
        nb::object versions = try_except(
            [&]() -> nb::object {
                return py::fcat({nb::str("httpx "), py::to_str(import_attr("httpx", "__version__")),
                                 nb::str(", httpcore "), py::to_str(import_attr("httpcore", "__version__"))});
            },
            [](nb::python_error &) -> nb::object { return nb::str("these releases"); });
        raise_obj(PyExc_RuntimeError,
                  py::fcat({nb::str("The asynchronous HTTP client keeps no "), nb::str(where),
                            nb::str(" where the package's gateway reads it ("), versions,
                            nb::str("): its host names would not be resolved within the call's time; nothing was "
                                    "sent.")}));
    };
    nb::list transports;
    nb::object own = attr_or_nothing(client, "_transport");
    if (!own.is_valid()) refuse("transport (httpx.AsyncClient._transport)");
    transports.append(own);
    nb::object mounts = attr_or_nothing(client, "_mounts");
    if (!mounts.is_valid() || !PyDict_Check(mounts.ptr())) refuse("mounted transports (httpx.AsyncClient._mounts)");
    // A mount's value may be None, httpx's way of saying that the pattern uses no transport of its
    // own; the loop below skips it.
    for (nb::handle t : nb::borrow<nb::dict>(mounts).values()) transports.append(t);
    for (nb::handle t : transports) {
        if (t.is_none() || !py::is_instance(t, http_transport.get())) continue;
        nb::object pool = attr_or_nothing(t, "_pool");
        if (!pool.is_valid()) refuse("connection pool (httpx.AsyncHTTPTransport._pool)");
        nb::object inner = attr_or_nothing(pool, "_network_backend");
        if (!inner.is_valid()) refuse("network backend (httpcore.AsyncConnectionPool._network_backend)");
        // One transport can be listed several times, as when it serves two mounts, and a client
        // can be passed in again. This check keeps its backend from being wrapped twice.
        if (py::is_instance(inner, backend_class)) continue;
        // The old backend stays in use as the wrapped one. Connections the pool opens from now on
        // go through the wrapper.
        pool.attr("_network_backend") = backend_class(inner);
    }
    return nb::borrow(client);
}

// An error of the layers below with no text of its own (a connection
// reset: httpx's ReadError "", its cause httpcore's, over anyio's
// BrokenResourceError), as the same error naming the call, the origin and
// the first text its causes give (else their class): None for an error
// that has a text, or is a time-out (the call's own bound names those).
nb::object named_transport_error(nb::handle call, nb::handle url, nb::handle error) {
    static Lazy transport_error("httpx", "TransportError");
    static Lazy timeout_error("httpx", "TimeoutException");
    if (!py::is_instance(error, transport_error.get()) || py::is_instance(error, timeout_error.get()) ||
        py::truthy(py::to_str(error)))
        return nb::none();
    nb::object why;
    nb::object cause = nb::borrow(error);
    // The depth limit ends the walk even when the exceptions refer to each other in a circle.
    for (int depth = 0; depth < 8; ++depth) {
        // An explicit cause is preferred; the context is the exception that was being handled when
        // this one was raised.
        nb::object next = attr_or_nothing(cause, "__cause__");
        if (!next.is_valid() || next.is_none()) next = attr_or_nothing(cause, "__context__");
        if (!next.is_valid() || next.is_none()) break;
        cause = next;
        nb::object text = py::to_str(cause);
        if (py::truthy(text)) {
            why = text;
            break;
        }
        // Remembers the class of the nearest cause only. For "" over "" over "reset by peer" the
        // class name of the second is noted first, then the text of the third replaces it and ends
        // the walk.
        if (!why.is_valid()) why = nb::borrow(nb::handle((PyObject *)Py_TYPE(cause.ptr()))).attr("__name__");
    }
    if (!why.is_valid()) why = nb::borrow(nb::handle((PyObject *)Py_TYPE(error.ptr()))).attr("__name__");
    // Built from the error's own class, so an `except httpx.ReadError` still matches. It is
    // returned rather than raised: the coroutine raises it from the original.
    return nb::handle((PyObject *)Py_TYPE(error.ptr()))(
        py::fcat({call, nb::str(": the connection to "), origin_text(httpx_origin(url)), nb::str(" broke ("), why,
                  nb::str("); the call was ended")}));
}

void add_async_resolver_shims(ShimSpace &s) {
    // (the wait, the loop's future woken once the name is answered); the
    // addresses of an answer reused (a list); or None for a numeric address,
    // or outside an asyncio loop (another loop's backend resolves as it does).
    s.def("_resolve_begin", "(host)", [](nb::handle host) -> nb::object {
        // None tells connect_tcp to hand the host unchanged to the wrapped backend.
        if (numeric_host(host)) return nb::none();
        // get_running_loop raises outside a running loop; the empty object stands for that and is
        // tested next.
        nb::object loop = try_except([&]() { return import_attr("asyncio", "get_running_loop")(); },
                                     [](nb::python_error &) { return nb::object(); });
        if (!loop.is_valid()) return nb::none();
        static Lazy wake([]() -> nb::object {
            return function("_resolve_wake", "(future)", [](nb::handle future) {
                // The future may be done before the answer arrives, because wait_for cancels it on
                // time-out. Setting a result on a finished future would raise inside the loop.
                if (!truthy(future.attr("done")())) future.attr("set_result")(nb::none());
            });
        });
        nb::object family = import_attr("socket", "AF_UNSPEC");
        Asked asked = asked_of(host, family);
        // Has to come before `asked` is moved into the wait below. An answer found here goes back
        // as a list, which connect_tcp tells apart from the tuple of a started wait.
        nb::object reused = reused_answer(resolver(), host, asked);
        if (reused.is_valid()) return reused;
        auto *wait = new ResolverWait(nb::none(), host, host, family, std::move(asked));
        // Takes ownership at once, so the wait is freed if creating the future or registering the
        // wake-up raises.
        nb::object held = nb::capsule(wait, "kvr.resolver_wait",
                                      [](void *p) noexcept { delete static_cast<ResolverWait *>(p); });
        nb::object future = loop.attr("create_future")();
        // Passes call_soon_threadsafe because an asyncio future may not be completed directly from
        // another thread, and the names are resolved on the resolver's threads.
        wait->wake_on_answer(loop.attr("call_soon_threadsafe"), wake.get(), future);
        return nb::make_tuple(held, future);
    });
    s.def("_resolve_answer", "(wait)", [](nb::handle wait) {
        nb::list addresses = async_wait(wait).addresses();
        // gaierror is an OSError, so connect_tcp turns it into httpcore's ConnectError. Without it
        // an empty list would skip the connection loop and the coroutine would return None as its
        // stream.
        if (py::length(addresses) == 0)
            raise_obj(import_attr("socket", "gaierror"), nb::make_tuple(nb::str("getaddrinfo returns an empty list")));
        return addresses;
    });
    s.def("_resolve_late", "(wait, seconds)", [](nb::handle wait, nb::handle seconds) {
        // Always raises, and connect_tcp depends on it: on return it would go on to ask for an
        // answer that has not come. ConnectTimeout is no OSError, so the handler there lets it
        // pass unchanged.
        raise_obj(import_attr("httpcore", "ConnectTimeout"), async_wait(wait).late_text(nb::cast<double>(seconds)));
    });
    // Called from a `finally`, so the wait is left whether the name was answered, came too late or
    // the task was cancelled.
    s.def("_resolve_leave", "(wait)", [](nb::handle wait) { async_wait(wait).leave(); });
    nb::dict ns;
    ns["__doc__"] = nb::str("The network backend of the gateway's asynchronous clients: host names resolved on "
                            "the package's resolver, the connection made by the backend it wraps.");
    ns["__init__"] = function("__init__", "(self, inner)", [](nb::handle self, nb::handle inner) {
        // The backend the pool had before; the methods below make their connections and sleeps
        // through it.
        self.attr("_inner") = inner;
    });
    // Resolution and all connection attempts share one deadline, `end`. With a timeout of 5 s and
    // 2 s spent on the name, the first address gets 3 s and the next one what is left, down to 0.
    // Only ConnectError moves on to the next address, and the last address's error is raised; a
    // connect time-out ends the loop at once. The time-out of the wait is caught inside the
    // OSError handler because asyncio.TimeoutError can itself be an OSError.
    ns["connect_tcp"] = s.function_of(
        "connect_tcp", "GatewayNetworkBackend.connect_tcp",
        "async def connect_tcp(self, host, port, timeout=None, local_address=None, socket_options=None):\n"
        "    import asyncio, httpcore\n"
        "    loop = asyncio.get_running_loop()\n"
        "    end = None if timeout is None else loop.time() + timeout\n"
        "    try:\n"
        "        begun = _resolve_begin(host)\n"
        "        if begun is None:\n"
        "            addresses = [host]\n"
        "        elif isinstance(begun, list):\n"
        "            addresses = begun\n"
        "        else:\n"
        "            wait, answered = begun\n"
        "            try:\n"
        "                try:\n"
        "                    await asyncio.wait_for(answered, timeout)\n"
        "                except asyncio.TimeoutError:\n"
        "                    _resolve_late(wait, timeout)\n"
        "                addresses = _resolve_answer(wait)\n"
        "            finally:\n"
        "                _resolve_leave(wait)\n"
        "    except OSError as error:  # as the backend below raises a failed resolution\n"
        "        raise httpcore.ConnectError(error) from error\n"
        "    for i, address in enumerate(addresses):\n"
        "        left = None if end is None else max(end - loop.time(), 0.0)\n"
        "        try:\n"
        "            return await self._inner.connect_tcp(address, port, left, local_address, socket_options)\n"
        "        except httpcore.ConnectError:\n"
        "            if i + 1 == len(addresses):\n"
        "                raise\n");
    // A socket path has no host name to resolve, so the call goes straight through.
    ns["connect_unix_socket"] = s.function_of(
        "connect_unix_socket", "GatewayNetworkBackend.connect_unix_socket",
        "async def connect_unix_socket(self, path, timeout=None, socket_options=None):\n"
        "    return await self._inner.connect_unix_socket(path, timeout, socket_options)\n");
    ns["sleep"] = s.function_of("sleep", "GatewayNetworkBackend.sleep",
                                "async def sleep(self, seconds):\n"
                                "    await self._inner.sleep(seconds)\n");
    // resolve_on_gateway recognises backends it has already wrapped by this very class, which is
    // why the lambda below captures it instead of building one per call.
    nb::object backend = new_class("GatewayNetworkBackend", nb::borrow((PyObject *)&PyBaseObject_Type), ns);
    s.def("_resolve_on_gateway", "(client)",
          [backend](nb::handle client) { return resolve_on_gateway(backend, client); });
}

}  // namespace detail

// The coroutines further down reach the helpers by the names given here, so renaming one means
// changing the source text that calls it.
void add_async_reply_shims(ShimSpace &s) {
    s.add("_BODY_STEP", nb::int_(ASYNC_BODY_STEP));
    s.add("_STREAM_STEP", nb::int_(ASYNC_STREAM_STEP));
    s.def("_reply_body_add", "(body, piece)", [](nb::handle body, nb::handle piece) {
        // The result goes back to _read_body, which stops reading at the first false one.
        return async_body_pieces(body).add(piece);
    });
    // The call's time-out. The client's own (each read bounded by the same
    // seconds) may end a wait a moment before the whole wait's bound does,
    // as its own error with no text (`cause`): either way the call's
    // error names the call and its seconds.
    s.def("_reply_timeout", "(call, timeout_sec, cause=None)", [](nb::handle call, nb::handle timeout_sec,
                                                                  nb::handle cause) {
        nb::object text = py::fcat({call, nb::str(": no reply within "), nb::float_(timeout_sec),
                                    nb::str(" s; the call was ended")});
        nb::object error = import_attr("httpx", "ReadTimeout")(text);
        // Sets what `raise error from cause` would set, since the error is raised from native
        // code. Without a cause, Python's own context remains.
        if (!cause.is_none()) {
            error.attr("__cause__") = cause;
            error.attr("__suppress_context__") = true;
        }
        raise_obj(nb::handle((PyObject *)Py_TYPE(error.ptr())), error);
    });

    // A TLS record that does not decrypt (or any TLS failure past the
    // handshake) reaches the caller as the bare ssl.SSLError of the layers
    // below: it goes on as the HTTP client's own ReadError, naming the call
    // and the origin it was read from.
    s.def("_tls_read_error", "(call, url, error)", [](nb::handle call, nb::handle url, nb::handle error) {
        // Returned, not raised, so that the coroutine can raise it with the TLS error as its
        // cause.
        return import_attr("httpx", "ReadError")(
            py::fcat({call, nb::str(": the TLS connection to "), origin_text(detail::httpx_origin(url)),
                      nb::str(" failed after its handshake ("), py::to_str(error), nb::str("); the call was ended")}));
    });
    s.def("_named_error", "(call, url, error)", detail::named_transport_error);
    s.def("_first_hop", "(url, call, headers, client)", detail::async_first_hop);
    // Exported for the hops after a redirect, since the next address may select another proxy;
    // _first_hop makes the same check for the first address.
    s.def("_refuse_proxy", "(client, url, call)", detail::async_refuse_proxy);
    // The error of a request, masked as the blocking gateway masks it
    // (detail::masked_error), or None when it quotes no credential.
    s.def("_masked_error", "(error, request)", [](nb::handle error, nb::handle request) {
        // `request` is the one actually built and sent, so headers and body of the current hop are
        // searched, not those of the first call.
        return detail::masked_error(error, detail::async_secrets_of(request));
    });
    s.def("_blank_location", "(location)", [](nb::handle location) { return detail::blank_location(location); });
    s.def("_next_hop", "(call, hop, method, url, headers, json, response)",
          [](nb::handle call, int hop, nb::handle method, nb::handle url, nb::dict headers, nb::handle json,
             nb::handle response) { return detail::async_next_hop(call, hop, method, url, headers, json, response); });
    s.def("_decoder_of", "(response, call)", detail::async_decoder_of);
    // The next decoded piece (at most `most` bytes) after feeding `raw`
    // (None: nothing new); b"" when more raw bytes are needed.
    s.def("_decoded", "(decoder, raw, most)", [](nb::handle decoder, nb::handle raw, Py_ssize_t most) {
        ContentDecoder &d = detail::async_decoder(decoder);
        // With None nothing is fed and the pull only drains what earlier input left behind.
        if (!raw.is_none()) d.feed(raw);
        return d.pull(most);
    });
    s.def("_decoded_end", "(decoder, most)", [](nb::handle decoder, Py_ssize_t most) {
        ContentDecoder &d = detail::async_decoder(decoder);
        // The end has to be announced before pulling, so that the decoder can give out what it
        // held back for more input. Any remainder is then drained through _decoded with None.
        d.end();
        return d.pull(most);
    });
    // Once true, _decoded_pieces stops reading, even if the connection would still deliver raw
    // bytes.
    s.def("_decoder_finished", "(decoder)", [](nb::handle decoder) { return detail::async_decoder(decoder).finished(); });
    s.def("_decoder_busy", "(decoder)", [](nb::handle decoder) { return detail::async_decoder(decoder).busy(); });
    // The asynchronous client's time-out, refused as the blocking gateway
    // refuses it (detail::one_timeout: not a real number, NaN, infinite,
    // huge), and at 0 or below, which the blocking client refuses in its
    // own words, since the asynchronous client would take it and wait
    // without a deadline.
    s.def("_check_timeout", "(timeout)", [](nb::handle t) {
        // None is let through without a check, which also covers an option that was not given. A
        // value such as 0 or -1 passes one_timeout as a number and is refused by the second call.
        if (!t.is_none() && detail::one_timeout(t) <= 0) detail::refuse_timeout(t);
    });
    detail::add_async_resolver_shims(s);
    // The time-out is checked before a client exists. Automatic redirects are off because _send
    // follows them with its own checks, and a caller passing follow_redirects again gets Python's
    // duplicate-argument error.
    s.add("_async_client", s.function_of("_async_client", "_async_client",
                                         "def _async_client(**options):\n"
                                         "    _check_timeout(options.get('timeout'))\n"
                                         "    import httpx\n"
                                         "    return _resolve_on_gateway(httpx.AsyncClient(follow_redirects=False, **options))\n"));
    // The reply is returned with its body unread, so the caller has to close it; a reply that
    // redirects is closed here before the next hop. A masked error is raised `from None`, since a
    // chained original would still show the credential, and masking is tried before naming for the
    // same reason. On a change of origin the client's cookie jar is emptied too: dropping the
    // Cookie header alone would not stop the client from adding its stored cookies.
    s.add("_send", s.function_of("_send", "_send",
                                 "async def _send(client, method, url, call, headers, json, timeout):\n"
                                 "    import ssl\n"
                                 "    headers = _first_hop(url, call, headers, client)\n"
                                 "    extra = {} if timeout is None else {'timeout': timeout}\n"
                                 "    hop = 0\n"
                                 "    while True:\n"
                                 "        request = client.build_request(method, url, headers=headers, json=json, **extra)\n"
                                 "        try:\n"
                                 "            response = await client.send(request, stream=True, follow_redirects=False)\n"
                                 "        except ssl.SSLError as error:\n"
                                 "            raise _tls_read_error(call, request.url, error) from error\n"
                                 "        except Exception as error:\n"
                                 "            masked = _masked_error(error, request)\n"
                                 "            if masked is not None:\n"
                                 "                raise masked from None\n"
                                 "            named = _named_error(call, request.url, error)\n"
                                 "            if named is None:\n"
                                 "                raise\n"
                                 "            raise named from error\n"
                                 "        if not response.has_redirect_location or _blank_location(response.headers.get(\"location\")):\n"
                                 "            return response\n"
                                 "        await response.aclose()\n"
                                 "        method, url, headers, json, same = _next_hop(call, hop, method, request.url,\n"
                                 "                                                     headers, json, response)\n"
                                 "        if not same:\n"
                                 "            client.cookies.clear()  # a cookie jar reads no port: none goes on\n"
                                 "        _refuse_proxy(client, url, call)\n"
                                 "        hop += 1\n"));
    // Each raw chunk may decode to many pieces, so the inner loop drains the decoder before
    // reading on. `sleep(0)` gives other tasks a turn between pulls, and an empty piece with a
    // busy decoder means continue, not stop. If the decoder finishes early the function returns
    // without the closing step; otherwise the end of input is announced after the raw stream is
    // closed. The `finally` closes that stream also when the consumer stops early.
    s.add("_decoded_pieces", s.function_of("_decoded_pieces", "_decoded_pieces",
                                           "async def _decoded_pieces(response, call, most):\n"
                                           "    import asyncio, ssl\n"
                                           "    decoder = _decoder_of(response, call)\n"
                                           "    raws = response.aiter_raw()\n"
                                           "    try:\n"
                                           "        while True:\n"
                                           "            try:\n"
                                           "                raw = await raws.__anext__()\n"
                                           "            except StopAsyncIteration:\n"
                                           "                break\n"
                                           "            except ssl.SSLError as error:\n"
                                           "                raise _tls_read_error(call, response.request.url, error) from error\n"                                           "            except Exception as error:\n"
                                           "                named = _named_error(call, response.request.url, error)\n"
                                           "                if named is None:\n"
                                           "                    raise\n"
                                           "                raise named from error\n"
                                           "            piece = _decoded(decoder, raw, most)\n"
                                           "            while piece or _decoder_busy(decoder):\n"
                                           "                if piece:\n"
                                           "                    yield piece\n"
                                           "                await asyncio.sleep(0)\n"
                                           "                piece = _decoded(decoder, None, most)\n"
                                           "            if _decoder_finished(decoder):\n"
                                           "                return\n"
                                           "    finally:\n"
                                           "        await raws.aclose()\n"
                                           "    piece = _decoded_end(decoder, most)\n"
                                           "    while piece or _decoder_busy(decoder):\n"
                                           "        if piece:\n"
                                           "            yield piece\n"
                                           "        await asyncio.sleep(0)\n"
                                           "        piece = _decoded(decoder, None, most)\n"));
    // Leaving the loop early does not by itself close an asynchronous generator. aclosing does so
    // at once, which runs the `finally` in _decoded_pieces. The same `body` object that was passed
    // in is returned.
    s.add("_read_body", s.function_of("_read_body", "_read_body",
                                      "async def _read_body(response, body, call):\n"
                                      "    import contextlib\n"
                                      "    async with contextlib.aclosing(_decoded_pieces(response, call, _BODY_STEP)) as pieces:\n"
                                      "        async for piece in pieces:\n"
                                      "            if not _reply_body_add(body, piece):\n"
                                      "                break\n"
                                      "    return body\n"));
    // The incremental decoder holds back a character cut between two pieces: for "é" in UTF-8, a
    // piece ending in C3 yields nothing for it, and the next one starting with A9 yields the
    // letter. The last call flushes, turning an unfinished character into the replacement mark.
    // Texts yielded may therefore be empty.
    s.add("_reply_texts", s.function_of("_reply_texts", "_reply_texts",
                                        "async def _reply_texts(response, call):\n"
                                        "    import codecs, contextlib\n"
                                        "    text = codecs.getincrementaldecoder(response.encoding or 'utf-8')(errors='replace')\n"
                                        "    async with contextlib.aclosing(_decoded_pieces(response, call, _STREAM_STEP)) as pieces:\n"
                                        "        async for piece in pieces:\n"
                                        "            yield text.decode(piece)\n"
                                        "    yield text.decode(b'', True)\n"));
    // wait_for cancels the awaitable when the time is up, so the clean-up in the coroutines above
    // still runs. _reply_timeout always raises, so neither time-out branch returns a value.
    // httpx's time-outs are not asyncio's and need the second handler; other errors go on
    // unchanged.
    s.add("_within", s.function_of("_within", "_within",
                                   "async def _within(timeout_sec, awaitable, call):\n"
                                   "    import asyncio\n"
                                   "    try:\n"
                                   "        return await asyncio.wait_for(awaitable, timeout_sec)\n"
                                   "    except asyncio.TimeoutError:\n"
                                   "        _reply_timeout(call, timeout_sec)\n"
                                   "    except Exception as error:\n"
                                   "        import httpx\n"
                                   "        if isinstance(error, httpx.TimeoutException):\n"
                                   "            _reply_timeout(call, timeout_sec, error)\n"
                                   "        raise\n"));
}

}  // namespace kvr
