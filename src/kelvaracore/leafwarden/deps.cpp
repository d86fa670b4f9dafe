/*
 * Binds the Python modules, classes and shared objects that the manager's code looks up by name,
 * and supplies small helpers for text, logging and results. bind_names first puts the module's
 * globals into the holder that g() returns, then imports the names one after another. ok_result
 * and exc_result find OPResult through that holder, so bind_names has to run before them. The
 * logging helpers work through the logger attribute of the object they are given.
 */
#include "common.hpp"

namespace leafwarden {

kvr::Globals &g() {
    // Built on the first call and shared from then on, so what bind_names sets here is what the
    // result builders read.
    static kvr::Globals globals;  // holds its own reference for the process
    return globals;
}

void bind_names(kvr::Module &mod) {
    // Set before the imports, so the holder already points at the module's globals while the names
    // are being added.
    g().set(mod.globals());
    // Standard library and data frame packages.
    mod.add("ntpath", kvr::import("ntpath"));
    // The export code passes this global to the whole-file writer.
    mod.add("os", kvr::import("os"));
    mod.add("Path", kvr::import_attr("pathlib", "Path"));
    mod.add("Optional", kvr::import_attr("typing", "Optional"));
    mod.add("cast", kvr::import_attr("typing", "cast"));
    mod.add("np", kvr::import("numpy"));
    mod.add("pd", kvr::import("pandas"));
    // The package's modules, in the order the manager depends on them.
    mod.add("ShapewrightC", kvr::import_attr("kelvaracore.shapewright", "ShapewrightC"));
    for (const char *name : {"Step", "StepParam", "StepType"})
        mod.add(name, kvr::import_attr("kelvaracore.steps", name));
    mod.add("basetuning_glbl", kvr::import_attr("kelvaracore.basetuning", "basetuning_glbl"));
    for (const char *name : {"get_logger", "Log"}) mod.add(name, kvr::import_attr("kelvaracore.chronwarden", name));
    for (const char *name : {"ConnConf", "HomeshelfConnConf", "EngConf", "InMemoryConnConf", "WorkerFileConnConf"})
        mod.add(name, kvr::import_attr("kelvaracore.api_base", name));
    for (const char *name : {"RunStepsRequest", "ProfileLEAFBOOKRequest"})
        mod.add(name, kvr::import_attr("kelvaracore.api_def", name));
    mod.add("api_manager_glbl", kvr::import_attr("kelvaracore.api_manager", "api_manager_glbl"));
    mod.add("Skyberth", kvr::import_attr("kelvaracore.skyframe", "Skyberth"));
    for (const char *name : {"OPResult", "Err", "Baseglyphs"})
        mod.add(name, kvr::import_attr("kelvaracore.baseglyphs", name));
    for (const char *name : {"Homeshelf", "LeafbookFile"}) mod.add(name, kvr::import_attr("kelvaracore.homeshelf", name));
    for (const char *name : {"KVRTimer", "PythonModuleNameValidator"})
        mod.add(name, kvr::import_attr("kelvaracore.util", name));
    mod.add("WebSocketClient", kvr::import_attr("kelvaracore.wirecaller", "WebSocketClient"));
    mod.add("APIFooter", kvr::import_attr("kelvaracore.wirepact", "APIFooter"));
    // Members look these up by their exact text when they run, so a name dropped here shows up
    // only at the first call that needs it.
    for (const char *name : {"Worksheet", "ActivityLog", "ActivityState", "ColStats", "ColViewStat", "ActivityType"})
        mod.add(name, kvr::import_attr("kelvaracore.leafbook", name));
    mod.add("SamplingSettings", kvr::import_attr("kelvaracore.sampling", "SamplingSettings"));
    mod.add("Seerreader", kvr::import_attr("kelvaracore.seerreader", "Seerreader"));
}

nb::str cat(std::initializer_list<nb::handle> parts) {
    // PyUnicode_Join accepts only str items, so other values are converted first. Exact str
    // objects go in as they are; a str subclass is converted too. The parts "A1:" and 3 give
    // "A1:3".
    nb::list pieces;
    for (nb::handle p : parts) pieces.append(PyUnicode_CheckExact(p.ptr()) ? nb::borrow(p) : nb::object(to_str(p)));
    // The join returns a new reference, hence steal; null means the interpreter's error is already
    // set and is carried on as a C++ exception.
    nb::object joined = nb::steal(PyUnicode_Join(nb::str("").ptr(), pieces.ptr()));
    if (!joined.is_valid()) throw nb::python_error();
    return nb::borrow<nb::str>(joined);
}

nb::object logger(nb::handle self) { return self.attr(KVR_S("logger")); }

// The level is the name of the logger method: "debug" calls logger.debug(msg).
void log(nb::handle self, const char *level, nb::handle msg) { logger(self).attr(level)(msg); }

void log_exc(nb::handle self, const char *level, nb::handle msg) {
    // For use inside an error handler, where there is a current exception for exc_info to refer
    // to.
    logger(self).attr(level)(msg, nb::arg("exc_info") = true);
}

nb::object worksheet(nb::handle self) {
    nb::object ws = self.attr(KVR_S("leafbook"));
    kvr::check(!ws.is_none());
    return ws;
}

nb::object current_df(nb::handle self) {
    nb::object df = worksheet(self).attr("df");
    kvr::check(!df.is_none());
    return df;
}

nb::object ok_result(nb::handle msg) {
    // Leaving msg out lets the default of OPResult apply instead of passing None explicitly.
    if (msg.is_none()) return g()("OPResult")(nb::arg("success") = true);
    return g()("OPResult")(nb::arg("msg") = msg, nb::arg("success") = true);
}

nb::object exc_result(const char *msg) {
    return g()("OPResult")(nb::arg("msg") = msg, nb::arg("exc_info") = true);
}

}  // namespace leafwarden
