// Console calls for model and app prefixes, models, apps, their versions,
// deployments, tokens and databases, and the region's add-on services.
//
// Ids written into a path are quoted as one path segment and the app version
// deletion form-encodes its query values, so a version such as "1&x=9" names
// exactly that version; plain ids send the same bytes.
#include "common.hpp"

namespace deckcaller {

namespace {

// The URL with a query string prepared by the HTTP client from the
// collected parameters (none collected: the bare URL).
nb::object prepared(nb::handle url, nb::dict params) {
    // Without parameters the URL is returned untouched and no request object is created, so the
    // HTTP client's URL normalisation applies only to calls that have a filter.
    if (params.size() == 0) return nb::borrow(url);
    nb::object p = kvr::g(KVR_S("PreparedRequest"))();
    p.attr("prepare_url")(url, params);
    nb::object out = p.attr("url");
    // An empty or None result from the preparation falls back to the URL as passed in, which then
    // lacks the parameters.
    return truthy(out) ? out : nb::borrow(url);
}

// Stricter than a None test: empty text, zero and empty containers count as not given too. A
// filter of "" is therefore dropped from a query instead of being sent as an empty value.
bool given(nb::handle v) { return !v.is_none() && truthy(v); }

// The timeout for the console calls in this namespace other than deletions, which use a fixed
// value in delete_call.
nb::object normal(nb::handle self) { return timeout_of(self, "NORMAL_APIS_TIMEOUT"); }

nb::object get(nb::handle self, nb::handle url) { return send(self, "get", url, normal(self)); }

// Puts the form under the "data" keyword whatever the method is. token_call and ext_svc_form_call
// use it with "get", so their fields travel in the request body and not in the URL.
nb::object with_form(nb::handle self, const char *method, nb::handle url, nb::dict form, nb::handle timeout) {
    nb::dict kw;
    kw["data"] = form;
    return send(self, method, url, timeout, kw);
}

// (converted elements of the reply array, success) or ([], failure).
nb::object list_call(nb::handle self, nb::handle url, const char *converter, const char *msg) {
    // The status is tested before the body is decoded, so an error reply need not hold a JSON
    // array. A failed call still returns a list, an empty one, and callers can iterate over it
    // without a None test.
    nb::object response = get(self, url);
    nb::list out;
    if (!ok(response)) return nb::make_tuple(out, failure(self, response, msg));
    nb::object convert = self.attr("response_converter").attr(converter);
    // Reply order is kept and each converted value is appended, even None; get_external_services
    // has its own loop because it drops None. An exception from a converter leaves the function,
    // and the records converted so far are lost.
    for (nb::handle d : response.attr("json")()) out.append(convert(d));
    return nb::make_tuple(out, kvr::op_success());
}

nb::object prefix_list(nb::handle self, const char *path, const char *converter, const char *msg,
                       nb::handle with_write_access, nb::handle prefix, nb::handle prefix_key) {
    // Insertion order fixes the order of the query: write access, prefix key, prefix. With write
    // access on and prefix "ab", the URL gains with_write_access=True&prefix=ab.
    nb::dict params;
    // Sent as the text "True" or not at all; a false flag adds no parameter, so it looks the same
    // to the console as an omitted one.
    if (truthy(with_write_access)) params["with_write_access"] = "True";
    if (given(prefix_key)) params["prefix_key"] = prefix_key;
    if (given(prefix)) params["prefix"] = prefix;
    return list_call(self, prepared(api_url(self, path), params), converter, msg);
}

// Runs the list method with the filters and takes its first record. None stands for both a failed
// call and an empty match, so a caller who must tell them apart needs the list method and its
// OPResult.
nb::object prefix_lookup(nb::handle self, const char *list_call_name, nb::handle prefix, nb::handle prefix_key) {
    // An assertion like any other: skipped when the interpreter runs with -O.
    if (prefix.is_none() && prefix_key.is_none() && kvr::assertions_enabled())
        kvr::raise_obj(PyExc_AssertionError,
                       fcat({nb::str("You must either provide prefix or prefix_key. prefix: "), to_str(prefix),
                             nb::str(" , prefix_key :"), to_str(prefix_key)}));
    // Called through the attribute of self, so an override in a Python subclass is honoured.
    // with_write_access is not passed and keeps its default of False.
    nb::object pair = self.attr(list_call_name)(nb::arg("prefix") = prefix, nb::arg("prefix_key") = prefix_key);
    nb::object items = pair[0], res = pair[1];
    if (!truthy(res.attr("success")) || length(items) == 0) return nb::none();
    return items[0];
}

// Shared by the model and app lists. name_key is the query parameter that carries the name,
// "model_name" for models and "app_name" for apps; with no filter given the bare list URL is
// fetched.
nb::object filtered_list(nb::handle self, const char *path, const char *name_key, const char *converter,
                         const char *msg, nb::handle prefix_key, nb::handle prefix, nb::handle name) {
    nb::dict params;
    if (given(prefix_key)) params["prefix_key"] = prefix_key;
    if (given(prefix)) params["prefix"] = prefix;
    if (given(name)) params[name_key] = name;
    return list_call(self, prepared(api_url(self, path), params), converter, msg);
}

// Unlike prefix_lookup, this hands back the OPResult as well. A successful search without a match
// gives (None, success), so callers must test the record and not just the result.
nb::object by_prefix_and_name(nb::handle self, const char *list_call_name, const char *name_arg, nb::handle prefix,
                              nb::handle name, const char *name_msg) {
    // Both values go through given, so empty text is refused like None. Otherwise filtered_list
    // would drop the empty filter and the first record of a wider list would come back as the
    // match.
    kvr::check(given(prefix), "prefix must not be None");
    kvr::check(given(name), name_msg);
    // name_arg becomes a Python keyword, so it has to equal the parameter name in the signature
    // that add_lists registers for the list method.
    nb::object pair = self.attr(list_call_name)(nb::arg("prefix") = prefix, nb::arg(name_arg) = name);
    nb::object items = pair[0], res = pair[1];
    if (!truthy(res.attr("success")) || length(items) == 0) return nb::make_tuple(nb::none(), res);
    return nb::make_tuple(items[0], res);
}

// The "ok" value of a deletion reply as text, else the whole reply as text.
nb::object deletion_text(nb::handle response) {
    nb::object body = response.attr("json")();
    // The dict test comes first so that a reply of another JSON type, such as a list or a number,
    // is turned into text whole. {"ok": 5} gives "5", while {"deleted": 5} gives the text of the
    // whole dict.
    if (PyDict_Check(body.ptr()) && contains(body, nb::str("ok"))) return to_str(item(body, "ok"));
    return to_str(body);
}

nb::object delete_call(nb::handle self, nb::handle url, nb::handle error_head) {
    // Deletions use a fixed timeout of 3 and do not follow NORMAL_APIS_TIMEOUT.
    nb::object response = send(self, "delete", url, nb::int_(3));
    // Deletions report failure by raising, not through an OPResult. The text is error_head, then
    // the status code and the reply body on a second line.
    if (!ok(response))
        kvr::raise_obj(PyExc_SystemError, fcat({error_head, nb::str(". \nError: "), response.attr("status_code"),
                                                nb::str(" "), response.attr("text")}));
    return deletion_text(response);
}

nb::object id_from(nb::handle response) {
    nb::object body = response.attr("json")();
    // A successful reply without an id yields None, so the creating calls can return (None,
    // success).
    if (!contains(body, nb::str("id"))) return nb::none();
    // Passing the value through Python's int accepts a number or its text: 12 and "12" both give
    // 12. Text that is not a whole number raises instead of turning into an OPResult.
    return kvr::ClassBuilder::builtin("int")(item(body, "id"));
}

// The field names are parameters because the two kinds differ. For model 7 with key "prod" and no
// version, the form holds model_meta_id=7 and deployment_key=prod; the app form uses app_meta_id
// and deployment_setting_key.
nb::object version_call(nb::handle self, const char *path, const char *id_field, nb::handle id, const char *key_field,
                        nb::handle key, nb::handle version, const char *converter, const char *msg) {
    nb::dict form;
    form[id_field] = id;
    form[key_field] = key;
    // Only None leaves the field out. An empty string is sent, unlike in the list filters, where
    // given drops it.
    if (!version.is_none()) form["version"] = version;
    nb::object response = with_form(self, "post", api_url(self, path), form, normal(self));
    if (!ok(response)) return nb::make_tuple(nb::none(), failure(self, response, msg));
    // The reply is one record, not an array, so it is converted directly.
    nb::object record = self.attr("response_converter").attr(converter)(response.attr("json")());
    return nb::make_tuple(record, kvr::op_success());
}

// Asks for an auth token for one model or app. The id field here is the Python argument name,
// model_id or app_id, while version_call sends the same id under model_meta_id or app_meta_id.
nb::object token_call(nb::handle self, const char *path, const char *id_field, nb::handle id, nb::handle upload,
                      const char *msg) {
    nb::dict form;
    form[id_field] = id;
    form["upload"] = upload;
    nb::object response = with_form(self, "get", api_url(self, path), form, normal(self));
    if (!ok(response)) return nb::make_tuple(nb::none(), failure(self, response, msg));
    return nb::make_tuple(item(response.attr("json")(), "token"), kvr::op_success());
}

nb::object publish_call(nb::handle self, const char *head, nb::handle id, const char *msg) {
    // head must end in a slash because none is added: "modelhost/model-versions/" with id 12
    // becomes "modelhost/model-versions/12/publish/".
    nb::object path = fcat({nb::str(head), kvr::path_segment(id, "A version id"), nb::str("/publish/")});
    // The PATCH carries no form or JSON; the path alone says which version to publish.
    nb::object response = send(self, "patch", api_url(self, path), normal(self));
    return ok(response) ? kvr::op_success() : failure(self, response, msg);
}

// Fetches the full add-on list on each call and filters it here, since no kind is sent to the
// console. Nothing is cached, so two calls in a row cost two requests and may see different
// services.
nb::object services_of_kind(nb::handle self, const char *kind) {
    nb::object pair = self.attr("get_external_services")();
    nb::object items = pair[0], res = pair[1];
    nb::list out;
    // A failed fetch passes its own OPResult on unchanged, with an empty list beside it, so the
    // original message survives.
    if (!truthy(res.attr("success"))) return nb::make_tuple(out, res);
    nb::object cls = kvr::g(kind);
    // The class of the converted record decides its kind, which makes the filter depend on the
    // converter used in get_external_services. Order is kept.
    for (nb::handle s : items)
        if (is_instance(s, cls)) out.append(s);
    return nb::make_tuple(out, res);
}

// Common body of the two calls that take a service key. token chooses the result: true picks the
// "token" value out of the reply, false returns the whole decoded reply.
nb::object ext_svc_form_call(nb::handle self, const char *path, nb::handle key, const char *msg, bool token) {
    nb::dict form;
    form["ext_svc_key"] = key;
    nb::object response = with_form(self, "get", api_url(self, path), form, normal(self));
    if (!ok(response)) return nb::make_tuple(nb::none(), failure(self, response, msg));
    nb::object body = response.attr("json")();
    return nb::make_tuple(token ? item(body, "token") : body, kvr::op_success());
}

// The bodies below that are not shared by a model/app pair.

nb::object delete_app(nb::handle self, nb::handle app_id) {
    // The id is quoted for the path but shown as plain text in the error, so the message holds
    // what the caller passed.
    nb::object path = fcat({nb::str("apphost/apps/"), kvr::path_segment(app_id, "An app id"), nb::str("/")});
    return delete_call(self, api_url(self, path), fcat({nb::str("Could not delete app with id: "), to_str(app_id)}));
}

nb::object delete_app_version(nb::handle self, nb::handle app_id, nb::handle version, nb::handle version_id) {
    // version_id names the path segment, while the app id and version go into the query. With the
    // default id of 0, app 5 and version "1.0", the path is
    // "apphost/app-versions/0/?app_id=5&version=1.0".
    nb::object path = fcat({nb::str("apphost/app-versions/"), kvr::path_segment(version_id, "An app version id"),
                            nb::str("/?app_id="), kvr::url_quote(to_str(app_id)), nb::str("&version="),
                            kvr::url_quote(to_str(version))});
    return delete_call(self, api_url(self, path),
                       fcat({nb::str("Could not delete app version with app_id: "), to_str(app_id),
                             nb::str(" version: "), to_str(version)}));
}

// Returns (schema, connection string) as text. Failures are raised, SystemError for a refused
// request and ValueError for an incomplete reply, so there is no OPResult to test.
nb::object prepare_app_db(nb::handle self, nb::handle app_id, nb::handle key) {
    nb::dict form;
    form["app_id"] = app_id;
    form["deployment_setting_key"] = key;
    nb::object response = with_form(self, "post", api_url(self, "apphost/app-dbs/"), form, normal(self));
    if (!ok(response))
        kvr::raise_obj(PyExc_SystemError, fcat({nb::str("Could not create application db schema: "),
                                                response.attr("status_code"), nb::str(": "), response.attr("text")}));
    nb::object body = response.attr("json")();
    // The schema is tested first, so a reply that lacks both fields reports db_schema. Both must
    // be present before anything is returned, though the console has already handled the request
    // by then.
    if (!contains(body, nb::str("db_schema"))) kvr::raise(PyExc_ValueError, "db_schema not found in response");
    nb::object schema = to_str(item(body, "db_schema"));
    if (!contains(body, nb::str("db_conn_str"))) kvr::raise(PyExc_ValueError, "db_conn_str not found in response");
    return nb::make_tuple(schema, to_str(item(body, "db_conn_str")));
}

// Identifies the app by prefix key and name, where prepare_app_db takes the app id. The body of a
// successful reply is not read; returning normally is the only sign of success.
void remove_app_db(nb::handle self, nb::handle prefix_key, nb::handle app_name, nb::handle key) {
    nb::dict form;
    form["prefix_key"] = prefix_key;
    form["app_name"] = app_name;
    form["deployment_setting_key"] = key;
    nb::object response = with_form(self, "post", api_url(self, "apphost/app-dbs/remove/"), form, normal(self));
    if (!ok(response))
        kvr::raise_obj(PyExc_SystemError, fcat({nb::str("Could not remove application db schema: "),
                                                response.attr("status_code"), nb::str(": "), response.attr("text")}));
}

// Both fields are sent as given, with no local test for None or empty text. The result is the new
// id, not a model record; get_model_by_id turns an id into one.
nb::object create_model(nb::handle self, nb::handle name, nb::handle prefix_key) {
    nb::dict form;
    form["name"] = name;
    form["prefix_key"] = prefix_key;
    nb::object response = with_form(self, "post", api_url(self, "modelhost/models/"), form, normal(self));
    if (!ok(response)) return nb::make_tuple(nb::none(), failure(self, response, "Could not create model"));
    return nb::make_tuple(id_from(response), kvr::op_success());
}

// (self, name, prefix_key, deployment_setting_key, then the optional fields
// below, in this order): a field is sent only when it is set.
nb::object get_or_create_app(const kvr::Call &call) {
    // Takes the raw call because of its argument count: index 0 is self, 1 to 3 are the required
    // fields and 4 to 10 the optional ones.
    nb::handle self = call[0];
    nb::dict body;
    body["name"] = call[1];
    body["prefix_key"] = call[2];
    body["deployment_setting_key"] = call[3];
    // Order matters: entry i is read from call[4 + i], so "env_variables" at i = 3 comes from
    // call[7]. A new field needs an entry here, a higher loop bound and a parameter at the same
    // place in the signature in add_model_calls.
    const char *optional[] = {"visible_name",     "description",    "startup_script", "env_variables",
                              "personal_secrets", "shared_secrets", "icon"};
    // Set means truthy, so "", {} and [] are left out just like None. A caller cannot use an empty
    // value to tell the console to clear a field.
    for (size_t i = 0; i < 7; ++i)
        if (truthy(call[4 + i])) body[optional[i]] = call[4 + i];
    nb::dict kw;
    // Sent as JSON and not as a form, since env_variables is a dict and the secrets are lists,
    // which JSON can carry as nested values.
    kw["json"] = body;
    nb::dict extra;
    extra["Content-Type"] = "application/json";
    nb::object response = send(self, "post", api_url(self, "apphost/apps/"), normal(self), kw, extra);
    if (!ok(response)) return nb::make_tuple(nb::none(), failure(self, response, "Could not create app"));
    return nb::make_tuple(id_from(response), kvr::op_success());
}

// Fetches one model through its own path. It stands outside the HOST_KINDS table because there is
// no app call to pair it with.
nb::object get_model_by_id(nb::handle self, nb::handle id) {
    nb::object path = fcat({nb::str("modelhost/models/"), kvr::path_segment(id, "A model id"), nb::str("/")});
    nb::object response = get(self, api_url(self, path));
    if (!ok(response)) {
        // The message is built at run time to include the id, so it cannot be one of the fixed
        // texts the shared helpers take.
        nb::object msg = fcat({nb::str("Could not get model. model_id "), to_str(id)});
        return nb::make_tuple(nb::none(), failure(self, response, msg));
    }
    nb::object convert = self.attr("response_converter").attr("convert_model_dict_to_model_meta");
    nb::object model = convert(response.attr("json")());
    return nb::make_tuple(model, kvr::op_success());
}

// Has three outcomes: the first service whose key matches with success, (None, the fetch's own
// result) when the list call failed, and (None, a "not found" error) when no key matched.
nb::object get_workflow_service_by_key(nb::handle self, nb::handle key) {
    // Uses the public method, which in turn calls get_external_services, so each lookup by key
    // costs one request for the full list.
    nb::object pair = self.attr("get_workflow_services")();
    nb::object items = pair[0], res = pair[1];
    if (!truthy(res.attr("success"))) return nb::make_tuple(nb::none(), res);
    for (nb::handle s : items)
        if (eq(s.attr("key"), key)) return nb::make_tuple(s, kvr::op_success());
    nb::object msg = fcat({nb::str("Service with key : "), to_str(key), nb::str(" not found")});
    nb::object err = kvr::op_error(msg);
    return nb::make_tuple(nb::none(), err);
}

nb::object get_experiment_service(nb::handle self, nb::handle key, nb::handle name) {
    // At least one of the two must be non-empty. Without this rule the loop below could match
    // nothing and the answer would be a misleading "not found".
    kvr::check(given(key) || given(name), "service_key or service_name must be provided");
    nb::object pair = self.attr("get_experiment_services")();
    nb::object items = pair[0], res = pair[1];
    if (!truthy(res.attr("success"))) return nb::make_tuple(nb::none(), res);
    // Key or name is enough, and list order decides between services. With services (key a, name
    // X) and (key b, name Y), asking for key b and name X returns the first, because its name
    // matches before the second is reached.
    for (nb::handle s : items) {
        if (given(key) && eq(s.attr("key"), key)) return nb::make_tuple(s, kvr::op_success());
        if (given(name) && eq(s.attr("name"), name)) return nb::make_tuple(s, kvr::op_success());
    }
    // Both values appear in the text even if only one was given.
    nb::object msg =
        fcat({nb::str("Service with key: "), to_str(key), nb::str(" name: "), to_str(name), nb::str(" not found")});
    nb::object err = kvr::op_error(msg);
    return nb::make_tuple(nb::none(), err);
}

// The source of all add-on lookups: services_of_kind calls it, and the workflow and experiment
// searches reach it through that. A changed return shape here would break them as well.
nb::object get_external_services(nb::handle self) {
    nb::object response = get(self, api_url(self, "externalservice/externalservices/"));
    nb::list out;
    if (!ok(response)) return nb::make_tuple(out, failure(self, response, "Could not get add-ons list."));
    nb::object convert = self.attr("response_converter").attr("convert_ext_svc_dict_to_external_svc");
    for (nb::handle d : response.attr("json")()) {
        nb::object svc = convert(d);
        // The converter may answer None for a record. Such records are skipped, which keeps None
        // out of the kind filter but can make the list shorter than the reply.
        if (!svc.is_none()) out.append(svc);
    }
    return nb::make_tuple(out, kvr::op_success());
}

// Passes true for token, so the caller gets the bare token and not the reply around it.
nb::object get_external_service_token(nb::handle self, nb::handle key) {
    return ext_svc_form_call(self, "externalservice/externalservices/auth/", key, "Could not get add-on token.",
                             true);
}

// Passes false for token, so the whole decoded reply is returned with no converter applied.
nb::object get_external_service_deployment_meta(nb::handle self, nb::handle key) {
    return ext_svc_form_call(self, "externalservice/externalservices/deployment-meta/", key,
                             "Could not get add-on deployment meta", false);
}

// The calls that models and apps both have, one row per kind: the console
// paths, the converter of each record, the names and the failure messages.
struct HostKind {
    // get_<kind>_prefixes, get_<kind>_prefix
    const char *prefixes_method, *prefix_method, *prefix_record, *prefixes_path, *prefix_converter, *prefixes_msg;
    // get_<kind>s, get_<kind>_by_prefix_and_name
    const char *list_method, *by_name_method, *meta_record, *name_arg, *name_msg, *list_path, *meta_converter,
        *list_msg;
    // the deployment list
    const char *deployments_method, *deployment_record, *deployments_path, *deployment_converter, *deployments_msg;
    // create_<kind>_meta_version
    const char *version_method, *version_record, *id_arg, *key_arg, *versions_path, *version_id_field,
        *version_converter, *version_msg;
    // get_<kind>_token, publish_<kind>_meta_version (the version path)
    const char *token_method, *auth_path, *token_msg, *publish_method, *publish_arg, *publish_msg;
};

// Rows run model first, then app, and the registration loops below follow that order. Designated
// initialisers must keep the order of the struct's fields, and a field left out would be a null
// pointer, which the std::string concatenations in the signatures cannot take.
const HostKind HOST_KINDS[] = {
    {.prefixes_method = "get_model_prefixes", .prefix_method = "get_model_prefix", .prefix_record = "ModelPrefix",
     .prefixes_path = "modelhost/model-prefixes/", .prefix_converter = "convert_model_prefix_dict_to_model_prefix",
     .prefixes_msg = "Could not get model prefix list.",
     .list_method = "get_models", .by_name_method = "get_model_by_prefix_and_name", .meta_record = "ModelMeta",
     .name_arg = "model_name", .name_msg = "model_name must not be None", .list_path = "modelhost/models/",
     .meta_converter = "convert_model_dict_to_model_meta", .list_msg = "Could not get model list.",
     .deployments_method = "get_model_deployments", .deployment_record = "ModelDeployment",
     .deployments_path = "modelhost/model-deployments/",
     .deployment_converter = "convert_model_deployment_dict_to_model_deployment",
     .deployments_msg = "Could not get model deployment list.",
     .version_method = "create_model_meta_version", .version_record = "ModelMetaVersion", .id_arg = "model_id",
     .key_arg = "deployment_key", .versions_path = "modelhost/model-versions/", .version_id_field = "model_meta_id",
     .version_converter = "convert_model_version_dict_to_model_version",
     .version_msg = "Could not create model version",
     .token_method = "get_model_token", .auth_path = "modelhost/model-auth/",
     .token_msg = "Could not get model auth token",
     .publish_method = "publish_model_meta_version", .publish_arg = "model_meta_version_id",
     .publish_msg = "Could not publish model meta version"},
    {.prefixes_method = "get_app_prefixes", .prefix_method = "get_app_prefix", .prefix_record = "AppPrefix",
     .prefixes_path = "apphost/app-prefixes/", .prefix_converter = "convert_app_prefix_dict_to_app_prefix",
     .prefixes_msg = "Could not get app prefix list.",
     .list_method = "get_apps", .by_name_method = "get_app_by_prefix_and_name", .meta_record = "AppMeta",
     .name_arg = "app_name", .name_msg = "app_name must not be None", .list_path = "apphost/apps/",
     .meta_converter = "convert_app_dict_to_app_meta", .list_msg = "Could not get app list.",
     .deployments_method = "get_app_deployment_settings", .deployment_record = "AppDeploymentSetting",
     .deployments_path = "apphost/app-deployments/",
     .deployment_converter = "convert_app_deployment_setting_dict_to_app_deployment_setting",
     .deployments_msg = "Could not get app deployment setting list.",
     .version_method = "create_app_meta_version", .version_record = "AppMetaVersion", .id_arg = "app_id",
     .key_arg = "deployment_setting_key", .versions_path = "apphost/app-versions/", .version_id_field = "app_meta_id",
     .version_converter = "convert_app_version_dict_to_app_version", .version_msg = "Could not create app version",
     .token_method = "get_app_token", .auth_path = "apphost/app-auth/", .token_msg = "Could not get app auth token.",
     .publish_method = "publish_app_meta_version", .publish_arg = "app_meta_version_id",
     .publish_msg = "Could not publish app meta version"},
};

// Prefixes and name lookups, model then app in each family.
void add_lookups(kvr::ClassBuilder &c) {
    // Each lambda captures a pointer to its row, not the loop variable. The table has static
    // storage, so the pointer stays valid for as long as the bound method can be called.
    for (const HostKind &k : HOST_KINDS)
        c.def(k.prefixes_method,
              "(self, with_write_access: bool = False, prefix: Optional[str] = None, prefix_key: Optional[str] = None) "
              "-> Tuple[List[" + std::string(k.prefix_record) + "], OPResult]",
              [k = &k](nb::handle self, nb::handle w, nb::handle p, nb::handle key) {
                  // The handles arrive in signature order: write access, prefix, prefix key.
                  // Changing the signature text alone would swap filters silently.
                  return prefix_list(self, k->prefixes_path, k->prefix_converter, k->prefixes_msg, w, p, key);
              });
    for (const HostKind &k : HOST_KINDS)
        c.def(k.prefix_method,
              "(self, prefix: Optional[str] = None, prefix_key: Optional[str] = None) -> Optional[" +
                  std::string(k.prefix_record) + "]",
              [k = &k](nb::handle self, nb::handle p, nb::handle key) {
                  // Passes the name of the list method, not its path, so the lookup runs through
                  // the method registered by the loop above.
                  return prefix_lookup(self, k->prefixes_method, p, key);
              });
    for (const HostKind &k : HOST_KINDS)
        c.def(k.by_name_method,
              "(self, prefix: str, " + std::string(k.name_arg) + ": str) -> Tuple[Optional[" + k.meta_record +
                  "], OPResult]",
              [k = &k](nb::handle self, nb::handle p, nb::handle n) {
                  // The method, keyword and message come from the same row, which keeps the
                  // keyword in step with the list method's signature.
                  return by_prefix_and_name(self, k->list_method, k->name_arg, p, n, k->name_msg);
              });
}

// Lists of models and apps, then of their deployments.
void add_lists(kvr::ClassBuilder &c) {
    for (const HostKind &k : HOST_KINDS)
        c.def(k.list_method,
              "(self, prefix_key: Optional[str] = None, prefix: Optional[str] = None, " + std::string(k.name_arg) +
                  ": Optional[str] = None) -> Tuple[List[" + k.meta_record + "], OPResult]",
              [k = &k](nb::handle self, nb::handle key, nb::handle p, nb::handle n) {
                  // In this signature prefix_key comes before prefix, the reverse of the prefix
                  // calls above. The lambda follows it, so positional callers depend on this
                  // order.
                  return filtered_list(self, k->list_path, k->name_arg, k->meta_converter, k->list_msg, key, p, n);
              });
    for (const HostKind &k : HOST_KINDS)
        c.def(k.deployments_method, "(self) -> Tuple[List[" + std::string(k.deployment_record) + "], OPResult]",
              [k = &k](nb::handle self) {
                  // Takes no filters, so the plain path goes to list_call without passing through
                  // prepared.
                  return list_call(self, api_url(self, k->deployments_path), k->deployment_converter,
                                   k->deployments_msg);
              });
}

// Versions, tokens and publishing.
void add_versions(kvr::ClassBuilder &c) {
    for (const HostKind &k : HOST_KINDS)
        c.def(k.version_method,
              "(self, " + std::string(k.id_arg) + ": int, " + k.key_arg + ": str, version: Optional[str] = None) "
              "-> Tuple[Optional[" + k.version_record + "], OPResult]",
              [k = &k](nb::handle self, nb::handle id, nb::handle key, nb::handle version) {
                  // The id has two names, id_arg in the Python signature and version_id_field in
                  // the form. The key has one, so key_arg serves as both, and renaming it for
                  // Python would also change what is sent.
                  return version_call(self, k->versions_path, k->version_id_field, id, k->key_arg, key, version,
                                      k->version_converter, k->version_msg);
              });
    for (const HostKind &k : HOST_KINDS)
        c.def(k.token_method,
              "(self, " + std::string(k.id_arg) + ": int, upload: bool) -> Tuple[Optional[str], OPResult]",
              [k = &k](nb::handle self, nb::handle id, nb::handle upload) {
                  // id_arg is both the Python argument and the form field here, so a rename
                  // changes the request too.
                  return token_call(self, k->auth_path, k->id_arg, id, upload, k->token_msg);
              });
}

void add_publishing(kvr::ClassBuilder &c) {
    for (const HostKind &k : HOST_KINDS)
        c.def(k.publish_method, "(self, " + std::string(k.publish_arg) + ": int) -> OPResult",
              [k = &k](nb::handle self, nb::handle id) {
                  // Reuses the path that creates versions as the head of the publish path, so that
                  // entry has to keep its trailing slash.
                  return publish_call(self, k->versions_path, id, k->publish_msg);
              });
}

// The region's add-on services of one kind: (name of the call, record class).
const std::pair<const char *, const char *> SERVICE_KINDS[] = {
    {"get_workflow_services", "WorkflowService"},
    {"get_experiment_services", "ExperimentService"},
    {"get_observability_services", "ObservabilityService"},
};

void add_services(kvr::ClassBuilder &c) {
    // record is copied into the lambda as a pointer to a string literal, which outlives the loop.
    // The class itself is looked up by that name when the method runs.
    for (const auto &[call, record] : SERVICE_KINDS)
        c.def(call, "(self) -> Tuple[List[" + std::string(record) + "], OPResult]",
              [record = record](nb::handle self) { return services_of_kind(self, record); });
    c.def("get_workflow_service_by_key", "(self, service_key: str) -> Tuple[Optional[WorkflowService], OPResult]",
          get_workflow_service_by_key);
    c.def("get_experiment_service",
          "(self, service_key: Optional[str] = None, service_name: Optional[str] = None) "
          "-> Tuple[Optional[ExperimentService], OPResult]",
          get_experiment_service);
    // Registered after the calls that depend on it. That works because they find it by attribute
    // when called, not when they are registered.
    c.def("get_external_services", "(self) -> Tuple[List[ExternalService], OPResult]", get_external_services);
    c.def("get_external_service_token", "(self, service_key: str) -> Tuple[Optional[str], OPResult]",
          get_external_service_token);
    c.def("get_external_service_deployment_meta", "(self, service_key: str) -> Tuple[Optional[dict], OPResult]",
          get_external_service_deployment_meta);
}

}  // namespace

// Adds the calls to a builder owned by the caller and does not finish it, so more methods can be
// added afterwards.
void add_model_calls(kvr::ClassBuilder &c) {
    add_lookups(c);
    // App removal and databases: plain values, failures raised.
    c.def("delete_app", "(self, app_id: int) -> str", delete_app);
    // app_version_id defaults to 0, so the app id and version in the query are enough to call it.
    c.def("delete_app_version", "(self, app_id: int, version: str, app_version_id: int = 0) -> str",
          delete_app_version);
    c.def("prepare_app_db", "(self, app_id: int, deployment_setting_key: str) -> Tuple[str, str]", prepare_app_db);
    c.def("remove_app_db", "(self, prefix_key: str, app_name: str, deployment_setting_key: str) -> None",
          remove_app_db);
    add_lists(c);
    // Creation.
    c.def("create_model", "(self, name: str, prefix_key: str) -> Tuple[Optional[int], OPResult]", create_model);
    c.def("get_or_create_app",
          "(self, name: str, prefix_key: str, deployment_setting_key: str, visible_name: Optional[str] = None, "
          "description: Optional[str] = None, startup_script: Optional[str] = None, "
          "env_variables: Optional[dict] = None, personal_secrets: Optional[List[str]] = None, "
          "shared_secrets: Optional[List[str]] = None, icon: Optional[str] = None) -> Tuple[Optional[int], OPResult]",
          get_or_create_app);
    add_versions(c);
    c.def("get_model_by_id", "(self, model_id: int) -> Tuple[Optional[ModelMeta], OPResult]", get_model_by_id);
    add_publishing(c);
    add_services(c);
}

}  // namespace deckcaller
