// Trial runs of a workflow's tasks from the author's machine: each task
// script runs once on a new worker, one after the other, with a banner per
// task and a summary; workers are terminated or kept as the caller asks.
#include "common.hpp"

namespace chainkit {

namespace {

// Gives a rule of 93 copies of the first character of `ch`, so "-" and "*" work as they stand and
// a longer string would lose the rest.
nb::object line(const char *ch) { return S(std::string(93, ch[0])); }
void say(nb::handle text) { kvr::print_to("stdout", text); }
void print_banner(const char *ch, nb::handle text) {
    say(fcat({S("\n"), line(ch)}));
    say(text);
    say(fcat({line(ch), S("\n")}));
}

void workflow_info(nb::handle msg) { kvr::log(workflows_logger(), "info", msg); }

// The task names: the list's (trimmed, repeats kept) or the flow's (trimmed,
// each once).
nb::list task_names(nb::handle dag_flow, nb::handle task_list) {
    nb::list names;
    if (truthy(task_list)) {
        // Repeats are kept here on purpose of the list: ["a", " a "] becomes "a", "a", and that
        // task runs twice.
        for (nb::handle name : task_list) names.append(to_str(name).attr("strip")());
        return names;
    }
    for (nb::handle group : parse_flow(dag_flow))
        for (nb::handle name : group) {
            nb::object n = to_str(name).attr("strip")();
            // The search through the list keeps first-seen order: groups [a, b] and [b, c] give a,
            // b, c.
            if (!contains(names, n)) names.append(n);
        }
    return names;
}

// Resolves the whole list before anything is started, so one missing file raises FileNotFoundError
// while no task has run yet.
nb::list task_files(nb::handle files_path, nb::handle names) {
    nb::list files;
    for (nb::handle name : names) {
        nb::object found = existing_task_file(files_path, name);
        if (found.is_none())
            kvr::raise_obj(PyExc_FileNotFoundError, fcat({S("No task file ("), name, S(".py, "), name,
                                                          S(".sh) found for '"), name, S("'.")}));
        // The folder is dropped here because run_task receives it separately as files_path.
        files.append(kvr::os_path().attr("basename")(found));
    }
    return files;
}

// Builds the worker configuration of one task as a dict: the default's set fields, overlaid with
// those of the custom entries whose name matches the file. Each task gets its own dump, so an
// override for one task does not reach the next.
nb::object run_config(nb::handle task_file, nb::handle default_config, nb::handle custom) {
    nb::object config = default_config.attr("model_dump")(nb::arg("exclude_none") = true);
    if (!truthy(custom)) return config;
    // The part before the first dot is what custom entries are matched against: "load.py" is
    // matched by an entry named "load".
    nb::object stem = kvr::own(task_file.attr("split")(".")[0]);
    // The loop does not stop at a match, so with two entries for one task both are applied in
    // order and the later one wins on shared fields.
    for (nb::handle entry : custom) {
        nb::object name = kvr::own(entry[0]);
        if (!eq(name, stem)) continue;
        workflow_info(fcat({S("Task "), name, S(" has a custom worker configuration, overriding.")}));
        // Leaving out None fields keeps an unset custom field from wiping a default: default {x:
        // 1, y: 2} with custom x=None, y=3 gives {x: 1, y: 3}. The update is shallow, so a nested
        // value is replaced whole.
        config.attr("update")(kvr::own(entry[1]).attr("model_dump")(nb::arg("exclude_none") = true));
    }
    return config;
}

// The file lists take in every finished task, while the worker lists hold just the workers left
// running. A worker list can therefore be shorter than its file list.
struct Outcome {
    nb::list success_files, failed_files, success_workers, failed_workers;
};

void on_success(Outcome &o, nb::handle task_file, nb::handle worker, nb::handle terminate_on_success) {
    o.success_files.append(task_file);
    workflow_info(fcat({S("Task successful: "), task_file}));
    // A success that comes without a worker still counts in the summary, but there is nothing to
    // terminate or hand back.
    if (worker.is_none()) return;
    if (truthy(terminate_on_success)) {
        workflow_info(fcat({S("Terminating "), worker.attr("name"),
                   S(" since task is successful and terminate_on_success=True.")}));
        worker.attr("terminate")("Task successful");
    } else {
        o.success_workers.append(worker);
        workflow_info(fcat({S("Not terminating "), worker.attr("name"),
                   S(" since task is successful and terminate_on_success=False.")}));
    }
}

// A run that failed before its worker existed is reported without one.
void on_failure(Outcome &o, nb::handle task_file, nb::handle worker, nb::handle terminate_on_failed) {
    o.failed_files.append(task_file);
    if (worker.is_none()) {
        print_banner("*", fcat({S("*** TASK FAILED: "), task_file}));
        return;
    }
    if (truthy(terminate_on_failed)) {
        kvr::log(workflows_logger(), "warning", fcat({S("Terminating failed task worker "), worker.attr("name"),
                                                      S(" since terminate_on_failed=True.")}));
        worker.attr("terminate")("Task failed");
    } else {
        workflow_info(fcat({S("Not terminating "), worker.attr("name"),
                   S(" since task failed and terminate_on_failed=False.")}));
        o.failed_workers.append(worker);
    }
    // This comes after a possible termination, so the worker object must still answer name and
    // instance_id at that point.
    print_banner("*", fcat({S("*** TASK FAILED: "), task_file, S(" on "), worker.attr("name"), S(" (instance_id: "),
                            worker.attr("instance_id"), S(")")}));
}

void print_summary(const Outcome &o) {
    say(fcat({S("\n"), line("-")}));
    // An empty list prints no heading; with no tasks at all just the two rules appear.
    if (length(o.success_files) > 0) say(fcat({S("Successful Tasks: "), S(", ").attr("join")(o.success_files)}));
    if (length(o.failed_files) > 0) say(fcat({S("*** Failed Tasks: "), S(", ").attr("join")(o.failed_files)}));
    say(fcat({line("-"), S("\n")}));
}

}  // namespace

nb::object test_tasks(nb::handle dag_flow, nb::handle task_list, nb::handle files_path_arg,
                      nb::handle default_worker_config, nb::handle custom_worker_configs,
                      nb::handle terminate_on_success, nb::handle terminate_on_failed) {
    // These two checks together demand exactly one source of names. They go by truthiness, so an
    // empty list counts as not given, just like None.
    if (!truthy(dag_flow) && !truthy(task_list))
        kvr::raise(PyExc_ValueError, "Either dag_flow or task_list must be provided.");
    if (truthy(dag_flow) && truthy(task_list))
        kvr::raise(PyExc_ValueError, "Only one of dag_flow or task_list can be provided.");
    if (default_worker_config.is_none()) kvr::raise(PyExc_ValueError, "No default_worker_config provided");
    // An owning reference is needed because the variable may be rebound below to the new string
    // from getcwd.
    nb::object files_path = nb::borrow(files_path_arg);
    if (files_path.is_none()) {
        files_path = kvr::g("os").attr("getcwd")();
        workflow_info(fcat({S("Defaulting files_path to "), files_path}));
    }
    nb::list files = task_files(files_path, task_names(dag_flow, task_list));
    // This is Python's `terminate_on_success and terminate_on_failed`: run_task is told to
    // terminate on completion when both are truthy. With True and False it gets False, and the
    // worker's fate is left to on_success and on_failure, which know the outcome.
    nb::handle on_completion = truthy(terminate_on_success) ? terminate_on_failed : terminate_on_success;
    nb::object run_task = kvr::import_attr("importlib", "import_module")("kelvaracore").attr("run_task");
    Outcome o;
    // A task that reports failure does not end the loop; the tasks after it still run.
    for (nb::handle task_file : files) {
        print_banner("-", fcat({S("Starting to run: "), task_file}));
        nb::object config = run_config(task_file, default_worker_config, custom_worker_configs);
        // The result must unpack into two values: the worker, which may be None, and the success
        // flag.
        std::vector<nb::object> pair = unpack(
            run_task(nb::arg("file_name") = task_file, nb::arg("files_path") = files_path,
                     nb::arg("worker_config") = config, nb::arg("terminate_on_completion") = on_completion),
            2);
        if (truthy(pair[1]))
            on_success(o, task_file, pair[0], terminate_on_success);
        else
            on_failure(o, task_file, pair[0], terminate_on_failed);
    }
    print_summary(o);
    // Just the kept workers are returned, successful ones first; stopping them is now up to the
    // caller.
    return nb::make_tuple(o.success_workers, o.failed_workers);
}

}  // namespace chainkit
