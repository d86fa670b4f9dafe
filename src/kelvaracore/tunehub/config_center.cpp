// ConfigCenter: the base of configuration centres, objects that run one
// configuration job on the calling thread (configure) or on a background
// thread of its own (configure_async, refresh_async). Subclasses override
// configure (and _environment); the marks are informative only, so the base
// can be constructed and both marked members have working bodies.
#include "config_center.hpp"

namespace tunehub {

namespace {
kvr::Globals g;
}

void add_config_center(kvr::Module &m) {
    g.set(m.globals());
    kvr::ClassBuilder c(m, "ConfigCenter");
    c.doc("Base of configuration centres: one configuration job, run here or on a background thread.");
    c.def("__init__", "(self)", [](nb::handle self) {
        self.attr(KVR_S("_basetuning")) = g("basetuning_glbl");
        self.attr(KVR_S("logger")) = g("get_logger")(g("Log").attr("CORE"));
    });
    c.def_abstract("_environment", "(self) -> KVREnvironment",
                   [](nb::handle) { return g("KVREnvironment").attr("APP"); });
    c.def("refresh_async", "(self, wait_before_running_in_secs: Optional[int] = None) -> None",
          [](nb::handle self, nb::handle wait) { self.attr("configure_async")(wait); },
          "Run the configuration job again on a background thread.");
    c.def("configure_async", "(self, wait_before_running_in_secs: Optional[int] = None) -> None",
          [](nb::handle self, nb::handle wait) {
              // No name and no daemon flag: the thread inherits the flag of the
              // thread that starts it, like any thread made this way in Python.
              nb::object t = g("Thread")(nb::arg("target") = self.attr("configure"),
                                         nb::arg("args") = nb::make_tuple(wait));
              t.attr("start")();
          },
          "Start the configuration job on a new background thread and return at once.");
    c.def_abstract("configure", "(self, wait_before_running_in_secs: Optional[int] = None) -> None",
                   [](nb::handle, nb::handle) {}, "The configuration job; the base does nothing.");
    c.finish();
}

}  // namespace tunehub
