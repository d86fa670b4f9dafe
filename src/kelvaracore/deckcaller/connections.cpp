// Console calls for defined connections, workspace credentials, model
// deployment recreation, secrets and AI assistants.
//
// Values put into a path (a connection uuid, a deployment key, an assistant
// key) are quoted as one path segment, so "/", "?", "#" or a dot segment can
// never address another console route; plain identifiers send the same bytes
// as before. Secret values and passwords never reach a log record.
#include "common.hpp"

namespace deckcaller {

namespace {

// Only instance attributes are in __dict__, so class-level defaults are not sent. A value that
// JSON cannot hold raises TypeError here, before a request goes out. The text may contain
// passwords, so keep it out of log records.
nb::object json_text(nb::handle conn_conf) { return kvr::g(KVR_S("json")).attr("dumps")(conn_conf.attr("__dict__")); }

nb::object kind_text(nb::handle conn_conf) { return to_str(conn_conf.attr("conn_type")); }

// The second argument names the value in the error text when the uuid is refused. For "ab-1" the
// result is "conn/connection/ab-1/", with the closing slash that the other console routes here
// also have.
nb::object connection_path(nb::handle conn_uuid) {
    return fcat({nb::str("conn/connection/"), kvr::path_segment(conn_uuid, "A connection uuid"), nb::str("/")});
}

// Sends the form as the request body through send. method can be another verb that carries a body,
// as update_connection does with "put", and timeout is the name of a client attribute, not a
// number of seconds.
nb::object post_form(nb::handle self, nb::handle url, nb::dict form, const char *method = "post",
                     const char *timeout = "NORMAL_APIS_TIMEOUT") {
    nb::dict kw;
    kw["data"] = form;
    return send(self, method, url, timeout_of(self, timeout), kw);
}

// Gives a pair of uuid and result. The uuid is None after a failed call, but also after a
// successful one whose reply has no uuid key, so callers should judge success by the result.
nb::object create_connection(nb::handle self, nb::handle name, nb::handle conn_conf, nb::handle tree_path,
                             nb::handle can_write) {
    nb::object url = api_url(self, "conn/connection/");
    // Serialised before the form is filled and sent, so a configuration that cannot be turned into
    // JSON stops the call with nothing stored.
    nb::object conf_json = json_text(conn_conf);
    nb::dict form;
    form["name"] = name;
    form["connection_type"] = kind_text(conn_conf);
    form["connection_configuration"] = conf_json;
    form["can_write"] = can_write;
    // None means the field is left out of the form. An empty string is not None and is still sent.
    if (!tree_path.is_none()) form["tree_path"] = tree_path;
    nb::object response = post_form(self, url, form);
    // Written after the request returned, so a call that raised in send leaves no such record. It
    // holds the name only, never the configuration.
    kvr::log(kvr::logger_of(self), "debug", fcat({nb::str("Creating connection "), name}));
    if (!ok(response)) return nb::make_tuple(nb::none(), failure(self, response, "Could not create connection"));
    nb::object body = response.attr("json")();
    nb::object uuid = contains(body, nb::str("uuid")) ? nb::object(to_str(item(body, "uuid"))) : nb::none();
    return nb::make_tuple(uuid, kvr::op_success());
}

nb::object update_connection(nb::handle self, nb::handle conn_uuid, nb::handle name, nb::handle conn_conf,
                             nb::handle tree_path, nb::handle can_write) {
    // An empty uuid would leave nothing between the slashes of the path, which is the address of
    // the whole collection rather than of one connection.
    kvr::check(!conn_uuid.is_none() && truthy(conn_uuid), "conn_uuid must be provided to update");
    nb::object url = api_url(self, connection_path(conn_uuid));
    // connection_type is not part of this form, unlike in create_connection: an update sends a new
    // configuration but no new kind.
    nb::dict form;
    form["name"] = name;
    form["connection_configuration"] = json_text(conn_conf);
    form["can_write"] = can_write;
    if (!tree_path.is_none()) form["tree_path"] = tree_path;
    nb::object response = post_form(self, url, form, "put");
    return ok(response) ? kvr::op_success() : failure(self, response, "Could not update connection");
}

// Gives a pair of list and result. On failure the list is empty rather than None, so a caller can
// loop over it without a check.
nb::object get_connections(nb::handle self) {
    nb::object url = api_url(self, "conn/connection/");
    nb::object response = send(self, "get", url, timeout_of(self, "NORMAL_APIS_TIMEOUT"));
    kvr::log(kvr::logger_of(self), "debug", fcat({nb::str("Getting connections for region "), self.attr("region").attr("name")}));
    nb::list out;
    if (!ok(response)) return nb::make_tuple(out, failure(self, response, "Could not get defined connections."));
    nb::object convert = self.attr("response_converter").attr("convert_conn_dict_to_defined_connection");
    nb::object region = self.attr("region");
    // The converter puts "Connections" in front of the key: name "db" in tree path "team" becomes
    // "Connections/team/db". Nothing is caught here, so one record that cannot be converted ends
    // the whole call with its exception.
    for (nb::handle d : response.attr("json")()) out.append(convert(d, region, "Connections"));
    return nb::make_tuple(out, kvr::op_success());
}

nb::object get_connection(nb::handle self, nb::handle conn_uuid) {
    nb::object url = api_url(self, connection_path(conn_uuid));
    nb::object response = send(self, "get", url, timeout_of(self, "NORMAL_APIS_TIMEOUT"));
    if (!ok(response)) return nb::make_tuple(nb::none(), failure(self, response, "Could not get defined connection."));
    // Uses the same "Connections" prefix as get_connections, so one connection has the same key
    // whichever way it was read.
    nb::object conn = self.attr("response_converter")
                          .attr("convert_conn_dict_to_defined_connection")(response.attr("json")(),
                                                                           self.attr("region"), "Connections");
    return nb::make_tuple(conn, kvr::op_success());
}

nb::object delete_connection(nb::handle self, nb::handle conn_uuid) {
    nb::object url = api_url(self, connection_path(conn_uuid));
    nb::object response = send(self, "delete", url, timeout_of(self, "NORMAL_APIS_TIMEOUT"));
    return ok(response) ? kvr::op_success() : failure(self, response, "Could not delete connection.");
}

// raise SystemError(text) from the error being handled.
[[noreturn]] void raise_system_from(nb::python_error &cause, nb::handle text) {
    // The text is passed as an argument and not as the format, so a percent sign in it is
    // harmless. %U needs a Python str object, and the cause stays attached to the new error.
    nb::raise_from(cause, PyExc_SystemError, "%U", text.ptr());
}

// The user name and password of a reply: a JSON object holding both. Any
// other reply is refused with a text that names the status and quotes
// nothing of the reply, which may hold the credentials themselves.
nb::object credentials_of(nb::handle response) {
    nb::object status = response.attr("status_code");
    if (!ok(response)) kvr::raise_obj(PyExc_SystemError, fcat({nb::str("Failed request. Status: "), status}));
    // The lookup gives None both for a body that is not JSON and for one without the two keys. The
    // parse error is dropped rather than chained, since it can carry the body it failed on.
    nb::object pair = kvr::try_except(
        [&]() -> nb::object {
            nb::object body = response.attr("json")();
            // The dict check must come first: on a JSON string the key tests would be substring
            // tests, so the text "username password" would pass both.
            if (!PyDict_Check(body.ptr()) || !contains(body, nb::str("username")) ||
                !contains(body, nb::str("password")))
                return nb::none();
            return nb::make_tuple(to_str(item(body, "username")), to_str(item(body, "password")));
        },
        [](nb::python_error &) -> nb::object { return nb::none(); });
    if (pair.is_none())
        kvr::raise_obj(PyExc_SystemError,
                       fcat({nb::str("username, password not located in response. Status: "), status}));
    return pair;
}

// Python errors from building the address, sending and reading the reply all leave as SystemError
// with the instance id in the text, so callers have one type to catch.
nb::object workspace_credentials(nb::handle self, nb::handle instance_id) {
    return kvr::try_except(
        [&]() -> nb::object {
            // The id sits in the query string, where a bare "&" would begin another parameter,
            // hence the quoting. The query is added after api_url has built the address.
            nb::object url = fcat({api_url(self, "workernode/workspace-credentials/"), nb::str("?instance_id="),
                                   kvr::url_quote(to_str(instance_id))});
            nb::object response = send(self, "get", url, timeout_of(self, "NORMAL_APIS_TIMEOUT"));
            return credentials_of(response);
        },
        [&](nb::python_error &e) -> nb::object {
            // The inner text is repeated in the new one. A 404 for instance w1 reads "Issue
            // getting workspace w1 credentials. Failed request. Status: 404".
            raise_system_from(e, fcat({nb::str("Issue getting workspace "), to_str(instance_id),
                                       nb::str(" credentials. "), to_str(e.value())}));
        });
}

// Reports by exception instead of an OPResult: it gives None once the console accepted the request
// and raises SystemError otherwise.
nb::object recreate_deployment(nb::handle self, nb::handle key) {
    // Built outside the guarded block because both the refused reply and the error handler use it.
    nb::object failure_text =
        fcat({nb::str("Could not re-create model deployment with key "), to_str(key), nb::str(".")});
    kvr::try_except(
        [&]() {
            nb::object path = fcat({nb::str("modelhost/model-deployments/"),
                                    kvr::path_segment(key, "A model deployment key"), nb::str("/recreate/")});
            nb::object response = send(self, "post", api_url(self, path), timeout_of(self, "NORMAL_APIS_TIMEOUT"));
            if (ok(response)) {
                kvr::log(self.attr("logger"), "info",
                         fcat({nb::str("Model deployment with key: "), to_str(key), nb::str(" is being recreated.")}));
                return;
            }
            // This error is raised inside the guarded block, so it also passes through the handler
            // below. A refused reply and a failed request therefore reach the caller as the same
            // type.
            kvr::raise_obj(PyExc_SystemError, fcat({failure_text, nb::str(". "), response.attr("text")}));
        },
        [&](nb::python_error &e) {
            raise_system_from(e, fcat({failure_text, nb::str(". "), to_str(e.value())}));
        });
    return nb::none();
}

// Gives a pair of the console's detail text and the result, with None for the text on failure. The
// log record names the secret and leaves out key, which is the secret value.
nb::object create_or_update_secret(nb::handle self, nb::handle name, nb::handle key) {
    nb::object url = api_url(self, "conn/secret/create-or-update/");
    nb::dict form;
    form["name"] = name;
    form["key"] = key;
    nb::object response = post_form(self, url, form);
    kvr::log(kvr::logger_of(self), "debug", fcat({nb::str("Creating or updating personal secret '"), name, nb::str("'")}));
    if (!ok(response))
        return nb::make_tuple(nb::none(), failure(self, response, "Could not create or update personal secret."));
    // "?" stands in when the reply has no detail key; the call still counts as successful.
    nb::object detail = response.attr("json")().attr("get")("detail", "?");
    return nb::make_tuple(detail, kvr::op_success());
}

// Gives value, age and result. A reply that is not ok comes back as None, -1 and an error result,
// while an ok reply without a usable value raises ValueError, so callers have both to handle.
nb::object get_secret(nb::handle self, nb::handle name, nb::handle shared) {
    nb::object url = api_url(self, "conn/secret/retrieve/");
    nb::dict form;
    form["name"] = name;
    // None leaves the field out, whereas False is sent. The log text below makes no such
    // difference and says "personal" for both.
    if (!shared.is_none()) form["shared"] = shared;
    nb::object response = post_form(self, url, form);
    kvr::log(kvr::logger_of(self), "debug",
             fcat({nb::str("Getting "), nb::str(truthy(shared) ? "shared" : "personal"), nb::str(" secret '"),
                      name, nb::str("'")}));
    if (!ok(response)) {
        // Calls the converter directly because failure has no way to pass log_error. With false
        // the refused reply is not logged, only returned.
        nb::object err = self.attr("response_converter")
                             .attr("get_exception_op_result")(response, nb::arg("msg") = "Could not get personal secret.",
                                                              nb::arg("log_error") = false);
        return nb::make_tuple(nb::none(), -1, err);
    }
    nb::object body = response.attr("json")();
    nb::object value = body.attr("get")("decrypted_key");
    // An age of -1 means the reply gave none.
    nb::object age = body.attr("get")("age", -1);
    if (!truthy(value))
        kvr::raise(PyExc_ValueError,
                   "Could not receive decrypted_key from server. Please retry, if the error persists, recreate key.");
    return nb::make_tuple(value, age, kvr::op_success());
}

// The name travels in the form body, so it needs no quoting as a path segment.
nb::object delete_secret(nb::handle self, nb::handle name) {
    nb::object url = api_url(self, "conn/secret/delete/");
    nb::dict form;
    form["name"] = name;
    nb::object response = post_form(self, url, form);
    kvr::log(kvr::logger_of(self), "debug", fcat({nb::str("Deleting personal secret '"), name, nb::str("'")}));
    return ok(response) ? kvr::op_success() : failure(self, response, "Could not delete personal secret.");
}

// Gives the parsed list itself, edited in place when tokens are to be hidden, and uses the
// QUICK_APIS_TIMEOUT limit rather than the normal one.
nb::object ai_assistants(nb::handle self, nb::handle include_custom_tokens) {
    nb::object url = api_url(self, "ml/ai-assistants/");
    nb::object response = send(self, "get", url, timeout_of(self, "QUICK_APIS_TIMEOUT"));
    if (!ok(response)) return nb::make_tuple(nb::none(), failure(self, response, "Could not get AI Assistants list"));
    nb::object assistants = response.attr("json")();
    if (!truthy(include_custom_tokens)) {
        nb::str token_key("custom_token");
        for (nb::handle a : assistants) {
            for (nb::handle k : a.attr("keys")()) {
                if (!nb::borrow(k).equal(token_key)) continue;
                nb::object v = kvr::take(PyObject_GetItem(a.ptr(), k.ptr()));
                // Only a set token is replaced: "abc" becomes "removed", while "" or None stays,
                // so a reader can still tell whether an assistant has one.
                if (truthy(v)) nb::borrow(a)[token_key] = "removed";
                // Stop once the key was found. The assignment above changes the value of an
                // existing key, so the dict keeps its size while its keys are being walked.
                break;
            }
        }
    }
    return nb::make_tuple(assistants, kvr::op_success());
}

nb::object ai_assistant_config(nb::handle self, nb::handle key) {
    nb::object path = fcat({nb::str("ml/ai-assistants/"), kvr::path_segment(key, "An assistant key"), nb::str("/")});
    nb::object response = send(self, "get", api_url(self, path), timeout_of(self, "QUICK_APIS_TIMEOUT"));
    if (!ok(response)) {
        nb::object msg = fcat({nb::str("Could not get AI Assistant with key "), to_str(key)});
        return nb::make_tuple(nb::none(), failure(self, response, msg));
    }
    return nb::make_tuple(response.attr("json")(), kvr::op_success());
}

}  // namespace

// The C++ functions take plain handles without defaults, so the defaults, such as can_write = True
// and shared = None, come from the signature texts. Keep the parameters of a text and of its
// function in the same order.
void add_connection_calls(kvr::ClassBuilder &c) {
    c.def("create_connection",
          "(self, name: str, conn_conf: ConnConf, tree_path: Optional[str] = None, can_write: bool = True) "
          "-> Tuple[Optional[str], OPResult]",
          create_connection, "Store a new defined connection; gives its uuid.");
    c.def("update_connection",
          "(self, conn_uuid: str, name: str, conn_conf: ConnConf, tree_path: Optional[str] = None, "
          "can_write: bool = True) -> OPResult",
          update_connection, "Replace a stored connection's name, configuration, tree path and write permission.");
    c.def("get_connections", "(self) -> Tuple[List[DefinedConnection], OPResult]", get_connections,
          "The connections the console shows to the user.");
    c.def("get_connection_by_uuid", "(self, conn_uuid: str) -> Tuple[Optional[DefinedConnection], OPResult]",
          get_connection, "One stored connection.");
    c.def("delete_connection", "(self, conn_uuid: str) -> OPResult", delete_connection, "Delete a stored connection.");
    c.def("get_workspace_credentials", "(self, instance_id) -> Tuple[str, str]", workspace_credentials,
          "The user name and password of a worker's workspace.");
    c.def("recreate_model_deployment", "(self, model_deployment_key) -> None", recreate_deployment,
          "Ask the console to re-create a model deployment.");
    c.def("create_or_update_secret", "(self, name: str, key: str) -> Tuple[Optional[str], OPResult]",
          create_or_update_secret, "Store a personal secret; gives the console's action text.");
    c.def("get_secret", "(self, name: str, shared: Optional[bool] = None) -> Tuple[Optional[str], int, OPResult]",
          get_secret, "The decrypted value and age (days) of a secret.");
    c.def("delete_secret", "(self, name: str) -> OPResult", delete_secret, "Delete a personal secret.");
    c.def("get_ai_assistants", "(self, include_custom_tokens: bool = True) -> Tuple[Optional[list], OPResult]",
          ai_assistants, "The region's AI assistants.");
    c.def("get_ai_assistant_config", "(self, key: str) -> Tuple[Optional[dict], OPResult]", ai_assistant_config,
          "One AI assistant.");
}

}  // namespace deckcaller
