// A script run as a task on a worker made for it (upload, run, follow,
// terminate), and the worker shortcuts of the `regions` facade. A task's
// failures are logged and reported as (worker, False), never raised.
#include "common.hpp"

namespace zonewarden {

namespace {

// Reads two attributes of the worker, so it raises when given None; log_task_failure, which may
// hold no worker yet, therefore calls it under try_except.
nb::object worker_text(nb::handle worker) {
    return fcat({worker.attr("name"), S(" (instance_id: "), worker.attr("instance_id"), S(")")});
}

// The arguments of one run_task call, bundled so the steps can pass them on together. The members
// are plain handles that own nothing: a Task must not outlive the call whose arguments it points
// to.
struct Task {
    nb::handle file_name, files_path, upload_files, file_path_on_worker, worker_config, terminate_on_completion,
        capture_task_output, python_venv_name, max_files_to_upload;
};

// Runs before a worker is created, so a contradictory call costs no machine. Exactly one way of
// naming the script is accepted: file_name when uploading, file_path_on_worker when not. With
// upload_files=True, file_name="a.py" and file_path_on_worker="/x/a.py", the first check passes
// and the second raises. The ValueError does not reach the caller of region_run_task, which turns
// it into (None, False).
void check_task_arguments(const Task &t) {
    if (truthy(t.upload_files)) {
        if (!kvr::is_given(t.file_name))
            kvr::raise(PyExc_ValueError, "if upload_files=True, file_name must be provided.");
        if (kvr::is_given(t.file_path_on_worker))
            kvr::raise(PyExc_ValueError,
                       "if upload_files=True, file_path_on_worker cannot be set. Please use file_name instead.");
    } else {
        if (kvr::is_given(t.file_name))
            kvr::raise(PyExc_ValueError,
                       "if upload_files=False, file_name cannot be set. Please use file_path_on_worker instead.");
        if (!kvr::is_given(t.file_path_on_worker))
            kvr::raise(PyExc_ValueError, "if upload_files=False, file_path_on_worker must be set.");
    }
}

// The uploaded script's path on the worker: the folder the upload reports
// joined with the file name.
nb::object upload_task_files(const Task &t, nb::handle worker) {
    // An owned reference, because the variable may be reassigned to the fresh getcwd result below,
    // which nothing else would keep alive.
    nb::object files_path = nb::borrow(t.files_path);
    nb::object os = kvr::g("os");
    if (!kvr::is_given(files_path)) {
        files_path = os.attr("getcwd")();
        kvr::log(kvr::logger_of(kvr::g(KVR_S("Region"))), "info", fcat({S("Uploading files from current directory "), files_path,
                                         S(" since files_path param is not set.")}));
    } else {
        kvr::log(kvr::logger_of(kvr::g(KVR_S("Region"))), "info", fcat({S("Uploading files from "), files_path}));
    }
    nb::object join = kvr::os_path().attr("join");
    // Only the requested destination. The script path is built from what upload_files returns, so
    // the worker has the last word on where the files are.
    nb::object task_dir = join(kvr::g("Baseglyphs").attr("NODE_HOME_PATH"), "kelvara", "task");
    nb::object uploaded_to = worker.attr("upload_files")(nb::arg("source") = files_path,
                                                         nb::arg("destination") = task_dir,
                                                         nb::arg("max_files_to_upload") = t.max_files_to_upload);
    // file_name has to be relative to the uploaded folder: os.path.join drops everything before an
    // absolute part, and the result would then no longer point into the upload.
    return join(uploaded_to, t.file_name);
}

// The steps in their required order: check, create, upload or skip, run, follow. Any step may
// raise; nothing is caught here. The worker goes out through the reference parameter as well as in
// the result, because region_run_task needs it for the log, the failure result and the cleanup
// when a later step raises and there is no return value.
nb::object run_task_steps(nb::handle self, const Task &t, nb::object &worker) {
    check_task_arguments(t);
    kvr::log(kvr::logger_of(kvr::g(KVR_S("Region"))), "info", fcat({S("Creating worker to execute the task "), to_str(t.file_name)}));
    // Assigned before anything else is done with the worker. If create_worker raises, the
    // reference stays None, which is how region_run_task knows to look for a stray one.
    worker = self.attr("create_worker")(t.worker_config);
    // Turns a None result into an ordinary task failure with a clear message, instead of an
    // attribute error on None in the next line.
    if (worker.is_none()) kvr::raise(PyExc_SystemError, "Could not create worker");
    kvr::log(kvr::logger_of(kvr::g(KVR_S("Region"))), "info", fcat({S("Created "), worker_text(worker), S(".")}));
    nb::object task_file_path;
    if (truthy(t.upload_files)) {
        task_file_path = upload_task_files(t, worker);
    } else {
        kvr::log(kvr::logger_of(kvr::g(KVR_S("Region"))), "info", "Skipping to upload files since upload_files=False.");
        task_file_path = nb::borrow(t.file_path_on_worker);
    }
    // Starts the script and yields the id that check_task needs, so the two calls cannot be
    // swapped or merged.
    nb::object task_uuid = worker.attr("run_task")(nb::arg("task_file_path") = task_file_path,
                                                   nb::arg("capture_task_output") = t.capture_task_output,
                                                   nb::arg("python_venv_name") = t.python_venv_name);
    // Passed on exactly as check_task returns it. A script that fails without an exception thus
    // ends up in the second place of a normal result and does not pass through log_task_failure.
    nb::object success = worker.attr("check_task")(task_uuid);
    return nb::make_tuple(worker, success);
}

void log_task_failure(nb::handle worker, nb::python_error &e) {
    // The location is optional: when no worker was created, worker_text raises and an empty text
    // takes its place, so that describing the failure cannot hide the failure itself.
    nb::object where = kvr::try_except([&]() -> nb::object { return fcat({S("on "), worker_text(worker), S(".")}); },
                                       [](nb::python_error &) -> nb::object { return S(""); });
    kvr::log(kvr::logger_of(kvr::g(KVR_S("Region"))), "error", fcat({S("Failed running task "), where, S(" "), to_str(e.value())}), true);
}

// A worker this call launched that never came back from create_worker (it
// did not get ready in time): the one the cache gained during the call.
nb::object stray_worker(nb::handle self, nb::handle before) {
    // Returns the first cached worker that is not in the earlier list, or None if the cache gained
    // nothing, as when the arguments were refused before any launch.
    for (nb::handle w : cached_list(self, Cached::Worker)) {
        bool known = false;
        // Compares by object identity, not equality, so the earlier list must hold the very
        // objects the cache holds.
        for (nb::handle b : before) known = known || b.is(w);
        if (!known) return nb::borrow(w);
    }
    return nb::none();
}

// Shared ending of the normal and the interrupted path. None is accepted and does nothing, so
// callers can hand over the result of stray_worker unchecked.
void clean_up(nb::handle worker, nb::handle terminate_on_completion) {
    if (worker.is_none()) return;
    if (truthy(terminate_on_completion)) {
        kvr::log(kvr::logger_of(kvr::g(KVR_S("Region"))), "info",
                 fcat({S("Cleaning up for task: Terminating "), worker_text(worker), S(".")}));
        worker.attr("terminate")();
    } else {
        kvr::log(kvr::logger_of(kvr::g(KVR_S("Region"))), "info", fcat({S("Skipping to terminate "), worker_text(worker),
                                         S(" since terminate_on_completion is False. Please terminate manually.")}));
    }
}

// Settles the outcome first and cleans up afterwards, so the returned pair does not depend on
// whether the worker is terminated. The returned worker may therefore be one that has already been
// terminated.
nb::object region_run_task(nb::handle self, nb::handle file_name, nb::handle files_path, nb::handle upload_files,
                           nb::handle file_path_on_worker, nb::handle worker_config,
                           nb::handle terminate_on_completion, nb::handle capture_task_output,
                           nb::handle python_venv_name, nb::handle max_files_to_upload, nb::tuple, nb::dict) {
    // Filled by position, and all members have the same type: changing the order here or in Task
    // would swap arguments without a compile error.
    Task t{file_name,          files_path,       upload_files,        file_path_on_worker, worker_config,
           terminate_on_completion, capture_task_output, python_venv_name, max_files_to_upload};
    nb::object worker = nb::none();
    // A separate list, taken before the steps run. Holding the live cache instead would make a
    // worker added during the call look known, and stray_worker would find nothing.
    nb::object before = kvr::new_list(cached_list(self, Cached::Worker));
    nb::object outcome;
    try {
        // The lambda captures the worker by reference, so whatever run_task_steps stored before
        // raising is visible to the handler and to the cleanup below.
        outcome = kvr::try_except([&]() -> nb::object { return run_task_steps(self, t, worker); },
                                  [&](nb::python_error &e) -> nb::object {
                                      log_task_failure(worker, e);
                                      // Reads the worker at the time of the failure: None if
                                      // creation failed, the real worker if, say, the upload did.
                                      return nb::make_tuple(worker, false);
                                  });
    } catch (nb::python_error &) {  // an interrupt or exit: clean up, then let it pass
        // The worker is None here if the interrupt came during create_worker, so the cache is
        // searched for one that was already launched.
        clean_up(worker.is_none() ? stray_worker(self, before) : worker, terminate_on_completion);
        throw;
    }
    // Reached after an ordinary failure before or during creation, since a None worker never gets
    // past run_task_steps.
    if (worker.is_none()) {
        // Launched but never handed back: terminate it as well; the result stays.
        nb::object stray = stray_worker(self, before);
        // The flag is tested here too, although clean_up tests it: a stray worker that is to be
        // kept is left alone without the message about terminating it manually.
        if (!stray.is_none() && truthy(terminate_on_completion)) clean_up(stray, terminate_on_completion);
        return outcome;
    }
    // Serves success and failure alike; an upload that raised still leads to termination if the
    // flag asks for it.
    clean_up(worker, terminate_on_completion);
    return outcome;
}

nb::object regions_region(nb::handle worker_config) {
    return kvr::g("regions").attr("region_factory")(worker_config);
}

// region.<member>(worker_config, **kwargs) on the region of the configuration.
nb::object call_with(nb::handle region, const char *member, nb::handle worker_config, nb::dict kwargs) {
    // The region attribute and the argument tuple are temporaries that live until the end of this
    // full expression, so their raw pointers stay valid throughout the call.
    return kvr::take(PyObject_Call(region.attr(member).ptr(), nb::make_tuple(worker_config).ptr(), kwargs.ptr()));
}

}  // namespace

nb::object regions_get_local_worker(nb::tuple, nb::dict) {
    // No configuration is passed in, so the current region is used rather than one chosen by
    // region_factory.
    return kvr::g("regions").attr("current_region")().attr("get_local_worker")();
}

nb::object regions_create_worker(nb::handle worker_config, nb::handle wait_until_ready, nb::dict kwargs) {
    nb::object region = regions_region(worker_config);
    // Without this test a None region would fail in call_with as a missing attribute, which says
    // nothing about logging in.
    kvr::check(!region.is_none(),
               "Could not create or reuse Region object. Please try to explicitly login using kvr.auth.login()");
    nb::dict named = kvr::new_dict(kwargs);
    // wait_until_ready is a parameter of its own and so is absent from kwargs; it must be put back
    // by name to reach the region's create_worker.
    named["wait_until_ready"] = wait_until_ready;
    return call_with(region, "create_worker", worker_config, named);
}

nb::object regions_create_workspace(nb::handle worker_config, nb::dict kwargs) {
    return call_with(regions_region(worker_config), "create_workspace", worker_config, kwargs);
}

nb::object regions_get_or_create_worker(nb::handle worker_config, nb::dict kwargs) {
    return call_with(regions_region(worker_config), "get_or_create_worker", worker_config, kwargs);
}

// Uses worker_config twice, to choose the region and again as the task's own argument. An error
// while choosing the region is raised to the caller, because the handling in region_run_task
// begins only once there is a region.
nb::object regions_run_task(nb::handle file_name, nb::handle files_path, nb::handle upload_files,
                            nb::handle file_path_on_worker, nb::handle worker_config,
                            nb::handle terminate_on_completion, nb::handle capture_task_output,
                            nb::handle python_venv_name, nb::handle max_files_to_upload, nb::tuple, nb::dict) {
    return regions_region(worker_config)
        .attr("run_task")(nb::arg("file_name") = file_name, nb::arg("files_path") = files_path,
                          nb::arg("upload_files") = upload_files, nb::arg("file_path_on_worker") = file_path_on_worker,
                          nb::arg("worker_config") = worker_config,
                          nb::arg("terminate_on_completion") = terminate_on_completion,
                          nb::arg("capture_task_output") = capture_task_output,
                          nb::arg("python_venv_name") = python_venv_name,
                          nb::arg("max_files_to_upload") = max_files_to_upload);
}

void add_region_task(kvr::ClassBuilder &c) {
    // The signature is joined from two string literals, so the macro has to supply the remaining
    // parameters and the closing parenthesis.
    c.def("run_task", "(self, " ZONEWARDEN_TASK_PARAMS, region_run_task,
          "Runs a remote task (a Python or shell script) on a worker it creates: the code and its dependencies\n"
          "are uploaded and the script is executed; with terminate_on_completion the worker is terminated after\n"
          "the task finishes.\n\n"
          "Args:\n"
          "    file_name: the script, relative to the uploaded files (required when uploading).\n"
          "    files_path: the local folder to upload; None or empty uploads the current working directory.\n"
          "    upload_files: upload the local files before running.\n"
          "    file_path_on_worker: full path of a script already on the worker (when not uploading).\n"
          "    worker_config: the worker configuration, None for the region's defaults.\n"
          "    terminate_on_completion: terminate the worker when done, after success and failure alike.\n"
          "    capture_task_output: capture and log the task's output.\n"
          "    python_venv_name: a virtual environment on the worker to run the script in.\n"
          "    max_files_to_upload: the most files uploaded.\n\n"
          "Returns:\n    (Worker | None, bool): the worker and whether the task succeeded.\n\n"
          "Example:\n    worker, ok = region.run_task(\"analysis.py\", files_path=\"project_code/\")\n"
          "    if ok:\n        print(\"Task succeeded\")");
}

}  // namespace zonewarden
