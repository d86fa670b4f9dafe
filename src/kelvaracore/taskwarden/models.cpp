// Model building, registration and search on the worker process, and the
// prediction steps with the model API session token.
#include "common.hpp"

namespace taskwarden {

namespace {

using H = nb::handle;

// This is Python's mangled name for __create_model_response in class Process, and it must match
// the name the constructor sets to None. send_create overwrites it with each reply, status polls
// included; build_model reads its result from it, and register_model uses it to decide whether
// there is a build to register.
const char *RESPONSE_ATTR = "_Process__create_model_response";

// The text begins in mid-sentence because the number of minutes is put before it: "did not finish
// in 301 minutes. Please do...".
const char *TIMEOUT_TAIL =
    " minutes. Please do one or more of the following:\n"
    "- Increase time-out minutes by passing timeout_min=xxx parameter\n"
    "- Check model log files on Worker under ~/models/model_name/date/logs/*.log\n"
    "- Check model configuration and limit algorithms for complex problems to speed up training\n"
    "- Check training data to make sure it contains relevant and sufficient data\n";

// The caller must have ruled out a None configuration, as build_model does before each call.
bool completed(nb::handle model_conf) {
    return eq(model_conf.attr("state"), kvr::g("Baseglyphs").attr("MODEL_STATE_COMPLETED"));
}

// Sends a create-model request and keeps the reply as the last build reply.
nb::object send_create(nb::handle self, nb::handle request) {
    nb::object m = manager(self);
    nb::object reply = requests().attr("get_response")(nb::arg("wirecaller") = m.attr("wirecaller"),
                                                       nb::arg("request") = request);
    // The type is checked before the reply is stored, so a reply of another kind leaves the
    // previous one in place.
    kvr::check(is_instance(reply, kvr::g("CreateModelResponse")));
    // The reply is kept before its success is judged. A failed build therefore replaces an earlier
    // good one, and register_model then refuses instead of registering the older model.
    self.attr(RESPONSE_ATTR) = reply;
    kvr::check(!reply.attr("op_result").is_none());
    return reply;
}

// Since this never returns, build_model can treat the code after the call as the successful case.
// The worker's messages travel in the SystemError.
[[noreturn]] void build_failed(nb::handle op) {
    kvr::raise_obj(PyExc_SystemError, fcat({nb::str("Could not build model.\n"), to_str(op.attr("msgs"))}));
}

}  // namespace

namespace {

// The call is passed on to the region of the handle's worker with all arguments unchanged. predict
// gives only api_url, so the defaults in the registered signature apply there: no upload, no
// token, three retries.
auto get_model_api_session_token(H self, H api_url, H for_upload, H token, H retry) {
    return self.attr("worker").attr("region").attr("get_model_api_session_token")(
        nb::arg("api_url") = api_url, nb::arg("for_upload") = for_upload, nb::arg("token") = token,
        nb::arg("retry") = retry);

}

}  // namespace

// The defaults stand in the signature text; the C++ function takes each argument as a plain handle
// and has none of its own.
void add_session_token(kvr::ClassBuilder &c) {
    c.def("get_model_api_session_token", "(self, api_url: str, for_upload=False, token: str | None = None, retry=3) -> str | None",
          get_model_api_session_token,
          "See Region.get_model_api_session_token.");
}

namespace {

nb::object build_model(H self, H model_config_in, H timeout_min) {
    kvr::log(kvr::logger_of(self), "info", nb::str("Starting to build AI model"));
    nb::object model_config =
        dict_argument(model_config_in, "Please provide a model configuration",
                      "Wrong model config. Please provide a dict, json string or path to a json file");
    nb::object model_conf = kvr::g("ModelConfig").attr("load")(model_config);
    // The test is for truth, not just None, so any falsy result of the load stops the build before
    // a request is sent.
    if (!truthy(model_conf)) kvr::raise(PyExc_ValueError, "Could not load model configuration");
    // With status_check false this request starts the build. Its reply may already report
    // completion, in which case the polling below is skipped.
    nb::object reply = send_create(
        self, kvr::g("CreateModelRequest")(nb::arg("model_conf") = model_conf, nb::arg("status_check") = false));
    nb::object op = reply.attr("op_result");
    if (!truthy(op.attr("success"))) build_failed(op);
    kvr::check(!reply.attr("model_conf").is_none());
    if (!completed(reply.attr("model_conf"))) {
        // Polls carry the configuration the worker sent back, not the one loaded from the
        // argument. The request is made once and reused for every poll.
        nb::object status = kvr::g("CreateModelRequest")(nb::arg("model_conf") = reply.attr("model_conf"),
                                                    nb::arg("status_check") = true);
        int failed = 0;
        // A monotonic clock keeps the time-out unaffected by changes to the system time. It starts
        // after the first reply, so the time spent on the starting request doesn't count.
        double start = kvr::monotonic_hook();
        for (;;) {
            kvr::sleep_hook(20);
            reply = send_create(self, status);
            op = reply.attr("op_result");
            if (!truthy(op.attr("success"))) {
                // Three failed polls in a row are tolerated: they raise the count from 0 to 3, and
                // the fourth ends the build. The `continue` skips the time-out test, but only for
                // those few rounds. An exception from the request itself isn't counted and leaves
                // at once.
                if (failed >= 3) build_failed(op);
                ++failed;
                continue;
            }
            // A successful poll clears the count, so only consecutive failures add up.
            failed = 0;
            kvr::check(!reply.attr("model_conf").is_none());
            // Completion is tested before the time-out, so a build found finished on a late poll
            // is still accepted.
            if (completed(reply.attr("model_conf"))) break;
            nb::object ratio = nb::float_(kvr::seconds_since(start) / 60.0);
            // Minutes are cut to a whole number and compared with "greater than", so the limit
            // gives up to a minute more: with timeout_min 300, 300.9 becomes 300 and polling goes
            // on, while 301.0 raises.
            nb::object minutes = kvr::import_attr("builtins", "int")(ratio);
            nb::object over = kvr::take(PyObject_RichCompare(minutes.ptr(), timeout_min.ptr(), Py_GT));
            if (truthy(over))
                kvr::raise_obj(PyExc_TimeoutError, fcat({nb::str("AI Model building did not finish in "),
                                                         minutes, nb::str(TIMEOUT_TAIL)}));
        }
    }
    // This is the reply of the latest send_create: the first one when the build completed at once,
    // otherwise the last poll.
    nb::object last = self.attr(RESPONSE_ATTR);
    kvr::log(kvr::logger_of(self), "info", nb::str("AI model build completed"));
    nb::object conf = last.attr("model_conf");
    kvr::check(!conf.is_none());
    // Errors in a completed build are logged and the configuration is still returned, so callers
    // should look at its errors field. register_model refuses such a build.
    if (truthy(conf.attr("errors")))
        kvr::log(kvr::logger_of(self), "info", fcat({nb::str("Error occurred while building full-fledged model:\n"),
                             to_str(conf.attr("errors"))}));
    // The comparison is with None so that a score of 0 is logged too.
    if (!conf.attr("score").is_none())
        kvr::log(kvr::logger_of(self), "info", fcat({nb::str("Model score: "), to_str(conf.attr("score"))}));
    return conf;

}

auto register_model(H self) {
    nb::object last = self.attr(RESPONSE_ATTR);
    // The tests run from the outside in: a reply exists, its operation succeeded, it holds a
    // configuration, and that has no errors. Each relies on the one before, so their order
    // matters.
    if (last.is_none())
        kvr::raise(PyExc_SystemError, "Cannot register model. There is no previously built AI model");
    kvr::check(!last.attr("op_result").is_none());
    if (!truthy(last.attr("op_result").attr("success")))
        kvr::raise(PyExc_SystemError, "Cannot register model. The latest AI model build was not successful");
    nb::object conf = last.attr("model_conf");
    kvr::check(!conf.is_none());
    if (truthy(conf.attr("errors")))
        kvr::raise(PyExc_SystemError, "Cannot register model. The latest AI model build had errors");
    kvr::log(kvr::logger_of(self), "info", nb::str("Registering last built AI model\n"
                           "(Using mlflow database which was configured during model build)"));
    // Only the model folder is sent; the worker gets nothing else from the stored configuration.
    nb::object request = kvr::g("RegisterModelRequest")(nb::arg("model_dir") = conf.attr("model_dir"));
    nb::object op = requests().attr("get_op_result")(nb::arg("wirecaller") = wirecaller(self),
                                                     nb::arg("request") = request);
    // A refused registration is logged, not raised, and the method returns None either way, so the
    // caller can't tell the outcome from the result.
    if (truthy(op.attr("success")))
        kvr::log(kvr::logger_of(self), "info", nb::str("AI model registered successfully"));
    else
        kvr::log(kvr::logger_of(self), "info", fcat({nb::str("Could not register AI model.\n"), to_str(op.attr("msgs"))}));

}

nb::object find_model(H self, H model_text) {
    // The search text travels base64-encoded, and at most 100 results are asked for, with no
    // request for further ones.
    nb::object request = kvr::g("SearchModelsRequest")(nb::arg("filter_string_b64") = kvr::b64_from_text(model_text),
                                                  nb::arg("max_results") = 100);
    nb::object reply = requests().attr("get_response")(nb::arg("wirecaller") = wirecaller(self),
                                                       nb::arg("request") = request);
    nb::object op = reply.attr("op_result");
    // A missing op_result counts as a failed search. Failure gives None without a log line, so it
    // differs from a successful search only by the result.
    if (truthy(op) && truthy(op.attr("success"))) return reply.attr("model_search_results");
    return nb::none();

}

}  // namespace

void add_models(kvr::ClassBuilder &c) {
    c.def("build_model", "(self, model_config: dict | str, timeout_min=300) -> ModelConfig | None", build_model,
          "Builds a machine learning model on the worker using the provided configuration.\n\n"
          "Args:\n"
          "    model_config (dict | str): The model configuration: a dict, a JSON string or the path of a JSON file.\n"
          "    timeout_min (int): Maximum number of minutes to wait for the build.\n\n"
          "Returns:\n"
          "    ModelConfig: The configuration of the completed build, with its state, score and model folder.");
    c.def("register_model", "(self)", register_model,
          "Registers the last built AI model, making it available in MLFlow or related model registries.");
    c.def("find_model", "(self, model_text: str) -> ModelSearchResults | None", find_model,
          "Searches for models that match a given text query using MlFlow.\n\n"
          "Args:\n"
          "    model_text (str): The search text or query.\n\n"
          "Returns:\n"
          "    ModelSearchResults: The matching models, or None when the search did not succeed.");
}

namespace {

auto predict_member(H self, H api_url, H api_token, H column_names, H new_column_name, H ground_truth_col, H model_id,
             H batch_size, H compression_algo) {
    // A missing URL, like a missing token below, is logged and ends the call without an exception;
    // no step is run.
    if (!truthy(api_url)) {
        kvr::log(kvr::logger_of(self), "error", "Please enter api_url.");
        return;
    }
    nb::object token = nb::borrow(api_token);
    // An empty token is treated like None and leads to a session token being requested. The second
    // test is needed because that request may return None.
    if (!truthy(token)) {
        token = self.attr("get_model_api_session_token")(nb::arg("api_url") = api_url);
        if (!truthy(token)) {
            kvr::log(kvr::logger_of(self), "error", 
                "No model API session token obtained, please try again or request a regular model API token");
            return;
        }
    }
    nb::dict d;
    d[param("PREDICT_API_URL")] = api_url;
    d[param("PREDICT_API_TOKEN")] = token;
    // These optional values are tested for truth, so an empty list, an empty string or 0 is left
    // out just like None: batch_size 0 sends no batch size, and model_id 0 no model id.
    if (truthy(column_names)) d[param("COLUMN_LIST")] = column_names;
    if (truthy(new_column_name)) d[param("NEW_COLUMN_NAME")] = new_column_name;
    if (truthy(ground_truth_col)) d[param("PREDICT_API_GROUND_TRUTH_COL")] = ground_truth_col;
    if (truthy(model_id)) d[param("PREDICT_API_MODEL_ID")] = model_id;
    if (truthy(batch_size)) d[param("PREDICT_API_BATCH_SIZE")] = batch_size;
    // Only None is left out here, so an empty string is passed on as a value the caller chose.
    if (!compression_algo.is_none()) d[param("COMPRESSION_ALGO")] = compression_algo;
    self.attr("run_step")(make_step("PREDICT_API", d));

}

auto predict_with_offline_model(H self, H column_names, H new_column_name, H future_horizon, H mlflow_model_uri, H model_conf_path,
             H model_conf, H problem_type) {
    nb::dict d;
    // Each row pairs a StepParam name with its argument, so a new option needs a row here as well
    // as a parameter in the signature. The handles are borrowed and used only during this call.
    std::pair<const char *, H> items[] = {{"COLUMN_LIST", column_names},
                                          {"NEW_COLUMN_NAME", new_column_name},
                                          {"MODEL_FORECAST_HORIZON", future_horizon},
                                          {"NODE_MODEL_MLFLOW_MODEL_URI", mlflow_model_uri},
                                          {"MODEL_CONF_FILE", model_conf_path},
                                          {"MODEL_CONF", model_conf},
                                          {"MODEL_PROBLEM_TYPE", problem_type}};
    // Unlike most options of predict, values are dropped only when None: a future_horizon of 0 or
    // an empty column list goes into the step. With no arguments given, the step gets an empty
    // dict.
    for (auto &kv : items)
        if (!kv.second.is_none()) d[param(kv.first)] = kv.second;
    self.attr("run_step")(make_step("NODE_PREDICT", d));

}

}  // namespace

// Both signatures list their parameters in the same order as the C++ functions; keep the two in
// step when adding one.
void add_predict(kvr::ClassBuilder &c) {
    c.def("predict",
          "(self, api_url: str, api_token: str | None = None, column_names: list[str] | None = None, "
          "new_column_name: str | None = None, ground_truth_col: str | None = None, model_id: int | None = None, "
          "batch_size: int | None = None, compression_algo: str | None = None)",
          predict_member,
          "Runs predictions against a deployed model API endpoint.\n\n"
          "Args:\n"
          "    api_url (str): The model API URL.\n"
          "    api_token (str, optional): The API's access token; obtained automatically when not given.\n"
          "    column_names (list[str], optional): The columns to use as input features.\n"
          "    new_column_name (str, optional): The name of the new prediction column.\n"
          "    ground_truth_col (str, optional): A column the predictions are compared with.\n"
          "    model_id (int, optional): A particular model id to query when several versions exist.\n"
          "    batch_size (int, optional): The batch size of the prediction requests.\n"
          "    compression_algo (str, optional): A compression for the data transfer.");
    c.def("predict_with_offline_model",
          "(self, column_names: list[str] | None = None, new_column_name: str | None = None, "
          "future_horizon: int | None = None, mlflow_model_uri: str | None = None, model_conf_path: str | None = None, "
          "model_conf: str | None = None, problem_type: str | None = None)",
          predict_with_offline_model,
          "Makes predictions using an offline model available locally (e.g., MLflow model URI).\n\n"
          "Args:\n"
          "    column_names (list[str], optional): The input feature columns.\n"
          "    new_column_name (str, optional): The prediction column's name.\n"
          "    future_horizon (int, optional): For forecasting, how many steps ahead to predict.\n"
          "    mlflow_model_uri (str, optional): The URI of the MLflow model.\n"
          "    model_conf_path (str, optional): The path of a model configuration file.\n"
          "    model_conf (str | dict, optional): A model configuration as JSON or a dictionary.\n"
          "    problem_type (str, optional): The kind of problem (classification, regression, forecasting...).");
}

}  // namespace taskwarden
