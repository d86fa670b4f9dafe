// Workers of a region: the cached worker list, the default worker size and
// image, creating workers and workspaces (the wait rule, the launch), and
// finding the local worker or re-using a running one. The cached lists keep
// their last successful load time on the local wall clock (the `_now` hook);
// the time a new worker took to get ready is read on the monotonic clock.
#include "common.hpp"

#include <cmath>

namespace zonewarden {

namespace {

const char *const TYPE_CONFIG = "WorkerConfig";

// Readers get a copy, never the cached list, because create_worker_from appends to the cached list
// in place and remove_worker_from_cache replaces it. A caller looping over its copy is not
// disturbed by either.
nb::object worker_list(nb::handle self) {
    // A list that was never loaded counts as stale, so the first read always reloads. If the
    // reload raises, the error reaches the reader and the old list is not returned in its place.
    if (list_is_stale(self, Cached::Worker, reload_seconds("SDK_RELOAD_WORKERS_SEC")))
        self.attr("reload_worker_list")();
    return read_only_copy(cached_list(self, Cached::Worker));
}

// Builds a complete new list and swaps it in at the end. The swap replaces the whole cache, so
// after a reload for one service type the cache holds just what the console returned for that
// type, until the next reload.
void reload_worker_list(nb::handle self, nb::handle service_type) {
    kvr::log(kvr::logger_of(kvr::g(KVR_S("Region"))), "debug", "Refreshing workers...");
    nb::object fresh = kvr::g("KvrList")();
    auto [nodes, result] = kvr::unpack<2>(client(self).attr("get_skyberths")(service_type));
    // Raising here, before store_list, leaves both the old list and its load time as they were, so
    // the next read of a stale list tries the console again.
    if (truthy(result.attr("error")))
        kvr::raise_obj(PyExc_ConnectionError, fcat({S("List workers: "), to_str(result.attr("msgs"))}));
    // A reply without nodes is a valid answer: the empty list is still stored and stamped, and the
    // region then counts as freshly loaded with no workers.
    if (truthy(nodes)) {
        for (nb::handle node : nodes) {
            // Each reload makes new Worker handles. A handle a caller kept from before is then no
            // longer the object in the cache, which matters to code that compares handles by
            // identity.
            nb::object worker = kvr::g("Worker")(self);
            worker.attr("assign_node")(node);
            fresh.attr("append")(worker);
        }
    }
    store_list(self, Cached::Worker, fresh);
}

// Takes the first size marked default, in the order the console listed them. With sizes S, M
// (default) and L (default) the answer is M; with no mark at all it is S, and a warning is logged.
nb::object get_default_worker_size(nb::handle self) {
    nb::object sizes = self.attr("worker_size_list");
    // This test also protects the fallback at the end, which reads element 0.
    if (length(sizes) == 0)
        kvr::raise(PyExc_SystemError, "No worker configuration provided, and could not retrieve default worker sizes");
    for (nb::handle size : sizes)
        if (truthy(size.attr("default"))) return size.attr("name");
    kvr::log(kvr::logger_of(kvr::g(KVR_S("Region"))), "warning",
             "Could not retrieve the default cloud worker size since no size was set as default. Will default to "
             "first one.");
    return kvr::own(sizes[0]).attr("name");
}

// Relies on worker_image_list being sorted by highest order first: the first image of the right
// service type is therefore the one to use. With orders 10 (workspace), 7 (cloud_worker) and 3
// (cloud_worker), a cloud_worker request gets the image of order 7.
nb::object get_default_worker_image(nb::handle self, nb::handle service_type) {
    nb::object images = self.attr("worker_image_list");
    if (length(images) == 0)
        kvr::raise(PyExc_SystemError, "No worker configuration provided, and could not retrieve default worker images");
    for (nb::handle image : images)
        if (eq(image.attr("service_type"), service_type)) return image.attr("url");
    // Unlike the worker size there is no fall back to the first entry, since that image would
    // belong to another service type.
    kvr::raise_obj(PyExc_SystemError,
                   fcat({S("Could not locate a default container image for service type: "), service_type,
                         S(". Please contact your admin, and in the mean time please try explicitly selecting a "
                           "container image.")}));
}

// A plain worker, an auto-distributed cluster and a distributed job without
// a script are waited for; a distributed job that runs a script is not.
nb::object shall_worker_wait_until_ready(nb::handle, nb::handle worker_config) {
    nb::object job = worker_config.attr("distributed_config");
    // The auto_distributed test has to come before the script test: an auto-distributed job is
    // waited for even when it also names a py_file.
    if (job.is_none() || truthy(job.attr("auto_distributed"))) return nb::bool_(true);
    return nb::bool_(job.attr("py_file").is_none());
}

// Called through the Python attribute instead of the C++ function, so a replacement set on the
// object takes effect. The name is the mangled form of the private method registered below.
nb::object wait_rule(nb::handle self, nb::handle record) {
    return self.attr("_Region__shall_worker_wait_until_ready")(record);
}

// Fields that are None are left out, so that a later `contains` test on the dictionary finds only
// values that were really set. create_worker_from depends on this to notice a missing size or
// image and fill in the default.
nb::object dump(nb::handle record) { return record.attr("model_dump")(nb::arg("exclude_none") = true); }

// Logs where a distributed job can be followed; never fails the creation.
void log_job_info(nb::handle validated, nb::handle worker, nb::handle wait) {
    // Runs after the worker already exists, so an error while reading its attributes must not
    // reach the caller, who would then lose the handle of a running worker. Such an error becomes
    // a warning.
    kvr::try_except(
        [&]() -> nb::object {
            nb::object job_id = worker.attr("job_id");
            // A worker without a job id is not part of a distributed job, and nothing is logged
            // for it.
            if (!truthy(job_id)) return nb::none();
            nb::object hint = S("");
            nb::object job = validated.attr("distributed_config");
            // The log path is joined from the job's directory and id: a job_dir of /shared and a
            // job id of j7 give /shared/run/j7/logs. Without a job_dir the hint is left out and
            // the rest of the line is still logged.
            if (!job.is_none() && truthy(job.attr("job_dir")))
                hint = fcat({S("\nYou can view job logs using the observability service or "), job.attr("job_dir"),
                             S("/run/"), job_id, S("/logs")});
            nb::object text = fcat({S("Job id: "), job_id, S(" coordinator (master) name: "), worker.attr("name"),
                                    S(" instance_id: "), worker.attr("instance_id"), S(" "), hint});
            // The wording follows the wait flag because with waiting the worker has already
            // answered by now, and without it the launch has only begun.
            const char *head = truthy(wait) ? "Distributed cluster started running. " : "Starting distributed cluster. ";
            kvr::log(kvr::logger_of(kvr::g(KVR_S("Region"))), "info", fcat({S(head), text}));
            return nb::none();
        },
        [&](nb::python_error &e) -> nb::object {
            kvr::log(kvr::logger_of(kvr::g(KVR_S("Region"))), "warning",
                     fcat({S("Could not infer job info, if there is one. Will continue 'business as usual'. "),
                           to_str(e.value())}),
                     true);
            return nb::none();
        });
}

// Turns any accepted input into one dictionary, validates it, settles the wait flag and hands both
// to _create_worker. The wait flag stays None until something decides it: the caller first, then
// the configuration's rule, and finally true. Extra keyword arguments are accepted and not used.
nb::object create_worker(nb::handle self, nb::handle worker_config_in, nb::handle wait_in, nb::dict) {
    nb::object worker_config = nb::borrow(worker_config_in), wait = nb::borrow(wait_in);
    nb::object record_type = kvr::g(TYPE_CONFIG);
    if (worker_config.is_none()) {
        nb::object image = self.attr("get_default_worker_image")();
        nb::object size = self.attr("get_default_worker_size")();
        // The defaults are wrapped in a real configuration record, so this case continues through
        // the same branch as a record given by the caller.
        worker_config = record_type(nb::arg("worker_image") = image, nb::arg("worker_size") = size,
                                    nb::arg("service_type") = "cloud_worker");
        kvr::log(kvr::logger_of(kvr::g(KVR_S("Region"))), "info",
                 fcat({S("Using the default worker size '"), size, S("' and image '"), image, S("'.")}));
    }
    nb::object config;
    // The service type is checked only for configuration records. Dictionaries and JSON text skip
    // the check, and that is how create_workspace can send the type \"workspace\" through this
    // method.
    if (is_instance(worker_config, record_type)) {
        nb::object service_type = worker_config.attr("service_type");
        // The missing type is written into the record itself, so a record passed in by the caller
        // carries cloud_worker after the call.
        if (service_type.is_none())
            worker_config.attr("service_type") = "cloud_worker";
        else if (!eq(service_type, S("cloud_worker")))
            kvr::raise_obj(PyExc_ValueError, fcat({S("Incorrect "), service_type, S(" must be cloud_worker")}));
        if (wait.is_none()) wait = wait_rule(self, worker_config);
        config = dump(worker_config);
    } else {
        config = kvr::g("JsonLoader").attr("load_json")(worker_config);
    }
    nb::object validated;
    // Everything that may raise on a bad configuration sits in this block: the validation, the
    // wait rule and the preparation of the distributed job. Whichever of them fails, the caller
    // sees one ValueError with the original error as its cause, and nothing has been launched yet.
    kvr::try_except(
        [&]() -> nb::object {
            validated = record_type.attr("model_validate")(config);
            nb::object job = validated.attr("distributed_config");
            // Without a distributed job there is nothing to prepare; a wait flag that is still
            // None is settled after the block.
            if (job.is_none()) return nb::none();
            // Must run before the job is prepared, because the prepared job replaces the given one
            // and the rule is meant to judge the py_file and auto_distributed values as they were
            // given.
            if (wait.is_none()) wait = wait_rule(self, validated);
            nb::object prepared = kvr::g("FanrunnerHelper").attr("prepare_fanrunner_config_or_get_none")(job);
            if (!prepared.is_none()) {
                // Both copies have to change together: `config` is what gets launched, and
                // `validated` is what log_job_info reads afterwards. When nothing was prepared,
                // `config` stays as it was loaded, without the fields that validation would add.
                validated.attr("distributed_config") = prepared;
                config = dump(validated);
            }
            return nb::none();
        },
        [&](nb::python_error &e) -> nb::object {
            kvr::raise_from(e, PyExc_ValueError,
                            fcat({S("Could not re-validate worker configuration. "), to_str(e.value())}));
        });
    // Reached with None only for dictionary or text input without a distributed job. Such a worker
    // is a plain one, which the wait rule would also wait for.
    if (wait.is_none()) wait = nb::bool_(true);
    nb::object worker = self.attr("_create_worker")(nb::arg("config") = config, nb::arg("wait_until_ready") = wait);
    log_job_info(validated, worker, wait);
    return worker;
}

// Reduces the input to a dictionary, sets the service type and leaves the rest to create_worker.
// Size and image may be absent; _create_worker fills them in later and picks the default image by
// the type set here.
nb::object create_workspace(nb::handle self, nb::handle worker_config, nb::dict) {
    nb::object config;
    if (is_instance(worker_config, kvr::g(TYPE_CONFIG))) {
        nb::object service_type = worker_config.attr("service_type");
        // An unset type is accepted, since it is overwritten below; a record that names some other
        // type is turned down and not silently converted.
        kvr::check(!truthy(service_type) || eq(service_type, S("workspace")),
                   "Service type " + text(service_type) + " is not compatible with workspace");
        // The record is changed to a dictionary because create_worker accepts only cloud_worker in
        // a record.
        config = dump(worker_config);
    } else if (nb::isinstance<nb::dict>(worker_config)) {
        config = nb::borrow(worker_config);  // the caller's dictionary, changed below
    } else if (nb::isinstance<nb::str>(worker_config)) {
        config = kvr::g("json").attr("loads")(worker_config);
    } else {
        // None ends up here, and the empty dictionary then means a workspace with the default size
        // and image.
        config = nb::dict();
    }
    // Written last, so it wins over any service type found in the dictionary or the JSON text.
    config["service_type"] = "workspace";
    // The explicit false keeps create_worker from applying its own rule, which would wait for a
    // plain worker.
    return self.attr("create_worker")(nb::arg("worker_config") = config, nb::arg("wait_until_ready") = false);
}

// Identifies the local worker by comparing the instance id of this process's context with the
// region's list. The list may come from the cache, so a worker that is missing from it raises an
// error that suggests trying again.
nb::object get_local_worker(nb::handle self, nb::tuple, nb::dict) {
    nb::object context = kvr::g("basescene_glbl");
    if (!truthy(context.attr("is_worker"))) kvr::raise(PyExc_SystemError, "This code is not running on a Kelvara AI Worker");
    nb::object instance_id = context.attr("k8s_worker_node_instance_id");
    kvr::check(truthy(instance_id));
    for (nb::handle worker : self.attr("worker_list"))
        if (eq(worker.attr("instance_id"), instance_id)) return nb::borrow(worker);
    kvr::raise(PyExc_SystemError, "Could not locate worker (self) in workers list. Please try again");
}

// The running worker of the service type with the most memory (the first
// one when the first has no memory figure or none has more); invalid when
// there is none.
nb::object reusable_worker(nb::handle self, nb::handle service_type) {
    // Selection takes two steps: first keep the workers of the right type that are not shutting
    // down, then compare memory among those alone. A terminating worker with the most memory is
    // therefore never handed out.
    nb::list candidates;
    for (nb::handle worker : self.attr("worker_list")) {
        if (!eq(worker.attr("service_type"), service_type) || truthy(worker.attr("terminating"))) continue;
        candidates.append(worker);
    }
    // An invalid object means \"none\" between these C++ functions; get_or_create_worker tests it
    // with is_valid before anything goes back to Python.
    if (length(candidates) == 0) return nb::object();
    nb::object largest = kvr::own(candidates[0]);
    bool larger_found = false;
    for (nb::handle worker : candidates) {
        nb::object mem = worker.attr("total_mem_gb"), top = largest.attr("total_mem_gb");
        // Both figures must be present before they are compared, since Python cannot order None
        // against a number. Memory of 16, 64 and 32 selects the 64 worker. With none, 64 and 32
        // the first worker stays, because its missing figure blocks each comparison. Equal figures
        // keep the earlier worker.
        if (truthy(mem) && truthy(top) && truthy(kvr::take(PyObject_RichCompare(mem.ptr(), top.ptr(), Py_GT)))) {
            largest = nb::borrow(worker);
            larger_found = true;
        }
    }
    const char *why = larger_found ? " (has the largest memory of running)." : ".";
    kvr::log(kvr::logger_of(kvr::g(KVR_S("Region"))), "info", fcat({S("Re-using existing "), largest.attr("name"), S(why)}));
    return largest;
}

nb::object get_or_create_worker(nb::handle self, nb::handle worker_config, nb::handle service_type, nb::tuple,
                                nb::dict) {
    // A given configuration skips both the local worker and the search for a running one, because
    // an existing worker might not match what was asked for.
    if (worker_config.is_none()) {
        // Tested before the search, so code that runs on a worker gets that worker even when a
        // larger one is running in the region.
        if (truthy(kvr::g("basescene_glbl").attr("is_worker"))) {
            kvr::log(kvr::logger_of(kvr::g(KVR_S("Region"))), "info", "Code running on a worker, returning self.");
            return self.attr("get_local_worker")();
        }
        nb::object reused = reusable_worker(self, service_type);
        if (reused.is_valid()) return reused;
    }
    kvr::log(kvr::logger_of(kvr::g(KVR_S("Region"))), "info", "No workers found, creating a new one.");
    return self.attr("create_worker")(worker_config);
}

// The entry `preferred` of the configuration when present, else `fallback`.
nb::object entry(nb::handle config, const char *preferred, const char *fallback) {
    // Exactly one lookup is made, and it needs the fallback key to exist when the preferred one
    // does not. The checks at the start of launch_new_k8s_node guarantee that for the size and the
    // image.
    return kvr::own(config[contains(config, S(preferred)) ? preferred : fallback]);
}

// The entry holds JSON text in base64: it is decoded, parsed and wrapped in AdditionalParams.
// Without the entry the launch receives None.
nb::object additional_params(nb::handle config) {
    if (!contains(config, S("additional_params"))) return nb::none();
    nb::object params = kvr::g("json").attr("loads")(kvr::text_from_b64(config["additional_params"]));
    kvr::log(kvr::logger_of(kvr::g(KVR_S("Region"))), "debug", fcat({S("New worker additional params:\n"), params}));
    return kvr::g("AdditionalParams")(params);
}

nb::object launch_new_k8s_node(nb::handle self, nb::handle config) {
    // Either spelling of each key is enough. These checks come first, so an incomplete
    // configuration is found before a worker number is used up.
    kvr::check(contains(config, S("worker_size")) || contains(config, S("cloud_worker_size")),
               "No worker_size located in Worker config");
    kvr::check(contains(config, S("worker_image")) || contains(config, S("cloud_worker_image")),
               "No worker_image located in Worker config");
    // When both spellings are present the cloud_ one wins. create_worker_from looks only for the
    // plain spelling and may add a default under it, and this order keeps that default from
    // overriding a cloud_worker_size the caller gave.
    nb::object size = entry(config, "cloud_worker_size", "worker_size");
    nb::object image = entry(config, "cloud_worker_image", "worker_image");
    nb::object service_type =
        contains(config, S("service_type")) ? to_str(config["service_type"]) : nb::object(S("cloud_worker"));
    nb::object protocol = contains(config, S("network_protocol")) ? to_str(config["network_protocol"]) : nb::none();
    nb::object k8s_region = self.attr("_get_k8s_region")();
    // Taken before the launch: a failed launch still uses up a number.
    nb::object number = client(self).attr("get_new_worker_counter")();
    // The prefix and the counter value make the name: number 23 gives Worker-23, or Workspace-23
    // for a workspace. Any other service type keeps the Worker prefix and logs a warning. Lookups
    // by number in match_worker count on the dash before the number.
    const char *prefix = "Worker";
    if (eq(service_type, S("workspace"))) {
        prefix = "Workspace";
    } else if (!eq(service_type, S("cloud_worker"))) {
        kvr::log(kvr::logger_of(kvr::g(KVR_S("Region"))), "warning",
                 fcat({S("No worker name prefix defined for service type "), service_type, S(". Will use default")}));
    }
    nb::object name = fcat({S(prefix), S("-"), number});
    nb::object image_record = kvr::g("InstanceTemplate")(nb::arg("instance_template_id") = image,
                                                         nb::arg("region") = k8s_region,
                                                         nb::arg("service_type") = service_type);
    nb::object instance_config =
        kvr::g("CloudInstanceConfig")(nb::arg("name") = name, nb::arg("instance_template") = image_record);
    nb::object size_record = kvr::g("CloudInstanceTypeDef").attr("get_empty_k8s")();
    size_record.attr("instance_type") = size;
    nb::object params = additional_params(config);
    kvr::log(kvr::logger_of(kvr::g(KVR_S("Region"))), "info", fcat({S("Starting "), name, S(" on region "), k8s_region}));
    // All arguments were built beforehand, so an error in the configuration, such as unreadable
    // additional_params, surfaces before the platform is asked to start anything.
    auto [node, result] = kvr::unpack<2>(kvr::g("api_manager_glbl")
                                          .attr("launch_node")(nb::arg("region") = k8s_region,
                                                               nb::arg("instance_type_def") = size_record,
                                                               nb::arg("instance_config") = instance_config,
                                                               nb::arg("service_type") = service_type,
                                                               nb::arg("network_protocol") = protocol,
                                                               nb::arg("additional_params") = params));
    // Success needs both a good result and a node. Testing for the node as well keeps a None from
    // reaching assign_node in create_worker_from.
    if (!succeeded(result) || node.is_none())
        kvr::raise_obj(PyExc_SystemError, fcat({S("Could not launch kubernetes Worker '"), name, S("': "),
                                                result.attr("msg"), S(" - "), result.attr("details")}));
    kvr::log(kvr::logger_of(kvr::g(KVR_S("Region"))), "info", fcat({S("Started "), name, S(" (instance_id: "), node.attr("instance_id"),
                                     S(") on region: "), k8s_region, S(".")}));
    return node;
}

nb::object create_worker_from(nb::handle self, nb::handle config, nb::handle wait) {
    // The clock starts before the defaults are looked up, so the reported time covers that lookup
    // and the launch as well as the wait.
    double start = kvr::monotonic_hook();
    nb::object worker = kvr::g("Worker")(self);
    // Defaults are written into the dictionary that was passed in, so the caller's object shows
    // the size and image that were used.
    if (!contains(config, S("worker_size"))) {
        nb::object size = self.attr("get_default_worker_size")();
        kvr::log(kvr::logger_of(kvr::g(KVR_S("Region"))), "info", fcat({S("Using the default worker size '"), size, S("'.")}));
        config["worker_size"] = size;
    }
    if (!contains(config, S("worker_image"))) {
        // The image depends on the service type, so the type is worked out first, with the same
        // cloud_worker default that launch_new_k8s_node uses. The two must agree, or a worker
        // could start with an image of another type.
        nb::object service_type =
            contains(config, S("service_type")) ? kvr::own(config["service_type"]) : nb::object(S("cloud_worker"));
        nb::object image = self.attr("get_default_worker_image")(service_type);
        kvr::log(kvr::logger_of(kvr::g(KVR_S("Region"))), "info", fcat({S("Using the default worker image '"), image, S("'.")}));
        config["worker_image"] = image;
    }
    nb::object node = self.attr("_launch_new_k8s_node")(nb::arg("cloud_worker_config") = config);
    // The handle is tied to its node before it enters the cache, because readers of the cache use
    // attributes such as the name and the instance id.
    worker.attr("assign_node")(node);
    // In the cache before the wait: a worker that does not get ready stays findable.
    cached_list(self, Cached::Worker).attr("append")(worker);
    if (truthy(wait)) {
        nb::object ping = worker.attr("wait_until_ready")();
        // Rounds to hundredths by scaling up and back: 12.3456 seconds becomes 1234.56, then 1235,
        // then 12.35.
        double seconds = std::round(kvr::seconds_since(start) * 100.0) / 100.0;
        kvr::log(kvr::logger_of(kvr::g(KVR_S("Region"))), "info", fcat({worker.attr("name"), S(" got ready in "), nb::float_(seconds),
                                         S(" seconds. Ping time: "), ping, S(".")}));
    }
    return worker;
}

}  // namespace

// Other methods call these by their Python names, for example _create_worker and
// _launch_new_k8s_node with keyword arguments, so the names and parameter names in the signatures
// must change together with those calls.
void add_region_workers(kvr::ClassBuilder &c) {
    c.def_property("worker_list", worker_list,
                   "The region's workers (a read-only copy), reloaded from the console when older than 15 seconds.\n\n"
                   "Example:\n    for w in region.worker_list:\n        print(w.name, w.instance_id)",
                   "KvrList[Worker]");
    c.def("reload_worker_list", "(self, service_type: str | None = None)", reload_worker_list,
          "Reloads the cached worker list from the console, of one service type when given.\n\n"
          "Example: region.reload_worker_list()");
    c.def("get_default_worker_size", "(self) -> str", get_default_worker_size,
          "The name of the region's default worker size (the first size when none is marked default).\n\n"
          "Example: region.get_default_worker_size()");
    c.def("get_default_worker_image", "(self, service_type: str = 'cloud_worker') -> str", get_default_worker_image,
          "The container image of the highest order for a service type.\n\n"
          "Example: region.get_default_worker_image(\"workspace\")");
    c.def("__shall_worker_wait_until_ready", "(self, worker_config: WorkerConfig) -> bool",
          shall_worker_wait_until_ready,
          "Whether creating the worker waits for it: not for a distributed job that runs a script and is not\n"
          "auto-distributed.");
    c.def("create_worker",
          "(self, worker_config: WorkerConfig | str | dict | None = None, wait_until_ready: bool | None = None, "
          "**kwargs) -> Worker",
          create_worker,
          "Creates a worker in this region and, unless told otherwise, waits until it answers.\n\n"
          "Args:\n"
          "    worker_config: a WorkerConfig, a dictionary, JSON text or the path of a JSON file; None uses the\n"
          "        region's default worker size and image.\n"
          "    wait_until_ready: wait until the worker answers; None decides by the configuration.\n\n"
          "Returns:\n    The Worker.\n\nExample:\n    worker = region.create_worker()");
    c.def("create_workspace", "(self, worker_config: WorkerConfig | str | dict | None = None, **kwargs) -> Worker",
          create_workspace,
          "Creates a workspace (a worker for interactive development) without waiting for it.\n\n"
          "Example: workspace = region.create_workspace()");
    c.def("get_local_worker", "(self, *args, **kwargs) -> Worker", get_local_worker,
          "The worker this code runs on; SystemError elsewhere.\n\nExample: region.get_local_worker().name");
    c.def("get_or_create_worker",
          "(self, worker_config: WorkerConfig | str | dict | None = None, service_type: str = 'cloud_worker', "
          "*args, **kwargs) -> Worker",
          get_or_create_worker,
          "Inside a worker, that worker; elsewhere the running worker of the service type with the most memory,\n"
          "or a new worker when there is none (always a new one when a configuration is given).\n\n"
          "Example: worker = region.get_or_create_worker()");
    c.def("_launch_new_k8s_node", "(self, cloud_worker_config: dict) -> K8sSkyberth", launch_new_k8s_node,
          "Names the new worker after the console's worker counter and launches its pod.");
    c.def("_create_worker", "(self, config: dict, wait_until_ready=True) -> Worker", create_worker_from,
          "Fills in the default size and image, launches the worker, caches it and, when asked, waits for it.");
}

}  // namespace zonewarden
