// Running steps: locally on the worksheet's frame with the data preparation
// engine, or on the worker in one request; the model API token of a
// predicting step; model files into the worker's model cache.
#include "common.hpp"

namespace leafwarden {

namespace {

// A run's message or details with the user information of the step's model
// API URL masked (kvr::masked_address_in): the step's description names that
// URL.
nb::object hide_url_password(nb::handle step, nb::handle text) {
    // Anything that is not a str goes back unchanged, and so does the text when the step has no
    // PREDICT_API_URL or reading it fails. Masking can therefore not turn a finished run into an
    // error.
    if (!PyUnicode_Check(text.ptr())) return nb::borrow(text);
    return kvr::try_except(
        [&]() -> nb::object {
            nb::object params = step.attr("step_params");
            nb::object url_key = step_param("PREDICT_API_URL");
            if (!PyDict_Check(params.ptr()) || !contains(params, url_key)) return nb::borrow(text);
            nb::object url = params[url_key];
            if (!PyUnicode_Check(url.ptr())) return nb::borrow(text);
            return kvr::masked_address_in(text, url);
        },
        [&](nb::python_error &) -> nb::object { return nb::borrow(text); });
}

// Returns the step with a result. Steps of another type, and predicting steps that already carry a
// token, pass straight through. Otherwise the URL's host picks a region, and that region is asked
// for a token by model id. Missing parameters raise, which run_step turns into an error result; an
// unknown host or a refused token comes back as a failed result.
nb::object handle_auth(nb::handle step) {
    nb::object ok = ok_result();
    nb::object StepType = kvr::g("StepType");
    if (!eq(step.attr("step_type"), StepType.attr("PREDICT_API"))) return nb::make_tuple(step, ok);
    nb::object params = step.attr("step_params");
    nb::object token_key = step_param("PREDICT_API_TOKEN");
    // A token key that is present but None counts as no token, so one is still fetched.
    if (contains(params, token_key) && !nb::object(params[token_key]).is_none()) return nb::make_tuple(step, ok);

    nb::object id_key = step_param("PREDICT_API_MODEL_ID"), url_key = step_param("PREDICT_API_URL");
    kvr::check(contains(params, id_key), "Either a api token or model id must be provided");
    kvr::check(contains(params, url_key), "Predict api url must be provided");
    nb::object Deckcaller = kvr::import_attr("kelvaracore.deckcaller", "Deckcaller");
    nb::object url = params[url_key];
    nb::object parsed = kvr::import_attr("urllib.parse", "urlparse")(url);
    // netloc keeps a port and user information where the URL has them, and the comparison below is
    // on the whole text. A URL with ":8443" after its host thus matches a region only if that
    // region's host_dns has the port too.
    nb::object dns = parsed.attr("netloc");
    kvr::check(truthy(dns), "Could not locate predict api dns");
    nb::object model_id = kvr::to_int(nb::object(params[id_key]));

    nb::object region = nb::none();
    // The first region with an equal host wins; the search stops there.
    for (nb::handle r : kvr::import_attr("kelvaracore.skyframe", "CloudRegions").attr("get_k8s_regions")()) {
        if (eq(r.attr("k8s_config").attr("host_dns"), dns)) {
            region = nb::borrow(r);
            break;
        }
    }
    if (region.is_none()) {
        // The message names the URL and its DNS part with the user
        // information masked: the DNS part is read from the masked URL, as
        // the parser's reading of the URL itself may end inside a password.
        nb::object shown = kvr::masked_address(url);
        nb::object shown_dns = truthy(kvr::address_user_info(url))
                                   ? nb::object(kvr::import_attr("urllib.parse", "urlparse")(shown).attr("netloc"))
                                   : dns;
        nb::object msg = kvr::fcat({nb::str("Unable to predict from url : "), shown,
                                    nb::str(" \nYou need to login for https://"), shown_dns,
                                    nb::str(" \nEnter your credentials from settings.")});
        return nb::make_tuple(step, kvr::op_error(msg));
    }
    nb::object reply = Deckcaller(nb::arg("region") = region)
                           .attr("get_model_token")(nb::arg("model_id") = model_id, nb::arg("upload") = false);
    nb::object token = reply[0], op = reply[1];
    if (!truthy(op.attr("success"))) return nb::make_tuple(step, op);
    // The token is written into the step's own parameter dict, so a second run of the same step
    // finds it and asks for none.
    params[token_key] = token;
    return nb::make_tuple(step, ok);
}

// Python errors raised inside the body become a failed OPResult, so callers check the result
// instead of catching. The timer starts before the pause and the token request, so both count
// towards the seconds in the message.
nb::object run_step(nb::handle self, nb::handle step_arg, nb::handle dpc_arg, nb::handle record_step) {
    nb::object step = nb::borrow(step_arg);
    return kvr::try_except(
        [&]() -> nb::object {
            nb::object dpc = dpc_arg.is_none() ? nb::object(kvr::g("ShapewrightC")()) : nb::borrow(dpc_arg);
            self.attr("timer").attr("start")();
            nb::object ws = worksheet(self);
            // The pause happens once and nothing is checked after it. If the frame is still
            // absent, reading ws.df further down raises and the step ends as an error result.
            if (!has_attr(ws, "df")) {
                kvr::log(kvr::logger_of(self), "warning", nb::str("Worksheet does not have df?"));
                kvr::sleep_hook(1);
            }
            nb::object auth = self.attr("_handle_auth")(step);
            // The variable lives outside this lambda, so the error handler names and masks the
            // step that handle_auth handed back.
            step = auth[0];
            nb::object op = auth[1];
            if (!truthy(op.attr("success"))) return op;
            // The frame is rebound after the engine has returned. When the engine raises, the
            // worksheet keeps the frame object it had and the step is not recorded.
            ws.attr("df") = dpc.attr("run_step")(ws.attr("df"), step);
            // Appended after the frame is set, so a recorded step is one whose result the
            // worksheet holds. With record_step false the frame still changes, but the list does
            // not show it.
            if (truthy(record_step)) ws.attr("step_list").attr("append")(step);
            nb::object msg = kvr::fcat({step.attr("get_friendly_name")(), nb::str(" completed in "),
                                  self.attr("timer").attr("seconds_passed")(), nb::str(" seconds")});
            return self.attr("success")(hide_url_password(step, msg));
        },
        [&](nb::python_error &e) -> nb::object {
            nb::object msg = kvr::fcat({step.attr("get_friendly_name")(), nb::str(" failed ("), e.value(), nb::str(")")});
            nb::object details = kvr::g("Err").attr("get_err_traceback")();
            return self.attr("error")(nb::arg("msg") = hide_url_password(step, msg),
                                      nb::arg("details") = hide_url_password(step, details));
        });
}

// Runs the steps in order and collects one result for each. run_step reports a failure instead of
// raising, so the loop goes on: with three steps and a failing second, three results come back and
// the third step has run on the frame the first one left.
nb::object run_step_list(nb::handle self, nb::handle step_list, nb::handle dpc, nb::handle reset_steps,
                         nb::handle record_step) {
    // Declared outside the guarded body, so results gathered before an error are kept. If the view
    // refresh fails after the first of three steps, the list holds that step's result and then the
    // error.
    nb::list results;
    return kvr::try_except(
        [&]() -> nb::object {
            // Must come before the loop, since the steps below add themselves to the list that is
            // reset here.
            if (truthy(reset_steps)) self.attr("reset_steps")();
            for (nb::handle step : step_list) {
                // With dpc None, run_step creates a new engine for each step; a passed engine is
                // shared by the whole list.
                results.append(self.attr("run_step")(step, nb::arg("dpc") = dpc, nb::arg("record_step") = record_step));
                self.attr("refresh_col_view_stat")();
            }
            return results;
        },
        [&](nb::python_error &e) -> nb::object {
            kvr::log(kvr::logger_of(self), "error", nb::str("Could not run steps"), true);
            results.append(kvr::op_error_from(nb::str("Could not run steps"), e));
            return results;
        });
}

// The model configuration names the files to send. A result of None from the upload is taken as
// success, and files the worker already has unmodified are passed over.
nb::object upload_model_files(nb::handle self, nb::handle model_conf_path) {
    nb::object files = kvr::g("Seerreader")(nb::arg("model_conf_path") = model_conf_path).attr("get_model_artifact_list")();
    nb::object op = kvr::g("api_manager_glbl")
                        .attr("upload_files")(nb::arg("client_path_list") = files,
                                              nb::arg("node_path") = kvr::g("Baseglyphs").attr("NODE_MODEL_CACHE_PATH"),
                                              nb::arg("client_path_to_cut") = nb::none(), nb::arg("recursive") = false,
                                              nb::arg("skip_unmodified_files") = true,
                                              nb::arg("wirecaller") = self.attr("wirecaller"));
    // A failed upload is reported, not covered by a success.
    if (!op.is_none() && !truthy(op.attr("success"))) return op;
    return ok_result();
}

// Sends the whole list in one request and gets one result for it, unlike run_step_list with its
// result per step. The local frame and step list are not touched here.
nb::object run_step_list_on_node(nb::handle self, nb::handle step_list, nb::handle reset_steps) {
    nb::list dicts;
    // The request takes plain attribute dicts, not Step objects. These are the steps' live dicts,
    // so a change to one before the request is sent would change the step too.
    for (nb::handle step : step_list) dicts.append(step.attr("__dict__"));
    nb::object request = kvr::g("RunStepsRequest")(nb::arg("step_dict_list") = dicts, nb::arg("reset_steps") = reset_steps);
    return kvr::g("api_manager_glbl").attr("get_op_result")(nb::arg("wirecaller") = self.attr("wirecaller"),
                                                        nb::arg("request") = request);
}

}  // namespace

namespace {

auto has_node_only_step(nb::handle step_list) {
    return nb::object(kvr::g("ShapewrightC").attr("has_node_only_step")(step_list));

}

}  // namespace

void add_step_runs(kvr::ClassBuilder &c) {
    c.def_static("_handle_auth", "(step: Step) -> tuple[Step, OPResult]", handle_auth);
    c.def("run_step", "(self, step: Step, dpc: Optional[ShapewrightC] = None, record_step=True) -> OPResult", run_step);
    c.def("run_step_list",
          "(self, step_list: list[Step], dpc: Optional[ShapewrightC] = None, reset_steps=False, record_step=True) "
          "-> list[OPResult]",
          run_step_list);
    c.def("_upload_model_files", "(self, model_conf_path: str) -> OPResult", upload_model_files);
    c.def("run_step_list_on_node", "(self, step_list: list[Step], reset_steps=False) -> OPResult",
          run_step_list_on_node);
    c.def_static("has_node_only_step", "(step_list: list[Step]) -> bool", has_node_only_step);
}

}  // namespace leafwarden
