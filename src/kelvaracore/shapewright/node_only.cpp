// Which step lists need a worker: worker-only kinds, joins with data that is
// not held in memory, and code whose last function (or snippet) declares that
// it needs one. Also the comparison of a worksheet's step lists, and the
// snippets that steps use from more than one path under one name.
#include "common.hpp"

namespace sw {

namespace {

// Goes through text, so the kind is judged by its printed form.
bool starts_node(nb::handle kind) { return truthy(to_str(kind).attr("startswith")(S("NODE_"))); }

nb::object decode_code(nb::handle value) {
    return kvr::text_from_b64(to_str(value));
}

// Stops at the first step that needs a worker, so later steps are not examined and their code is
// not parsed. An empty list gives false.
bool needs_worker(nb::handle step_list) {
    nb::object StepType = kvr::g("StepType");
    bool answer = false;
    for (nb::handle step : step_list) {
        if (truthy(step.attr("will_run_on_node"))) return true;
        nb::object kind = step.attr("step_type");
        if (eq(kind, StepType.attr("JOIN"))) {
            // The connection has to be resolved to learn its class; a join with an in-memory one
            // does not count and the loop moves on.
            nb::object conf = kvr::g("ConnConfFactory").attr("create_or_get")(step.attr("get_conn_conf")());
            if (!is_instance(conf, kvr::g("InMemoryConnConf"))) return true;
        }
        if (!eq(kind, StepType.attr("RUN_CODE"))) continue;
        if (!has_step_param(step, "SNIPPET_PATH")) {
            nb::object code = kvr::g("ShapewrightC").attr("get_custom_code_block")(step);
            nb::object meta = kvr::g("CodeMetaUtil");
            // The last function decides. If a helper higher up in the code declares the need and
            // the last function does not, this step does not ask for a worker.
            nb::object name = meta.attr("get_last_function_name")(code);
            answer = truthy(meta.attr("is_worker_required")(code, name));
            if (answer) return true;
        } else {
            nb::object path = step_param(step, "SNIPPET_PATH");
            // A snippet's code is read from the step itself, where it is held as base64; the path
            // is passed along with it.
            nb::object code = decode_code(step_param(step, "CODE_BLOCK"));
            static kvr::Lazy helper("kelvaracore.clipkit", "SnippetHelper");
            nb::object snippet = helper.attr("get_snippet_meta")(nb::arg("snippet_path") = path,
                                                                 nb::arg("code_block") = code);
            if (truthy(snippet.attr("worker_required"))) return true;
        }
    }
    return answer;
}

// For current [A, B], a fresh [A, C, D] differs at index 1 and starts over, while [A, B, D] only
// extends the list and keeps what has run.
nb::object analyze_node_sync_steps(nb::handle current, nb::handle fresh) {
    // Looked up by name on the class, so renaming has_node_only_step in the registration below
    // would break this call.
    bool need = truthy(kvr::g("ShapewrightC").attr("has_node_only_step")(fresh));
    Py_ssize_t n_cur = length(current), n_new = length(fresh);
    // A shorter list means steps were removed, and it also keeps the loop below from indexing past
    // the end of fresh.
    bool start_over = n_new < n_cur;
    for (Py_ssize_t i = 0; !start_over && i < n_cur; ++i) {
        nb::object a = kvr::own(current[i]), b = kvr::own(fresh[i]);
        // Compares the attributes, so separate step objects with equal contents count as the same
        // step.
        start_over = !eq(a.attr("__dict__"), b.attr("__dict__"));
    }
    bool catch_up = false;
    if (start_over) {
        // After a restart the whole fresh list has to run again, so the need of any step in it
        // counts.
        catch_up = need;
    } else {
        // The shared steps are unchanged, so only the appended ones are checked, by the prefix of
        // their kind. With nothing appended the answer stays false.
        for (Py_ssize_t i = n_cur; i < n_new && !catch_up; ++i)
            catch_up = starts_node(kvr::own(fresh[i]).attr("step_type"));
    }
    return nb::make_tuple(nb::bool_(need), nb::bool_(catch_up), nb::bool_(start_over));
}

nb::object duplicate_snippets(nb::handle steps_list) {
    static kvr::Lazy Path("pathlib", "Path");
    nb::object StepType = kvr::g("StepType");
    nb::list paths, names;
    for (nb::handle step : steps_list) {
        if (!eq(step.attr("step_type"), StepType.attr("RUN_CODE")) || !has_step_param(step, "SNIPPET_PATH")) continue;
        nb::object path = step_param(step, "SNIPPET_PATH");
        nb::object name = Path(path).attr("stem");
        // Each path is kept once, so a snippet used by several steps is not a duplicate by itself.
        if (!contains(paths, path)) paths.append(path);
        // Compares with the paths met so far, this one included, hence the test that p differs.
        // The steps a/clean.py, b/clean.py and a/clean.py give "clean" at the second, and the
        // check on names keeps the third from adding it again.
        for (nb::handle p : paths) {
            if (eq(Path(p).attr("stem"), name) && !eq(p, path) && !contains(names, name)) names.append(name);
        }
    }
    return names;
}

}  // namespace

void add_node_only(kvr::ClassBuilder &c) {
    c.def_static("has_node_only_step", "(step_list: list[Step]) -> bool", needs_worker,
                 "True when at least one step of the list needs a worker.");
    c.def_static("analyze_node_sync_steps", "(current_steps_list: list[Step], new_steps_list: list[Step])",
                 analyze_node_sync_steps,
                 "(needs a worker, the worker has to catch up, the worker has to start over) for a new step list.");
    c.def_static("get_duplicate_snippets", "(steps_list: list[Step]) -> list[str]", duplicate_snippets,
                 "Names of the snippets that the steps use from more than one path.");
}

}  // namespace sw
