// kelvaracore.leafwarden: the worksheet manager. One class, WorksheetManager,
// that owns a worksheet, loads it locally or through its own process on a
// worker, runs steps there or here, keeps frame, steps, column view and
// activity log in step, answers statistics, exports and imports workbooks,
// and saves and reads worksheet files.
#include "common.hpp"
#include "files.hpp"

KVR_MODULE(leafwarden, m) {
    kvr::Module mod(m);
    leafwarden::bind_names(mod);
    kvr::ClassBuilder c(mod, "WorksheetManager");
    c.doc("Owns one worksheet and runs its loads and steps locally or on a worker.");
    nb::object g_log = leafwarden::g()("get_logger")(leafwarden::g()("Log").attr("CORE"));
    c.attr("logger", g_log);
    leafwarden::add_core(c);
    leafwarden::add_step_runs(c);
    leafwarden::add_stats(c);
    leafwarden::add_loading(c);
    leafwarden::add_col_view(c);
    leafwarden::add_frame(c);
    leafwarden::add_exports(c);
    leafwarden::add_xl_import(c);
    leafwarden::add_profile(c);
    leafwarden::add_file_members(c);
    leafwarden::add_username(c);
    c.finish();
}
