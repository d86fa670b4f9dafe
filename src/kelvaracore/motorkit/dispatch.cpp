// Motorkit picks the session maker from an engine configuration's type and
// remembers the configuration of the process's distributed engine.
#include "dispatch.hpp"
#include "common.hpp"

namespace motorkit {

static bool is_eng(nb::handle eng_type, const char *member) {
    return eng_type.equal(g("KVREng").attr(member));
}

// prefix + f"{eng_type}" + suffix, joined as interpreter text: an engine type
// read from a document may hold characters that have no UTF-8 form.
static nb::object type_message(const char *prefix, nb::handle eng_type, const char *suffix = "") {
    nb::object shown = nb::steal(PyObject_Format(eng_type.ptr(), nullptr));
    if (!shown.is_valid()) throw nb::python_error();
    return add(add(S(prefix), shown), S(suffix));
}

void add_dispatch(kvr::Module &m) {
    kvr::ClassBuilder c(m, "Motorkit");
    nb::dict annotations;
    annotations["_worker_singleton_dist_eng_conf"] = "Optional[EngConf]";
    c.attr("__annotations__", annotations)
        .attr("logger", g("get_logger")(g("Log").attr("CORE")))
        .attr("_worker_singleton_dist_eng_conf", nb::none());

    c.def_static("is_distributed_engine", "() -> bool", []() {
        return !g("Motorkit").attr("_worker_singleton_dist_eng_conf").is_none();
    });

    c.def_static("get_distributed_eng_type", "() -> KVREng", []() -> nb::object {
        nb::object conf = g("Motorkit").attr("_worker_singleton_dist_eng_conf");
        kvr::check(!conf.is_none());
        nb::object eng_type = conf.attr("eng_type");
        kvr::check(!eng_type.is_none());
        return eng_type;
    });

    c.def_static(
        "get_or_create_session",
        "(eng_conf: Optional[EngConf], conn_conf=None, extra_conf_dict=None, user_conf_dict=None, "
        "executing_in_user_session=True) -> Optional[Union['SparkSession', 'DaskClient']]",
        [](nb::handle eng_conf, nb::handle conn_conf, nb::handle extra_conf_dict, nb::handle user_conf_dict,
           nb::handle executing) -> nb::object {
            if (eng_conf.is_none()) return nb::none();
            nb::object eng_type = eng_conf.attr("eng_type");
            if (is_eng(eng_type, "AUTO") || is_eng(eng_type, "PANDAS") || is_eng(eng_type, "RAPIDS"))
                return nb::none();
            g("Motorkit").attr("_worker_singleton_dist_eng_conf") = eng_conf;
            const char *helper = is_eng(eng_type, "SPARK")         ? "SparkHelper"
                                 : is_eng(eng_type, "DASK")        ? "DaskHelper"
                                 : is_eng(eng_type, "RAPIDS_DASK") ? "RapidsDaskHelper"
                                                                   : nullptr;
            if (!helper)
                kvr::raise_obj(PyExc_NotImplementedError,
                               type_message("Creating session for ", eng_type, " is not implemented"));
            return g(helper).attr("get_or_create_session")(
                nb::arg("conn_conf") = conn_conf, nb::arg("extra_conf_dict") = extra_conf_dict,
                nb::arg("user_conf_dict") = user_conf_dict, nb::arg("executing_in_user_session") = executing);
        },
        "Return the session or client of the configuration's engine (None for engines that need none).");

    c.def_static(
        "update_dist_engine_job_description", "(desc: str)",
        [](nb::handle desc) {
            nb::object cls = g("Motorkit");
            kvr::try_except(
                [&] {
                    if (!truthy(cls.attr("is_distributed_engine")())) return;
                    nb::object eng_type = cls.attr("get_distributed_eng_type")();
                    const char *helper = is_eng(eng_type, "SPARK")         ? "SparkHelper"
                                         : is_eng(eng_type, "DASK")        ? "DaskHelper"
                                         : is_eng(eng_type, "RAPIDS_DASK") ? "RapidsDaskHelper"
                                                                           : nullptr;
                    if (helper)
                        g(helper).attr("update_dist_engine_job_description")(desc);
                    else
                        cls.attr("logger").attr("warning")(
                            type_message("Job description code not implemented for ", eng_type));
                },
                [&](nb::python_error &) {
                    log_exc(cls.attr("logger"), "error", "Could not update distributed engine description");
                });
        },
        "Label the next jobs of the distributed engine in use; failures are only logged.");

    c.finish();
}

}  // namespace motorkit
