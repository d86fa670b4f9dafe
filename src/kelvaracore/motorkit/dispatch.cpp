// Motorkit picks the session maker from an engine configuration's type and
// remembers the configuration of the process's distributed engine.
#include "dispatch.hpp"
#include "common.hpp"

namespace motorkit {

namespace {

// Equality is Python's own `==` against the KVREng member, which is looked up on each call.
bool is_eng(nb::handle eng_type, const char *member) {
    return eng_type.equal(kvr::g("KVREng").attr(member));
}

// The helper class that serves an engine type, or nullptr.
const char *helper_of(nb::handle eng_type) {
    // The tests name different members, so their order does not matter. A type that matches none
    // gives nullptr, which both callers must handle: session creation raises NotImplementedError,
    // while the job label only logs a warning.
    return is_eng(eng_type, "SPARK")         ? "SparkHelper"
           : is_eng(eng_type, "DASK")        ? "DaskHelper"
           : is_eng(eng_type, "RAPIDS_DASK") ? "RapidsDaskHelper"
                                             : nullptr;
}

// prefix + f"{eng_type}" + suffix, joined as interpreter text: an engine type
// read from a document may hold characters that have no UTF-8 form.
nb::object type_message(const char *prefix, nb::handle eng_type, const char *suffix = "") {
    // A null format spec counts as the empty one, as in a plain f-string field; PyObject_Format
    // returns a new reference.
    nb::object shown = kvr::take(PyObject_Format(eng_type.ptr(), nullptr));
    return add(add(S(prefix), shown), S(suffix));
}

// Answers from the configuration that get_or_create_engine_session stores, so it is false until a
// session of some other engine than AUTO, PANDAS or RAPIDS has been asked for.
bool is_distributed_engine() { return !kvr::g("Motorkit").attr("_worker_singleton_dist_eng_conf").is_none(); }

// Call this only when is_distributed_engine() is true: with no stored configuration, or one whose
// eng_type is None, a check fails instead of None being returned.
nb::object distributed_eng_type() {
    nb::object conf = kvr::g("Motorkit").attr("_worker_singleton_dist_eng_conf");
    kvr::check(!conf.is_none());
    nb::object eng_type = conf.attr("eng_type");
    kvr::check(!eng_type.is_none());
    return eng_type;
}

nb::object get_or_create_engine_session(nb::handle eng_conf, nb::handle conn_conf, nb::handle extra_conf_dict,
                                        nb::handle user_conf_dict, nb::handle executing) {
    if (eng_conf.is_none()) return nb::none();
    nb::object eng_type = eng_conf.attr("eng_type");
    // These types return before the assignment below, so asking for PANDAS after SPARK leaves the
    // Spark configuration remembered.
    if (is_eng(eng_type, "AUTO") || is_eng(eng_type, "PANDAS") || is_eng(eng_type, "RAPIDS")) return nb::none();
    // Stored before the helper runs, so it stays set when the helper raises or the type has no
    // helper. A later request for another engine replaces it.
    kvr::g("Motorkit").attr("_worker_singleton_dist_eng_conf") = eng_conf;
    const char *helper = helper_of(eng_type);
    if (!helper)
        kvr::raise_obj(PyExc_NotImplementedError, type_message("Creating session for ", eng_type, " is not implemented"));
    return kvr::g(helper).attr("get_or_create_session")(
        nb::arg("conn_conf") = conn_conf, nb::arg("extra_conf_dict") = extra_conf_dict,
        nb::arg("user_conf_dict") = user_conf_dict, nb::arg("executing_in_user_session") = executing);
}

// Finds the helper from the remembered configuration and passes the text on. The whole lookup runs
// inside the guarded lambda, so a Python error from a failed check or a missing session goes to
// the log and the caller carries on.
void update_engine_job_description(nb::handle desc) {
    nb::object cls = kvr::g("Motorkit");
    kvr::try_except(
        [&] {
            if (!truthy(cls.attr("is_distributed_engine")())) return;
            nb::object eng_type = cls.attr("get_distributed_eng_type")();
            if (const char *helper = helper_of(eng_type))
                kvr::g(helper).attr("update_dist_engine_job_description")(desc);
            else
                kvr::log(cls.attr("logger"), "warning", type_message("Job description code not implemented for ", eng_type));
        },
        [&](nb::python_error &) {
            kvr::log(cls.attr("logger"), "error", "Could not update distributed engine description", true);
        });
}

}  // namespace

void add_dispatch(kvr::Module &m) {
    kvr::ClassBuilder c(m, "Motorkit");
    nb::dict annotations;
    annotations["_worker_singleton_dist_eng_conf"] = "Optional[EngConf]";
    c.attr("__annotations__", annotations);
    // get_logger and Log are needed while the module loads, so the module's imports must be in
    // place first; the helper classes are looked up only when a call needs them.
    c.attr("logger", kvr::g("get_logger")(kvr::g("Log").attr("CORE")));
    c.attr("_worker_singleton_dist_eng_conf", nb::none());
    c.def_static("is_distributed_engine", "() -> bool", is_distributed_engine);
    c.def_static("get_distributed_eng_type", "() -> KVREng", distributed_eng_type);
    c.def_static("get_or_create_session",
                 "(eng_conf: Optional[EngConf], conn_conf=None, extra_conf_dict=None, user_conf_dict=None, "
                 "executing_in_user_session=True) -> Optional[Union['SparkSession', 'DaskClient']]",
                 get_or_create_engine_session,
                 "Return the session or client of the configuration's engine (None for engines that need none).");
    c.def_static("update_dist_engine_job_description", "(desc: str)", update_engine_job_description,
                 "Label the next jobs of the distributed engine in use; failures are only logged.");
    c.finish();
}

}  // namespace motorkit
