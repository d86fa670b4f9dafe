// ConfigCenter: the base of configuration centres, objects that run one
// configuration job on the calling thread (configure) or on a background
// thread of its own (configure_async, refresh_async). Subclasses override
// configure (and _environment); the marks are informative only, so the base
// can be constructed and both marked members have working bodies.
#include "config_center.hpp"

namespace tunehub {

namespace {

void center_init(nb::handle self) {
    self.attr(KVR_S("_basetuning")) = kvr::g("basetuning_glbl");
    self.attr(KVR_S("logger")) = kvr::g("get_logger")(kvr::g("Log").attr("CORE"));
}

nb::object environment(nb::handle) { return kvr::g("KVREnvironment").attr("APP"); }

void refresh_async(nb::handle self, nb::handle wait) { self.attr("configure_async")(wait); }

void configure_async(nb::handle self, nb::handle wait) {
    // No name and no daemon flag: the thread inherits the flag of the
    // thread that starts it, like any thread made this way in Python.
    nb::object t = kvr::g("Thread")(nb::arg("target") = self.attr("configure"),
                                    nb::arg("args") = nb::make_tuple(wait));
    t.attr("start")();
}

void configure(nb::handle, nb::handle) {}

}  // namespace

void add_config_center(kvr::Module &m) {
    kvr::ClassBuilder c(m, "ConfigCenter");
    c.doc("Base of configuration centres: one configuration job, run here or on a background thread.");
    c.def("__init__", "(self)", center_init);
    c.def_abstract("_environment", "(self) -> KVREnvironment", environment);
    c.def("refresh_async", "(self, wait_before_running_in_secs: Optional[int] = None) -> None", refresh_async,
          "Run the configuration job again on a background thread.");
    c.def("configure_async", "(self, wait_before_running_in_secs: Optional[int] = None) -> None", configure_async,
          "Start the configuration job on a new background thread and return at once.");
    c.def_abstract("configure", "(self, wait_before_running_in_secs: Optional[int] = None) -> None", configure,
                   "The configuration job; the base does nothing.");
    c.finish();
}

}  // namespace tunehub
