// Deckcaller: the client of one region's console API.
//
// Every call builds its address below "<host>/console/api/", fetches a bearer
// token from the client's token manager for that request, takes the proxies
// and certificate check of the user configuration, and has a time-out (the
// class constants are read at call time). A failed reply becomes an error
// OPResult through the reply converter. No session is kept and nothing is
// retried. Redirects within the console's origin are followed by the HTTP
// client; one to another origin ends the call with a connection error before
// anything is sent there, since the client would send a form body (a
// password, a secret's value) there again. Of a failed reply at most 64 kB
// is read. No token, password or temporary code is ever written to a log
// record.
#include "common.hpp"
#include <kvr/host_requests.hpp>

#include <string>

namespace deckcaller {

namespace {

// Set by client_init, so it is available to the calls that turn console replies into objects.
nb::object converter(nb::handle self) { return self.attr("response_converter"); }

// The port follows from the ssl setting of the region's cluster configuration: 443 when it is on,
// 80 when it is off or empty. It is passed to the converter for the nodes, not used for the
// console calls here.
nb::object node_port(nb::handle self) {
    nb::object ssl = self.attr("region").attr("k8s_config").attr("ssl");
    return nb::int_(truthy(ssl) ? 443 : 80);
}

// Returns a pair of node list and OPResult. After a failed reply the list is empty rather than
// None, so a caller may loop over it without a test, but has to look at the result to tell a
// failure from a region without workers. There is no try here: an exception from send goes to the
// caller.
nb::object get_skyberths(nb::handle self, nb::handle service_type) {
    nb::object url = api_url(self, "workernode/workernode/");
    nb::object response = send(self, "get", url, timeout_of(self, "NORMAL_APIS_TIMEOUT"));
    nb::list nodes;
    if (!ok(response)) return nb::make_tuple(nodes, failure(self, response, "Could not list Workers"));
    nb::object region = self.attr("region");
    // Port, token manager and converter method are the same for the whole reply, so they are
    // fetched once before the loop.
    nb::object port = node_port(self);
    nb::object tokens = self.attr("k8s_token_manager");
    nb::object convert = converter(self).attr("convert_pod_dict_to_skyberth");
    for (nb::handle pod : response.attr("json")()) {
        // Stays None for a pod without the key, so the converter can tell missing parameters from
        // an empty set.
        nb::object params = nb::none();
        if (contains(pod, nb::str("additional_params_dict"))) {
            nb::object d = item(pod, "additional_params_dict");
            params = kvr::g(KVR_S("AdditionalParams"))(d);
        }
        nb::object node = convert(nb::arg("pod") = pod, nb::arg("region") = region, nb::arg("port") = port,
                                  nb::arg("badgewarden") = tokens, nb::arg("additional_params") = params);
        // The console is asked for all workers and the selection is made here, on the converted
        // node's service type. None and an empty string both mean no selection.
        if (!truthy(service_type) || eq(service_type, node.attr("service_type"))) nodes.append(node);
    }
    return nb::make_tuple(nodes, kvr::op_success());
}

// The proxy settings with any user name and password of each address shown
// as the mask (kvr::masked_address).
nb::object masked_proxies(nb::handle proxies) {
    // Settings that are not a dict, such as None, are returned as they are. A dict is copied into
    // a new one, so the caller's settings keep their real addresses and the masked form serves the
    // log alone.
    if (!PyDict_Check(proxies.ptr())) return nb::borrow(proxies);
    nb::dict out;
    for (auto [k, v] : nb::borrow<nb::dict>(proxies)) out[k] = kvr::masked_address(v);
    return out;
}

nb::object launch_node(nb::handle self, nb::handle type_def, nb::handle config, nb::handle auto_shut_down,
                       nb::handle service_type, nb::handle protocol, nb::handle params) {
    // A missing name is written into the caller's own config object, not into a copy, so it is
    // still there after the call. With counter 12 the worker is called "Worker-12". The assignment
    // comes before the form is filled, because the form takes the display name from the config.
    if (config.attr("name").is_none()) {
        nb::object n = self.attr("get_new_worker_counter")();
        config.attr("name") = fcat({nb::str("Worker-"), n});
    }
    nb::object url = api_url(self, "workernode/workernode/");
    nb::object image = config.attr("instance_template");
    // A config without an image is refused with an error here, before a request goes out.
    kvr::check(!image.is_none());
    nb::dict form;
    form["container_image"] = image.attr("instance_template_id");
    form["display_name"] = config.attr("name");
    form["worker_node_type"] = type_def.attr("instance_type");
    form["service_type"] = service_type;
    // Network protocol and shut-down time are left out of the form when not given. Since the test
    // is for truth, a shut-down time of 0 is left out like None.
    if (truthy(protocol)) form["network_protocol"] = protocol;
    if (truthy(auto_shut_down)) form["auto_shut_down_minutes"] = to_str(auto_shut_down);
    if (!params.is_none()) {
        // A form field holds text, so the parameters are first dumped as JSON and then encoded.
        // The test above is for None and not for truth, so a parameter object that counts as false
        // is still sent.
        nb::object text = kvr::g(KVR_S("json")).attr("dumps")(params.attr("to_dict")());
        form["additional_params"] = kvr::b64_from_text(text);
    }
    // Fetched for the log record below; send is not given them.
    auto [proxies, verify] = kvr::requests_proxy_settings();
    nb::dict shown = kvr::new_dict(form);  // a copy for the log: the form itself is sent
    // The mask is set on the copy. Setting it on `form` would send the mask to the console in
    // place of the parameters.
    if (shown.contains("additional_params")) shown["additional_params"] = kvr::MASK;
    kvr::log(self.attr("logger"), "debug",
             fcat({nb::str("Starting new worker using "), url, nb::str(" \nrequest: "), to_str(shown),
                   nb::str(" \nproxies: "), to_str(masked_proxies(proxies)), nb::str(" verify: "), verify}));
    nb::dict kw;
    kw["data"] = form;
    // Starting a worker uses the longest of the three time-outs, 300 against 10 for the listings
    // and 5 for the quick calls.
    nb::object response = send(self, "post", url, timeout_of(self, "SLOW_APIS_TIMEOUT"), kw);
    if (!ok(response)) return nb::make_tuple(nb::none(), failure(self, response, "Could not start a new Worker."));
    nb::object pod = response.attr("json")();
    // Unlike in get_skyberths, the config and parameters are at hand here and are passed along, so
    // the new node carries what it was started with.
    nb::object node = converter(self).attr("convert_pod_dict_to_skyberth")(
        nb::arg("pod") = pod, nb::arg("port") = node_port(self), nb::arg("region") = self.attr("region"),
        nb::arg("badgewarden") = self.attr("k8s_token_manager"), nb::arg("instance_config") = config,
        nb::arg("additional_params") = params);
    return nb::make_tuple(node, kvr::op_success());
}

nb::object terminate_node(nb::handle self, nb::handle instance_id, nb::handle stop_reason) {
    // None and an empty string both become "api_requested", so a reason is sent with every
    // request.
    nb::object reason = truthy(stop_reason) ? nb::borrow(stop_reason) : nb::object(nb::str("api_requested"));
    // len(reason) > limit and reason[:limit], with the interpreter's rules
    // for whatever the constant holds.
    nb::object limit = kvr::g(KVR_S("Baseglyphs")).attr("TERMINATE_WORKER_STOP_REASON_MAX_CHAR");
    nb::object size = nb::int_(length(reason));
    // A reason over the limit is cut, not refused. With a limit of 10, "sdk requested" (13
    // characters) is sent as "sdk reques"; a reason of exactly 10 characters stays whole.
    if (kvr::checked(PyObject_RichCompareBool(size.ptr(), limit.ptr(), Py_GT))) {
        nb::object cut = kvr::take(PySlice_New(Py_None, limit.ptr(), Py_None));
        reason = kvr::take(PyObject_GetItem(reason.ptr(), cut.ptr()));
    }
    // The id is one path segment: a "/" or dot segment must not address
    // another record or the whole collection.
    nb::object segment = kvr::path_segment(instance_id, "A worker instance id");
    nb::object url = fcat({api_url(self, "workernode/workernode/"), segment, nb::str("/")});
    nb::dict params;
    params["stop_reason"] = reason;
    nb::dict kw;
    kw["params"] = params;
    nb::object response = send(self, "delete", url, timeout_of(self, "NORMAL_APIS_TIMEOUT"), kw);
    if (!ok(response)) return failure(self, response, "Could not terminate Worker.");
    return kvr::op_success();
}

// Returns a pair of definition and OPResult. Python errors from the request or from reading the
// reply are logged and become an error result, so the caller has the result to check and no
// exception to catch for them. The address is built before the guarded part, so an error there
// still goes to the caller.
nb::object cluster_definition(nb::handle self) {
    nb::object url = api_url(self, "central/clusterdefinition/");
    return kvr::try_except(
        [&]() -> nb::object {
            nb::object response = send(self, "get", url, timeout_of(self, "QUICK_APIS_TIMEOUT"));
            if (!ok(response))
                return nb::make_tuple(nb::none(), failure(self, response, "Could not get kubernetes cluster metadata."));
            nb::object body = response.attr("json")();
            nb::object definition = kvr::g(KVR_S("K8sClusterDefinition"))();
            for (const char *key : {"NAME", "REGION_NAME"}) {
                // A key missing from the reply is passed over and the definition keeps what its
                // constructor set. The call still counts as a success, so neither name is
                // guaranteed to come from the console.
                if (!contains(body, nb::str(key))) continue;
                nb::object v = item(body, key);
                definition.attr(std::string(key) == "NAME" ? "name" : "region_name") = v;
            }
            return nb::make_tuple(definition, kvr::op_success());
        },
        [&](nb::python_error &) -> nb::object {
            nb::object host = self.attr("region").attr("k8s_config").attr("host_dns");
            kvr::log(self.attr("logger"), "error", fcat({nb::str("Could not load k8s details for "), host}), true);
            return nb::make_tuple(
                nb::none(), guarded_error(fcat({nb::str("Could not load Kelvara AI service information for "), host})));
        });
}

// A guarded password call: form POST, the reply text as the success message.
// A redirect to another origin is refused (the gateway's Redirects::SameOrigin): the form holds the
// passwords or the reset code.
nb::object password_call(nb::handle self, const char *path, const char *failure_text, nb::dict form,
                         nb::object timeout) {
    // Serves change_password and reset_password. A refused request gives the result that failure
    // builds, while a Python exception gives a guarded error with `failure_text`. The form is not
    // part of the log line, which carries just that text and the error.
    nb::object url = api_url(self, path);
    return kvr::try_except(
        [&]() -> nb::object {
            nb::dict kw;
            kw["data"] = form;
            nb::object response = send(self, "post", url, timeout, kw);
            // The reply text is passed on unparsed as `msg`, so a body that is not JSON is no
            // problem here.
            if (ok(response))
                return kvr::g(KVR_S("OPResult"))(nb::arg("success") = true, nb::arg("msg") = response.attr("text"));
            return failure(self, response, failure_text);
        },
        [&](nb::python_error &) -> nb::object {
            kvr::log(self.attr("logger"), "error", nb::str(failure_text), true);
            return guarded_error(nb::str(failure_text));
        });
}

// Differs from the listing calls in returning the bare groups and raising on failure, instead of a
// pair with an OPResult. Callers therefore need no result check but must expect an exception.
nb::object get_groups(nb::handle self) {
    nb::object url = api_url(self, "auth/groups/");
    return kvr::try_except(
        [&]() -> nb::object {
            nb::object response = send(self, "get", url, timeout_of(self, "QUICK_APIS_TIMEOUT"));
            if (ok(response)) {
                nb::object body = response.attr("json")();
                // A good reply without "groups" falls through to the same ConnectionError as a
                // failed one, so a message with status 200 means the key was missing. An empty
                // list under the key is a valid answer and is returned.
                if (contains(body, nb::str("groups"))) {
                    nb::object groups = item(body, "groups");
                    return groups;
                }
            }
            // The reply is not quoted: an unexpected one may carry what the
            // console sends to this user only, and this text reaches a log
            // record.
            kvr::raise_obj(PyExc_ConnectionError,
                           fcat({nb::str("Could not get user groups. Status: "), response.attr("status_code")}));
        },
        [&](nb::python_error &e) -> nb::object {
            kvr::log(self.attr("logger"), "error", nb::str("Could not get user groups."), true);
            // The handler logs and passes the error on: restore() makes it Python's current error
            // again, and throw_pending raises it from there, so the caller sees the original type
            // and message.
            e.restore();
            kvr::throw_pending();
        });
}

nb::object list_sizes(nb::handle self) {
    nb::object url = api_url(self, "workernode/workernodetype/");
    nb::object response = send(self, "get", url, timeout_of(self, "NORMAL_APIS_TIMEOUT"));
    nb::list sizes;
    if (!ok(response)) return nb::make_tuple(sizes, failure(self, response, "Could not get Worker types."));
    nb::object convert = converter(self).attr("convert_worker_node_type_dict_to_instance_type");
    for (nb::handle d : response.attr("json")()) {
        // The reply may omit "default"; it is filled in with false in the reply's own dict before
        // the conversion, so the converter finds the key for each size.
        if (!contains(d, nb::str("default"))) nb::borrow(d)["default"] = false;
        sizes.append(convert(d));
    }
    return nb::make_tuple(sizes, kvr::op_success());
}

nb::object list_images(nb::handle self) {
    nb::object url = api_url(self, "workernode/workernodetemplate/");
    nb::object response = send(self, "get", url, timeout_of(self, "NORMAL_APIS_TIMEOUT"));
    nb::list images;
    if (!ok(response))
        return nb::make_tuple(images, failure(self, response, "Could not get current available Worker versions. "));
    nb::object convert = converter(self).attr("convert_worker_node_template_dict_to_instance_template");
    nb::object region = self.attr("region");
    // The region goes to the converter with each entry, which the conversion of sizes in
    // list_sizes does not need.
    for (nb::handle d : response.attr("json")()) images.append(convert(d, region));
    return nb::make_tuple(images, kvr::op_success());
}

// A number is returned even when the console does not deliver one, because launch_node needs it
// just for a default name. Failed replies, a missing key and exceptions each log a warning and
// lead to None, which selects the random number at the end.
nb::object new_worker_counter(nb::handle self) {
    nb::object logger = self.attr("logger");
    nb::object counter = kvr::try_except(
        [&]() -> nb::object {
            nb::object url = api_url(self, "workernode/worker-counter/");
            nb::object response = send(self, "get", url, timeout_of(self, "QUICK_APIS_TIMEOUT"));
            if (ok(response)) {
                nb::object body = response.attr("json")();
                if (contains(body, nb::str("new_counter"))) {
                    nb::object v = item(body, "new_counter");
                    // Converted with Python's int, so "17" becomes 17. Text that is no number
                    // raises ValueError, which the handler below turns into the random fallback.
                    return kvr::ClassBuilder::builtin("int")(v);
                }
                kvr::log(logger, "warning", "new_counter not found in response while getting new worker counter");
            } else {
                kvr::log(logger, "warning",
                         fcat({nb::str("Issue getting new worker counter: "), response.attr("text")}));
            }
            return nb::none();
        },
        [&](nb::python_error &) -> nb::object {
            kvr::log(logger, "warning", nb::str("Issue getting new worker counter"), true);
            return nb::none();
        });
    // The test is for None and not for truth, so a counter of 0 from the console is kept.
    if (!counter.is_none()) return counter;
    // randint includes both ends, so the result lies between 10000 and 100000. Two calls may draw
    // the same number.
    return kvr::g(KVR_S("random")).attr("randint")(10000, 100000);
}

void client_init(nb::handle self, nb::handle region) {
    kvr::log(self.attr("logger"), "debug", "Creating Kubernetes client");
    // The type is checked before anything is stored, so a wrong region does not leave a
    // half-filled client behind.
    kvr::check(is_instance(region, kvr::g(KVR_S("K8sRegion"))));
    self.attr(KVR_S("region")) = region;
    nb::object conf = region.attr("k8s_config");
    // The login's fields in their order, one after the other: a login
    // lacking several names the first of them.
    nb::object host_url = conf.attr("host_url");
    nb::object refresh_token = conf.attr("refresh_token");
    nb::object email = conf.attr("email");
    nb::object password = conf.attr("password_in_plain_text");
    nb::object access_token = conf.attr("access_token");
    self.attr(KVR_S("k8s_token_manager")) = kvr::g(KVR_S("K8sTokenManager"))(
        nb::arg("host_url") = host_url, nb::arg("refresh_token") = refresh_token, nb::arg("email") = email,
        nb::arg("password") = password, nb::arg("access_token") = access_token);
    self.attr(KVR_S("response_converter")) = kvr::g(KVR_S("K8sResponseConverter"))();
}

// Asks the token manager at every call and stores nothing on the client, so renewing a token stays
// the manager's matter. An empty token is treated as an error, which prevents a bearer header
// without a value. Failures are logged and then raised again unchanged.
nb::object auth_header(nb::handle self) {
    return kvr::try_except(
        [&]() -> nb::object {
            nb::object token = self.attr("k8s_token_manager").attr("get_access_token")();
            kvr::check(truthy(token), "No access token obtained");
            return kvr::bearer_headers(token);
        },
        [&](nb::python_error &e) -> nb::object {
            kvr::log(self.attr("logger"), "error", nb::str("Could not get access token"), true);
            e.restore();
            kvr::throw_pending();
        });
}

// Brings a path into one form, without a leading slash and with a closing one: both "/ws/items"
// and "ws/items/" end as host_url + "/ws/items/". One leading slash is removed, not several.
nb::object full_url(nb::handle self, nb::handle part) {
    nb::object p = nb::borrow(part);
    if (truthy(p.attr("startswith")("/"))) p = kvr::slice(p, 1, PY_SSIZE_T_MAX);
    if (!truthy(p.attr("endswith")("/"))) p = fcat({p, nb::str("/")});
    return fcat({self.attr("region").attr("k8s_config").attr("host_url"), nb::str("/"), p});
}

// The name is appended as it stands, without the slash handling of full_url, so the caller writes
// it with its closing slash and no leading one, like "auth/groups/".
nb::object console_api_url(nb::handle self, nb::handle api_name) {
    return fcat({self.attr("region").attr("k8s_config").attr("host_url"), nb::str("/console/api/"), api_name});
}

nb::object change_password(nb::handle self, nb::handle old_pw, nb::handle new_pw) {
    nb::dict form;
    form["old_password"] = old_pw;
    form["new_password"] = new_pw;
    // A fixed time-out of this call.
    return password_call(self, "auth/change/", "Could not change password", form, nb::int_(3));
}

// Covers both steps of a reset. With the defaults, an empty code and no new password, the form
// holds the email alone. Code and password are added when both are given; with just one of them,
// neither is sent and the request is the same as in the first step.
nb::object reset_password(nb::handle self, nb::handle email, nb::handle code, nb::handle new_pw) {
    nb::dict form;
    form["email"] = email;
    if (truthy(code) && truthy(new_pw)) {
        form["temp_code"] = code;
        form["new_password"] = new_pw;
    }
    return password_call(self, "auth/reset/", "Could not reset password", form, timeout_of(self, "QUICK_APIS_TIMEOUT"));
}

}  // namespace

void add_client(kvr::Module &m) {
    kvr::ClassBuilder c(m, "Deckcaller");
    c.doc("Client of a region's console API.");
    c.attr("logger", kvr::g(KVR_S("get_logger"))(kvr::g(KVR_S("Log")).attr("CORE")));
    // Class attributes, so a subclass or an instance can set its own value without a change to the
    // calls. Their names are passed as text to timeout_of, so a renamed constant has to be renamed
    // there too.
    c.attr("QUICK_APIS_TIMEOUT", nb::int_(5));
    c.attr("NORMAL_APIS_TIMEOUT", nb::int_(10));
    c.attr("SLOW_APIS_TIMEOUT", nb::int_(300));
    c.def("__init__", "(self, region: K8sRegion)", client_init);
    c.def("_get_auth_header", "(self) -> dict", auth_header);
    c.def("get_full_url", "(self, url_part: str) -> str", full_url);
    c.def("_get_console_api_url", "(self, api_name: str) -> str", console_api_url);
    c.def("get_skyberths", "(self, service_type: Optional[str] = None) -> Tuple[List[K8sSkyberth], OPResult]",
          get_skyberths, "The region's workers, optionally of one service type.");
    c.def("launch_node",
          "(self, instance_type_def: CloudInstanceTypeDef, instance_config: CloudInstanceConfig, "
          "auto_shut_down_minutes: Optional[int] = None, service_type: str = 'cloud_worker', "
          "network_protocol: Optional[str] = None, additional_params: Optional[AdditionalParams] = None) "
          "-> Tuple[Optional[K8sSkyberth], OPResult]",
          launch_node, "Start a new worker.");
    // The wrapper takes further positional and keyword arguments and drops them, so a caller may
    // pass more than the console needs, such as a region, without an error.
    c.def("terminate_node", "(self, instance_id: str, stop_reason: Optional[str] = None, *args, **kwargs) -> OPResult",
          [](nb::handle self, nb::handle id, nb::handle reason, nb::tuple, nb::dict) {
              return terminate_node(self, id, reason);
          },
          "Stop a worker.");
    c.def("get_cluster_definition", "(self) -> Tuple[Optional[K8sClusterDefinition], OPResult]", cluster_definition,
          "The name of the region's cluster and region.");
    c.def("change_password", "(self, old_password: str, new_password: str) -> OPResult", change_password);
    c.def("get_groups", "(self) -> List[str]", get_groups, "The user groups of the logged-in user.");
    c.def("reset_password",
          "(self, email: str, temp_code: Optional[str] = '', new_password: Optional[str] = None) -> OPResult",
          reset_password);
    c.def("list_instance_types", "(self) -> Tuple[List[CloudInstanceTypeDef], OPResult]", list_sizes,
          "The worker sizes the region offers.");
    c.def("list_instance_templates", "(self) -> Tuple[List[InstanceTemplate], OPResult]", list_images,
          "The worker images the region offers.");
    c.def("get_new_worker_counter", "(self) -> int", new_worker_counter,
          "A new worker number (a random one when the console cannot give one).");
    // The remaining groups of calls are added to the same class and therefore come before
    // finish().
    add_connection_calls(c);
    add_model_calls(c);
    add_web_calls(c);
    c.finish();
}

}  // namespace deckcaller
