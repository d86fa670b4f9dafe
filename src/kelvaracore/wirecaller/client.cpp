// WebSocketClient: the blocking websocket connection to one numbered process
// of a worker. It opens the connection (websocket-client does the
// handshake, TLS and proxy), writes and reads messages through the native
// codec (codec.cpp), and turns replies into typed records, results, text and
// dataframes.
//
// The bearer token of a Kubernetes worker goes into the handshake only and
// is never logged. The connection is opened by kvr::open_websocket: the
// whole handshake within the client's time-out, redirects only within the
// worker's origin. Every send and receive is bounded by the client's
// time-out, and no message or decompressed body may exceed
// `_MAX_MESSAGE_BYTES`. The pause between connection attempts and the time
// of the last request go through the module's `_sleep` and `_now`.
#include "codec.hpp"
#include "common.hpp"
#include "files.hpp"

#include <kvr/local_files.hpp>
#include <kvr/websocket.hpp>

#include <string>
#include <vector>

namespace wirecaller {

namespace {

// Raised by _api_primitive when a stream chunk arrives and no receive handler has been set.
constexpr const char *NO_HANDLER = "Started multi_part_receive but not provided handler in init()";
// The value of Python's logging.DEBUG, passed to isEnabledFor.
constexpr long DEBUG = 10;

bool debug_enabled(nb::handle self) {
    return truthy(logger_of(self).attr(KVR_S("isEnabledFor"))(DEBUG));
}

nb::object consts() { return kvr::g("Baseglyphs"); }

// Requests named in this list leave out most of the debug lines of an exchange; the exchange
// itself runs the same way.
bool skip_logging(nb::handle name) { return contains(consts().attr(KVR_S("REQUESTS_TO_SKIP_LOGGING")), name); }

// The time-out of the open connection (set from `client_timeout_sec` when it
// was opened); a connection without one gets the default, never none.
double io_timeout(nb::handle webs) {
    nb::object t = webs.attr("gettimeout")();
    // Zero is falsy just as none is, so a socket time-out of 0 also becomes the default.
    if (!truthy(t)) return nb::cast<double>(consts().attr(KVR_S("API_DEFAULT_TIMEOUT_SEC")));
    return nb::cast<double>(t);
}

// Read through self on each use, so a value set on an instance or a subclass takes the place of
// the class default.
Py_ssize_t max_message_bytes(nb::handle self) {
    return nb::cast<Py_ssize_t>(self.attr(KVR_S("_MAX_MESSAGE_BYTES")));
}

// footer[key] when the footer holds the key, else none.
nb::object footer_get(nb::handle footer, nb::handle key) {
    if (!contains(footer, key)) return nb::none();
    return kvr::own(footer[key]);
}

// Number of characters of UTF-8 text.
Py_ssize_t utf8_chars(nb::handle payload) {
    const unsigned char *p = (const unsigned char *)PyBytes_AS_STRING(payload.ptr());
    Py_ssize_t n = PyBytes_GET_SIZE(payload.ptr()), chars = 0;
    // Bytes of the form 10xxxxxx continue a character and are not counted. For "é", stored as C3
    // A9, C3 & C0 is C0 and counts, A9 & C0 is 80 and does not, which gives 1.
    for (Py_ssize_t i = 0; i < n; ++i) chars += (p[i] & 0xC0) != 0x80;
    return chars;
}

// ---------------------------------------------------------------------------
// Connection

void init(nb::handle self, nb::handle node, nb::handle process_id, nb::handle client_timeout_sec,
          nb::handle os_pid) {
    // Sets up the fields only and opens no connection: webs stays none until the first
    // _api_primitive or an explicit connect. The last call creates the stream fields, which
    // _api_primitive reads on each reply.
    self.attr(KVR_S("uuid")) = to_str(kvr::g("uuid").attr("uuid4")());
    self.attr(KVR_S("node")) = node;
    self.attr(KVR_S("ping_last_result_sec")) = nb::float_(-1.0);
    self.attr(KVR_S("basetuning")) = kvr::g("basetuning_glbl");
    // A lock held by another thread at the moment of a fork would stay locked in the child, where
    // that thread does not exist.
    self.attr(KVR_S("refresh_system_stat_lock")) = kvr::reset_after_fork(kvr::g("threading").attr("Lock")());
    self.attr(KVR_S("_certificates_location")) = kvr::g("basescene_glbl").attr("certificates_location");
    // None and 0 both give process 0, so the later port sum and the "w0/" path part have a number
    // to work with.
    self.attr(KVR_S("process_id")) = truthy(process_id) ? nb::borrow(process_id) : nb::object(nb::int_(0));
    self.attr(KVR_S("os_pid")) = os_pid;
    self.attr(KVR_S("client_timeout_sec")) = client_timeout_sec;
    self.attr(KVR_S("last_request_time")) = kvr::now_hook();
    self.attr(KVR_S("webs")) = nb::none();
    self.attr(KVR_S("reset_multi_part_state"))();
}

// Puts the client back to "no stream". It runs at construction, when a reply carries the stop
// mark, and when _api_primitive abandons a stream. _node_to_app_end is left alone on purpose of
// order: it is written after the reset and read once the exchange is over.
void reset_multi_part_state(nb::handle self) {
    self.attr(KVR_S("multi_part_app_to_node")) = false;
    self.attr(KVR_S("multi_part_node_to_app")) = false;
    self.attr(KVR_S("multi_part_node_to_app_receive_handler")) = nb::none();
    self.attr(KVR_S("_local_dir_to_download_files")) = nb::none();
    self.attr(KVR_S("_node_path_to_cut_for_download")) = nb::none();
}

// Replaces any connection the client has. The scheme and port come from the node's port, the path
// from its kind and the process number, and the proxy from the settings; kvr::open_websocket then
// does the handshake.
void connect(nb::handle self) {
    nb::object old = self.attr(KVR_S("webs"));
    if (!old.is_none()) {
        // Cleared before the steps that can fail. If opening the new connection raises, webs is
        // still none, and the next _api_primitive connects again instead of using a closed socket.
        self.attr(KVR_S("webs")) = nb::none();
        // The dropped connection is closed at once rather than left to the
        // collector: its socket would otherwise stay open on both ends.
        kvr::call_quietly(old, "shutdown");
    }
    nb::object node = self.attr(KVR_S("node"));
    kvr::check(!node.is_none());

    nb::object port = node.attr(KVR_S("port"));
    nb::object range_begin = kvr::g("SysCmd").attr(KVR_S("INTERNAL_PORT_RANGE_BEGIN"));
    nb::object process_id = self.attr(KVR_S("process_id"));
    const char *scheme = "wss";
    // Three cases. Port 80 uses ws unchanged. The first internal port uses ws with the process
    // number added, so 9000 as range begin and process 2 would give 9002. Other ports use wss
    // unchanged, and the process is then told apart by the path alone.
    if (eq(port, nb::int_(80))) {
        scheme = "ws";
    } else if (eq(port, range_begin)) {
        scheme = "ws";
        port = add(port, process_id);
    }

    nb::object timeout = self.attr(KVR_S("client_timeout_sec"));
    if (!truthy(timeout)) timeout = consts().attr(KVR_S("API_DEFAULT_TIMEOUT_SEC"));

    nb::object conf = self.attr(KVR_S("basetuning"));
    nb::dict sslopt;
    // Plain ws has no TLS step, so the certificate file is given for wss only.
    if (std::string(scheme) == "wss") sslopt["ca_certs"] = self.attr(KVR_S("_certificates_location"));
    if (truthy(conf.attr(KVR_S("network__bypass_ssl_verification")))) {
        sslopt["cert_reqs"] = kvr::import_attr("ssl", "CERT_NONE");
        sslopt["check_hostname"] = false;
    }

    nb::object proxy_host = nb::none(), proxy_port = nb::none(), proxy_auth = nb::none();
    // A node with local DNS is reached directly even when a proxy is enabled. The three proxy
    // values then stay none, and credentials are added only when a proxy user is set.
    if (!truthy(node.attr(KVR_S("has_local_dns"))()) && truthy(conf.attr(KVR_S("proxy_enabled")))) {
        proxy_host = conf.attr(KVR_S("network__proxy_host"));
        proxy_port = conf.attr(KVR_S("network__proxy_port"));
        nb::object user = conf.attr(KVR_S("network__proxy_user"));
        if (truthy(user)) proxy_auth = nb::make_tuple(user, conf.attr(KVR_S("network__proxy_pwd")));
    }

    nb::object url = fcat({nb::str(scheme), nb::str("://"), to_str(node.attr(KVR_S("dns_address"))), nb::str(":"),
                           to_str(port), nb::str("/")});
    nb::list header;
    // A Kubernetes worker gets its instance id in the path, ahead of the process part: instance i7
    // and process 2 give "/wn/i7/w2/", where another worker gets "/w2/". With no token the header
    // list stays empty.
    if (truthy(node.attr(KVR_S("is_k8s")))) {
        url = fcat({url, nb::str("wn/"), to_str(node.attr(KVR_S("instance_id"))), nb::str("/")});
        nb::object token = node.attr(KVR_S("get_jwt_access_token"))();
        if (!token.is_none()) {
            header = nb::list();
            header.append(fcat({nb::str("Authorization: Bearer "), to_str(token)}));
        }
    }
    // The path uses the process number itself, also when the port above was already raised by it.
    url = fcat({url, nb::str("w"), to_str(process_id), nb::str("/")});

    nb::dict options;
    options["timeout"] = timeout;
    options["sslopt"] = sslopt;
    options["http_proxy_host"] = proxy_host;
    options["http_proxy_port"] = proxy_port;
    options["http_proxy_auth"] = proxy_auth;
    options["proxy_type"] = "http";
    options["header"] = header;
    // Assigned only when the handshake has succeeded, so webs never holds a half-opened
    // connection.
    self.attr(KVR_S("webs")) = kvr::open_websocket(kvr::g("websocket"), url, options, "worker");
}

// Leaves the closed object in webs. _api_primitive therefore tests its connected attribute as well
// as none before it reuses a connection.
void disconnect(nb::handle self) {
    nb::object webs = self.attr(KVR_S("webs"));
    if (!webs.is_none()) webs.attr("close")();
}

// connect() with the retries of a worker that is not reachable yet.
void connect_with_retry(nb::handle self, nb::handle name, bool skip, bool retry) {
    nb::object ws = kvr::g("websocket");
    // Only these errors are retried: a refused or closed connection, a bad handshake status and a
    // proxy error. Another error, such as an unknown host, ends the loop at once.
    nb::object retried = nb::make_tuple(nb::handle(PyExc_ConnectionRefusedError),
                                        ws.attr("WebSocketConnectionClosedException"),
                                        ws.attr("WebSocketBadStatusException"), ws.attr("WebSocketProxyException"));
    long retry_count = 0;
    for (;;) {
        // The handler's return value becomes the result of try_except: false goes round the loop
        // again, and a throw leaves it.
        bool connected = kvr::try_except(
            retried,
            [&]() {
                // Called through the attribute, so an overriding connect in a subclass is the one
                // retried.
                self.attr(KVR_S("connect"))();
                return true;
            },
            [&](nb::python_error &e) {
                nb::object limit = consts().attr(KVR_S("RETRY_AFTER_CONNECTION_REFUSED"));
                // The limit counts retries, not attempts. With a limit of 3, failures at counts 0,
                // 1 and 2 each sleep and try again, and the fourth failure, at count 3, is raised:
                // four attempts and three pauses.
                if (retry && truthy(kvr::take(PyObject_RichCompare(nb::int_(retry_count).ptr(), limit.ptr(), Py_LT)))) {
                    kvr::sleep_hook(nb::cast<double>(consts().attr(KVR_S("RETRY_SEC_AFTER_CONNECTION_REFUSED"))));
                    ++retry_count;
                    return false;
                }
                if (!skip) kvr::log(logger_of(self), "debug", "Connection error details:", true);
                throw e;
            });
        if (connected) return;
    }
    (void)name;
}

// ---------------------------------------------------------------------------
// Message exchange

void send_message(nb::handle self, nb::handle message, nb::handle footer_dict, nb::handle compress) {
    // Sends body and footer as one message. A body and footer are encoded first and written after,
    // so only a failed write costs the connection. The socket is kept in a local, so the same one
    // is written to and shut down.
    nb::object webs = self.attr(KVR_S("webs"));
    kvr::check(!webs.is_none());
    // A non-empty dictionary is borrowed, not copied: the compression keys set below are written
    // into the caller's object. None and an empty one are replaced by a new dictionary.
    nb::object footer = truthy(footer_dict) ? nb::borrow(footer_dict) : nb::object(nb::dict());
    bool do_compress;
    if (compress.is_none()) {
        nb::object limit = consts().attr(KVR_S("API_AUTO_COMPRESS_SIZE"));
        // The comparison is strict. With a limit of 1000, a length of 1000 goes out as it is and
        // 1001 is compressed. The length is in characters for text and in bytes for bytes.
        do_compress = truthy(kvr::take(PyObject_RichCompare(nb::int_(length(message)).ptr(), limit.ptr(), Py_GT)));
    } else {
        do_compress = truthy(compress);
    }
    if (do_compress) {
        // Compression turns text into bytes, so the footer records that the body was text.
        // receive_reply relies on the same key to turn a decompressed reply back into text.
        if (PyUnicode_Check(message.ptr())) footer[kvr::footer_key("IS_STR_BEFORE_COMPRESSION")] = true;
        footer[kvr::footer_key("COMPRESSION")] = "lz4";
    }
    nb::object footer_text;
    // With no footer entries footer_text stays a null object, and encode_message gets the body
    // alone. The footer must be complete by now, since the compression keys are part of it.
    if (truthy(footer)) footer_text = kvr::g("APIFooter").attr("generate")(footer);
    nb::object node = self.attr(KVR_S("node"));
    // Renews the worker token ahead of need; frames carry no headers, so
    // nothing of it is sent here.
    if (truthy(node.attr(KVR_S("is_k8s")))) node.attr(KVR_S("get_jwt_access_token"))();
    // Encoding is outside the try block: if it fails, nothing has been written and the connection
    // can still be used.
    OutFrame frame = encode_message(message, do_compress, footer_text);
    try {
        send_frame(webs, frame, io_timeout(webs));
    } catch (...) {
        kvr::call_quietly(webs, "shutdown");  // a frame sent in part: the stream is out of step
        throw;
    }
    // Reached only after the whole frame was sent; a failed send leaves the earlier time in place.
    self.attr(KVR_S("last_request_time")) = kvr::now_hook();
}

// One received reply: body, footer (none without one) and the reply's OPResult (none without one).
struct Reply {
    nb::object body, footer, op_result;
};

Reply receive_reply(nb::handle self, nb::handle name, bool skip, nb::object &custom) {
    nb::object webs = self.attr(KVR_S("webs"));
    kvr::check(!webs.is_none());
    InMessage m;
    try {
        m = read_message(webs, io_timeout(webs), max_message_bytes(self));
    } catch (...) {
        // A message read in part (a time-out, a dropped or refused frame)
        // leaves the stream out of step: its late rest would be read as the
        // reply to the next request. The connection is closed instead.
        kvr::call_quietly(webs, "shutdown");
        throw;
    }
    if (!skip && debug_enabled(self)) {
        Py_ssize_t n = m.text ? utf8_chars(m.payload) : PyBytes_GET_SIZE(m.payload.ptr());
        debug(self, fcat({nb::str("Received for "), name, nb::str(", message of "), nb::int_(n), nb::str(" bytes.")}));
    }
    nb::object located = kvr::g("APIFooter").attr("locate")(m.payload);
    Reply r;
    r.footer = kvr::own(located[0]);
    r.op_result = nb::none();
    if (!r.footer.is_none() && truthy(r.footer)) {
        Py_ssize_t loc = nb::cast<Py_ssize_t>(located[1]);
        located = nb::object();
        nb::object compression = kvr::footer_key("COMPRESSION");
        if (contains(r.footer, compression)) {
            kvr::check(eq(r.footer[compression], nb::str("lz4")));
            nb::object raw = lz4_decompress(PyBytes_AS_STRING(m.payload.ptr()), (size_t)loc, max_message_bytes(self));
            m.payload = nb::object();
            nb::object is_str = footer_get(r.footer, kvr::footer_key("IS_STR_BEFORE_COMPRESSION"));
            // the size read before the payload is handed on: the order in which
            // a call's arguments are evaluated is the compiler's choice
            Py_ssize_t size = PyBytes_GET_SIZE(raw.ptr());
            r.body = truthy(is_str) ? cut_body(std::move(raw), size, true) : raw;
            if (!skip) debug(self, fcat({nb::str("Decompressed to "), nb::int_(length(r.body)), nb::str(" bytes.")}));
        } else {
            r.body = cut_body(std::move(m.payload), loc, m.text);
        }
        nb::object status_key = kvr::footer_key("OP_RESULT");
        if (contains(r.footer, status_key)) {
            r.op_result = kvr::g("OPResult")(nb::arg("status") = r.footer[status_key],
                                        nb::arg("msg") = footer_get(r.footer, kvr::footer_key("OP_RESULT_MSG")),
                                        nb::arg("details") = footer_get(r.footer, kvr::footer_key("OP_RESULT_DETAILS")));
        }
        nb::object stop = footer_get(r.footer, kvr::footer_key("STOP_MULTI_PART_NODE_TO_APP"));
        if (truthy(stop)) self.attr(KVR_S("reset_multi_part_state"))();
        nb::object custom_key = kvr::footer_key("CUSTOM_RESPONSE_DICT");
        if (contains(r.footer, custom_key)) {
            custom = kvr::own(r.footer[custom_key]);
            if (!skip)
                debug(self, fcat({nb::str("Received for "), name, nb::str(", message: \n"), to_str(custom)}));
        }
    } else {
        located = nb::object();
        Py_ssize_t size = PyBytes_GET_SIZE(m.payload.ptr());  // before the payload is handed on
        r.body = cut_body(std::move(m.payload), size, m.text);
    }
    if (PyUnicode_Check(r.body.ptr()) && eq(r.body, kvr::footer_key("NO_BODY"))) r.body = nb::str("");
    return r;
}

// Whether a worker-to-app stream is open (its stop reply not yet read);
// read while an error is in flight, which stays as it is. A flag that
// cannot be read is no stream.
bool stream_running(nb::handle self) {
    // Sets the pending Python error aside while attributes are read and puts it back on return.
    nb::error_scope in_flight;
    try {
        return truthy(self.attr(KVR_S("multi_part_node_to_app")));
    } catch (nb::python_error &) {
        return false;
    }
}

// Closes the client's connection at once (no closing handshake to wait for);
// an error in flight stays as it is.
void drop_connection(nb::handle self) {
    nb::error_scope in_flight;
    try {
        nb::object webs = self.attr(KVR_S("webs"));
        if (!webs.is_none()) kvr::call_quietly(webs, "shutdown");
    } catch (nb::python_error &) {
    }
}

// One exchange: connect if needed, mark the stream in the footer, send the request, then read
// replies until one is not a stream chunk. Replies carry no request id here, so they are matched
// by order alone; that is why each path that may leave unread replies behind closes the
// connection.
nb::object api_primitive(nb::handle self, nb::handle request, nb::handle reconnect, nb::handle compress,
                         nb::handle app_to_node, nb::handle node_to_app, nb::handle retry_connecting) {
    bool start_app_to_node = truthy(app_to_node), start_node_to_app = truthy(node_to_app);
    // Checked before connecting, so a wrong call has no effect on the connection or the stream
    // flags.
    kvr::check(!(start_app_to_node && start_node_to_app),
               "Cannot start a multi-part send and receive in the same communication");
    kvr::check(eq(self.attr(KVR_S("node")).attr(KVR_S("service_type")), nb::str("cloud_worker")),
               "Websocket call can only be made to Kelvara AI Worker");
    nb::object custom = nb::none();
    nb::object name = request.attr(KVR_S("name"));
    bool skip = skip_logging(name);

    nb::object webs = self.attr(KVR_S("webs"));
    // An open connection is reused only when reconnect is false. During a multi-part send the
    // later calls need this, since connect drops the old connection.
    if (truthy(reconnect) || webs.is_none() || !truthy(webs.attr(KVR_S("connected"))))
        connect_with_retry(self, name, skip, truthy(retry_connecting));

    nb::dict req_footer;
    if (start_app_to_node) {
        // This function does not clear the flag when it returns: the send goes on over later
        // exchanges, until reset_multi_part_state runs.
        self.attr(KVR_S("multi_part_app_to_node")) = true;
        req_footer[kvr::footer_key("START_MULTI_PART_APP_TO_NODE")] = true;
        debug(self, nb::str("Starting multi-part app to node"));
    }
    if (start_node_to_app) {
        // Set before the request goes out, so the first reply is already taken as a chunk. The
        // caller must have set the receive handler by then.
        self.attr(KVR_S("multi_part_node_to_app")) = true;
        // Cleared so that a download cannot mistake the end footer of an earlier stream for its
        // own.
        self.attr(KVR_S("_node_to_app_end")) = nb::none();
        req_footer[kvr::footer_key("START_MULTI_PART_NODE_TO_APP")] = true;
        debug(self, nb::str("Starting multi-part Worker to app"));
    }
    // A worker-to-app stream that this exchange opened and that does not end
    // with the worker's stop reply (an empty reply, or an error on the way)
    // is abandoned here, so later replies never reach its stale handler.
    auto abandon_stream = [&]() {
        if (start_node_to_app) kvr::call_quietly(self, "reset_multi_part_state");
    };
    // Downloaded files of the stream are put in place when it ends well.
    auto settle = [&](bool complete) {
        if (start_node_to_app) settle_download(self, complete);
    };
    try {
        // Fields that are none are left out of the request text.
        nb::object body = request.attr(KVR_S("model_dump_json"))(nb::arg("exclude_none") = true);
        nb::object do_compress = nb::borrow(compress);
        // The same size rule as in _send_message, worked out here so the log line can tell the
        // outcome. The decided value is passed on, so _send_message does not decide again.
        if (do_compress.is_none()) {
            nb::object limit = consts().attr(KVR_S("API_AUTO_COMPRESS_SIZE"));
            do_compress = kvr::take(PyObject_RichCompare(nb::int_(length(body)).ptr(), limit.ptr(), Py_GT));
        }
        if (!skip)
            debug(self, fcat({nb::str("Sending request: "), name,
                              nb::str(truthy(do_compress) ? " (will compress)." : ".")}));
        self.attr(KVR_S("_send_message"))(body, req_footer, do_compress);

        // An ordinary exchange goes round once. For a stream with chunks A and B and then a stop
        // reply, A and B go to the handler, the stop reply clears the flag inside receive_reply,
        // and the third pass returns it.
        for (;;) {
            Reply r = receive_reply(self, name, skip, custom);
            if (truthy(self.attr(KVR_S("multi_part_node_to_app")))) {
                // An empty body with the flag still set ends the stream as well, although no stop
                // mark came. The flag is then cleared by abandon_stream.
                if (truthy(r.body)) {
                    nb::object handler = self.attr(KVR_S("multi_part_node_to_app_receive_handler"));
                    kvr::check(!handler.is_none(), NO_HANDLER);
                    handler(r.body, r.op_result, r.footer);
                    continue;
                }
                abandon_stream();
            }
            // A reply without a status in its footer counts as a success.
            nb::object op = r.op_result.is_none() ? kvr::op_success() : r.op_result;
            if (start_node_to_app) {
                // The footer of the reply that ended the stream this exchange
                // ran: read by the downloads (the client's own and the
                // handlers that keep their own files) to tell the worker's
                // end from a stream cut at an empty file chunk.
                self.attr(KVR_S("_node_to_app_end")) = r.footer;
                kvr::StreamEnd end = kvr::read_stream_end(r.footer, truthy(op.attr(KVR_S("success"))),
                                                          kvr::g("APIFooter"));
                // Cut at an empty chunk, the rest of the stream would answer
                // the next exchange on this connection: it is closed.
                if (!end.cut_at.is_none()) drop_connection(self);
                // Runs after the end footer is stored and read, because only then is it known
                // whether the last file arrived whole.
                settle(end.last_complete);
            }
            return nb::make_tuple(r.body, custom, op);
        }
    } catch (...) {
        // An error while a worker-to-app stream is still coming (a chunk
        // refused or not writable, a reply that cannot be read) leaves the
        // rest of the stream unread on the connection, where the next
        // exchange would take it for its own reply: the connection is closed.
        if (stream_running(self)) drop_connection(self);
        abandon_stream();
        // False here means that the stream did not end well. The original error is then raised
        // again, and the typed calls turn it into an OPResult.
        settle(false);
        throw;
    }
}

// ---------------------------------------------------------------------------
// Typed calls

struct Triple {
    nb::object body, custom, op_result;
};

// body, custom, op_result = result
Triple unpack_exchange(nb::handle result) {
    // The order is that of the tuple _api_primitive returns; a change there must be made here too.
    std::vector<nb::object> v = kvr::unpack(result, 3);
    return {v[0], v[1], v[2]};
}

// For a request named Ping and the text " API to get str. Error: ", this gives "Could not run Ping
// API to get str. Error: " followed by the error's own text.
nb::object could_not(nb::handle name, const char *what, nb::python_error &e) {
    return fcat({nb::str("Could not run "), to_str(name), nb::str(what), to_str(e.value())});
}

// Shared last step of the typed calls. By then try_except has turned a failure into a result, so
// the connection is closed and the outcome logged for success and failure alike.
void finish(nb::handle self, nb::handle auto_shutdown, nb::handle op_result, bool log) {
    if (truthy(auto_shutdown)) self.attr(KVR_S("disconnect"))();
    if (log) self.attr(KVR_S("_verbose_log_op_result"))(op_result);
}

nb::object empty_response(nb::handle op_result) {
    return kvr::import_attr("kelvaracore.api_base", "EmptyResponse")(nb::arg("op_result") = op_result);
}

// Parses the reply as JSON and picks the record class from its meta block. Python errors on the
// way, from connecting to validation, come back as an EmptyResponse with an error OPResult, so
// callers test op_result instead of catching.
nb::object api_get_response(nb::handle self, nb::handle request, nb::handle reconnect, nb::handle auto_shutdown,
                            nb::handle compress) {
    nb::object name = request.attr(KVR_S("name"));
    bool skip = skip_logging(name);
    nb::object response = kvr::try_except(
        [&]() -> nb::object {
            Triple t = unpack_exchange(self.attr(KVR_S("_api_primitive"))(
                request, nb::arg("reconnect") = reconnect, nb::arg("compress") = compress));
            // No body is not an error in itself: the worker's own OPResult is kept, which may be a
            // success.
            if (!truthy(t.body)) return empty_response(t.op_result);
            kvr::check(PyUnicode_Check(t.body.ptr()), "Expecting none or a string response object");
            nb::object d = kvr::json_loads(t.body);
            nb::object meta = kvr::own(d["meta"]);
            // The meta type is checked before the name is used, so JSON of another kind is refused
            // before a class is looked up.
            kvr::check(eq(meta["meta_type"], nb::str("Response")), "Did not receive an KVR response json");
            nb::object response_name = to_str(meta["meta_name"]);
            kvr::check(length(response_name) > 0, "Could not locate Response name");
            nb::object obj = self.attr(KVR_S("_create_response_obj"))(response_name, d);
            if (!skip)
                debug(self, fcat({nb::str("Returning "), obj.type().attr("__name__")}));
            // The status comes from the message footer, not from the JSON body, so it is put on
            // the record after validation and replaces what the body held.
            obj.attr(KVR_S("op_result")) = t.op_result;
            return obj;
        },
        [&](nb::python_error &e) -> nb::object {
            return empty_response(kvr::op_error_from(could_not(name, " API to get response. Error: ", e), e));
        });
    finish(self, auto_shutdown, response.attr(KVR_S("op_result")), !skip);
    return response;
}

// For requests where only the outcome matters: body and custom response are dropped.
// retry_connecting set to false makes an unreachable worker fail at the first attempt, without the
// pauses of connect_with_retry.
nb::object api_get_op_result(nb::handle self, nb::handle request, nb::handle reconnect, nb::handle auto_shutdown,
                             nb::handle compress, nb::handle retry_connecting) {
    nb::object name = request.attr(KVR_S("name"));
    bool skip = skip_logging(name);
    nb::object op = kvr::try_except(
        [&]() -> nb::object {
            return unpack_exchange(self.attr(KVR_S("_api_primitive"))(
                                       request, nb::arg("reconnect") = reconnect, nb::arg("compress") = compress,
                                       nb::arg("retry_connecting") = retry_connecting))
                .op_result;
        },
        [&](nb::python_error &e) -> nb::object {
            // The message itself names only the error's type; the error object is handed over next
            // to it.
            nb::object msg = fcat({nb::str("Could not run "), to_str(name), nb::str(" API ("),
                                   e.type().attr("__name__"), nb::str(")")});
            return kvr::op_error_from(msg, e);
        });
    finish(self, auto_shutdown, op, !skip);
    return op;
}

// The body is not parsed. A reply marked as having no body gives empty text, while a failed
// exchange gives none.
nb::object api_get_str(nb::handle self, nb::handle request, nb::handle reconnect, nb::handle auto_shutdown,
                       nb::handle compress) {
    nb::object name = request.attr(KVR_S("name"));
    nb::object result = kvr::try_except(
        [&]() -> nb::object {
            Triple t = unpack_exchange(self.attr(KVR_S("_api_primitive"))(
                request, nb::arg("reconnect") = reconnect, nb::arg("compress") = compress));
            return nb::make_tuple(t.body, t.op_result);
        },
        [&](nb::python_error &e) -> nb::object {
            return nb::make_tuple(nb::none(), kvr::op_error_from(could_not(name, " API to receive string. Error: ", e), e));
        });
    // Logs the result for each request name; the skip list is not consulted here or in api_get_df.
    finish(self, auto_shutdown, kvr::own(result[1]), true);
    return result;
}

nb::object api_get_df(nb::handle self, nb::handle request, nb::handle reconnect, nb::handle auto_shutdown,
                      nb::handle compress) {
    nb::object name = request.attr(KVR_S("name"));
    // Kept outside the guarded part, so when reading the CSV fails, the metadata already received
    // is still returned beside the error.
    nb::object meta = nb::none();
    nb::object result = kvr::try_except(
        [&]() -> nb::object {
            Triple t = unpack_exchange(self.attr(KVR_S("_api_primitive"))(
                request, nb::arg("reconnect") = reconnect, nb::arg("compress") = compress));
            nb::object df = nb::none(), dtype = nb::none(), dates = nb::none();
            nb::object df_meta_key = kvr::footer_key("DF_META");
            if (!t.custom.is_none() && contains(t.custom, df_meta_key)) {
                meta = kvr::own(t.custom[df_meta_key]);
                kvr::check(!meta.is_none());
                nb::object dtype_key = kvr::footer_key("DF_DTYPE");
                if (contains(meta, dtype_key)) dtype = kvr::own(meta[dtype_key]);
                if (!dtype.is_none()) {
                    // CSV has no date type, so the date columns are split off: the first part is
                    // the dtype map for the other columns, the second the columns read_csv is to
                    // parse as dates.
                    nb::object split = kvr::g("DataFrameUtil").attr("split_dates")(dtype);
                    dtype = kvr::own(split[0]);
                    dates = kvr::own(split[1]);
                }
            }
            if (truthy(t.body)) {
                kvr::check(PyUnicode_Check(t.body.ptr()), "Expecting none, or a csv string response object");
                // Without a list of date columns, read_csv is told False, so it parses no dates.
                nb::object parse_dates = dates.is_none() ? nb::object(nb::bool_(false)) : dates;
                df = kvr::g("pd").attr("read_csv")(kvr::g("io").attr("StringIO")(t.body), nb::arg("dtype") = dtype,
                                              nb::arg("parse_dates") = parse_dates);
            }
            return nb::make_tuple(df, meta, t.op_result);
        },
        [&](nb::python_error &e) -> nb::object {
            return nb::make_tuple(nb::none(), meta,
                                  kvr::op_error_from(could_not(name, " API to receive df. Error: ", e), e));
        });
    finish(self, auto_shutdown, kvr::own(result[2]), true);
    return result;
}

// Adds "Response" to the name and looks the class up in kelvaracore.api_def: "GetSystemStat" gives
// GetSystemStatResponse. An unknown name raises, which api_get_response turns into an error
// result.
nb::object create_response_obj(nb::handle response_name, nb::handle response_dict) {
    nb::object api_def = kvr::import("kelvaracore.api_def");
    nb::object cls_name = fcat({to_str(response_name), nb::str("Response")});
    nb::object cls = api_def.attr(cls_name);
    // Whatever name the worker sends, only a reply record can come of it.
    nb::object base = kvr::import_attr("kelvaracore.api_base", "KVRResponse");
    // The name may lead to something that is not a class, so the type test must come first:
    // PyType_IsSubtype needs a real type object.
    if (!PyType_Check(cls.ptr()) || !PyType_IsSubtype((PyTypeObject *)cls.ptr(), (PyTypeObject *)base.ptr()))
        kvr::raise_obj(PyExc_TypeError, fcat({cls_name, nb::str(" is not a worker reply record")}));
    return cls.attr("model_validate")(response_dict);
}

// A plain success logs nothing. The warning is tested first, so a result with both marks is logged
// once, as a warning.
void verbose_log_op_result(nb::handle self, nb::handle op_result) {
    if (truthy(op_result.attr(KVR_S("warning"))))
        debug(self, fcat({nb::str("Connection warning: "), to_str(op_result.attr(KVR_S("msgs")))}));
    else if (truthy(op_result.attr(KVR_S("error"))))
        debug(self, fcat({nb::str("Connection error: "), to_str(op_result.attr(KVR_S("msgs")))}));
}

// Fetches the statistics and stores them on the node shared with its other users. A failed call
// clears system_stat but leaves the last known version; a success without the expected record
// changes neither.
nb::object refresh_system_stat(nb::handle self) {
    nb::object api_def = kvr::import("kelvaracore.api_def");
    nb::object request_cls = api_def.attr("GetSystemStatRequest");
    nb::object response_cls = api_def.attr("GetSystemStatResponse");
    // Uses the defaults, so this opens a new connection and closes it afterwards.
    nb::object response = self.attr(KVR_S("api_get_response"))(request_cls());
    nb::object op = response.attr(KVR_S("op_result"));
    kvr::check(!op.is_none());
    nb::object node = self.attr(KVR_S("node"));
    if (!truthy(op.attr(KVR_S("success")))) {
        node.attr(KVR_S("system_stat")) = nb::none();
        return op;
    }
    // A successful reply without a body comes back as an EmptyResponse, which has no statistics to
    // store.
    if (!is_instance(response, response_cls)) return op;
    nb::object stat;
    {
        nb::object lock = self.attr(KVR_S("refresh_system_stat_lock"));
        // Held only while the two values are stored, so that others taking this lock see
        // statistics and version from the same reply. The network call is already over and the
        // logging comes after.
        kvr::TimedLock guard(lock);
        stat = response.attr(KVR_S("system_stat"));
        node.attr(KVR_S("system_stat")) = stat;
        node.attr(KVR_S("version")) = response.attr(KVR_S("node_version"));
    }
    debug(self, fcat({nb::str("Refreshed Worker system stat. Worker : "), to_str(node.attr(KVR_S("name"))),
                      nb::str(" system_stat : "), to_str(stat)}));
    return op;
}

}  // namespace

// Builds the Python class. The functions above call one another through these registered names, so
// a rename here must be matched in each KVR_S lookup, and a subclass can override a single step.
void add_client(kvr::Module &m) {
    kvr::ClassBuilder c(m, "WebSocketClient");
    c.doc("The blocking websocket connection to one numbered process of a worker.");
    c.attr("logger", kvr::g("get_logger")(kvr::g("Log").attr("WEB_SOCKET")));
    // Largest message, and largest decompressed body, accepted from a worker.
    c.attr("_MAX_MESSAGE_BYTES", nb::int_(2LL * 1024 * 1024 * 1024));
    c.def("__init__",
          "(self, node: 'Skyberth', process_id: 'int | None' = None, client_timeout_sec: 'int | None' = None, "
          "os_pid: int = -1)",
          init);
    c.def("reset_multi_part_state", "(self) -> None", reset_multi_part_state,
          "Clear the multipart stream state: both stream flags, the receive handler and the download fields.");
    c.def("connect", "(self) -> None", connect, "Open a new connection to the worker process.");
    c.def("disconnect", "(self) -> None", disconnect, "Close the connection, if there is one.");
    c.def("_send_message", "(self, message: 'str | bytes', footer_dict: 'dict | None' = None, "
                           "compress: 'bool | None' = None) -> None",
          send_message, "Send one message: the body, compressed when asked or large, and its footer.");
    c.def("_api_primitive",
          "(self, request: 'KVRRequest', reconnect: bool = True, compress: 'bool | None' = None, "
          "start_multi_part_app_to_node: bool = False, start_multi_part_node_to_app: bool = False, "
          "retry_connecting: bool = True) -> tuple",
          api_primitive, "Send a request and receive its reply: (body, custom response dict, OPResult).");
    c.def("api_get_response",
          "(self, request: 'KVRRequest', reconnect: bool = True, auto_shutdown: bool = True, "
          "compress: 'bool | None' = None) -> 'KVRResponse'",
          api_get_response, "The worker's reply record, its op_result set; an EmptyResponse on failure.");
    c.def("api_get_op_result",
          "(self, request: 'KVRRequest', reconnect: bool = True, auto_shutdown: bool = True, "
          "compress: 'bool | None' = None, retry_connecting: bool = True) -> 'OPResult'",
          api_get_op_result, "The OPResult of the worker's reply.");
    c.def("api_get_str",
          "(self, request: 'KVRRequest', reconnect: bool = True, auto_shutdown: bool = True, "
          "compress: 'bool | None' = None) -> 'tuple[str | None, OPResult]'",
          api_get_str, "The reply text and the OPResult.");
    c.def("api_get_df",
          "(self, request: 'KVRRequest', reconnect: bool = True, auto_shutdown: bool = True, "
          "compress: 'bool | None' = None) -> 'tuple[pd.DataFrame | None, dict | None, OPResult]'",
          api_get_df, "A dataframe read from the CSV reply, its metadata and the OPResult.");
    c.def_static("_create_response_obj", "(kvr_response_name, kvr_response_dict)", create_response_obj,
                 "The reply record named by the reply, validated from its dictionary.");
    c.def("_verbose_log_op_result", "(self, op_result: 'OPResult') -> None", verbose_log_op_result,
          "Log a warning or error result at debug level.");
    c.def("refresh_system_stat", "(self) -> 'OPResult'", refresh_system_stat,
          "Ask the worker for its system statistics and version and store them on the node.");
    // Adds the file members to this same builder, so it has to come before finish.
    add_file_members(c);
    c.finish();
}

}  // namespace wirecaller
