// The manager itself: construction, the activity log entries, comments and
// the two result operations that report to the log and to the caller.
#include "common.hpp"

namespace leafwarden {

// --- shared helpers (common.hpp) ---------------------------------------------------



nb::object worksheet(nb::handle self) {
    // The attribute is read afresh on each call, so a worksheet that load_leafbook has just
    // swapped in is the one returned.
    nb::object ws = self.attr(KVR_S("leafbook"));
    kvr::check(!ws.is_none());
    return ws;
}

nb::object current_df(nb::handle self) {
    // Going through worksheet() means a manager without a worksheet fails there, before any frame
    // is looked at.
    nb::object df = worksheet(self).attr("df");
    kvr::check(!df.is_none());
    return df;
}

nb::object ok_result(nb::handle msg) {
    // Without a message no msg argument is passed at all.
    if (msg.is_none()) return kvr::op_success();
    return kvr::g("OPResult")(nb::arg("msg") = msg, nb::arg("success") = true);
}

nb::object exc_result(const char *msg) {
    return kvr::g("OPResult")(nb::arg("msg") = msg, nb::arg("exc_info") = true);
}

// --- the manager ------------------------------------------------------------------

namespace {

// Append one activity entry to the manager's worksheet.
void add_entry(nb::handle self, const char *state, nb::handle text, const char *type) {
    // The state and type arrive as member names and are looked up on the Python classes, so a
    // misspelled one fails only when the entry is added. The worksheet is fetched first: without
    // one, no entry is built.
    nb::object ws = worksheet(self);
    // The user name comes from the property on the manager, so the entry carries whoever is
    // current at this moment.
    nb::object entry = kvr::g("ActivityLog")(kvr::g("ActivityState").attr(state), text, kvr::g("ActivityType").attr(type),
                                          self.attr(KVR_S("_current_username")));
    ws.attr(KVR_S("activity_log_list")).attr("append")(entry);
}

// The entry text of success() and error(): the message, then the details
// when there are any.
nb::object entry_text(nb::handle msg, nb::handle details) {
    // Empty details count as none. "Saved" with "3 rows" gives "Saved", a line break, then
    // "Details: 3 rows".
    if (truthy(details)) return kvr::fcat({msg, nb::str("\nDetails: "), details});
    return to_str(msg);
}

}  // namespace

namespace {

auto manager_init(nb::handle self, nb::handle leafbook, nb::handle node, nb::handle running_on_node,
             nb::handle sampling_settings) {
    self.attr("running_on_node") = running_on_node;
    // A given worksheet is held by reference, not copied, so the sampling settings assigned below
    // also show on the caller's object. A new one is made through the attribute on self, which
    // lets a subclass supply its own.
    self.attr("leafbook") = leafbook.is_none() ? self.attr("create_worksheet")() : nb::borrow(leafbook);
    // Given settings replace those of a given worksheet too.
    if (!sampling_settings.is_none())
        self.attr("leafbook").attr("sampling_settings") = sampling_settings;
    self.attr("node") = node;
    self.attr("wirecaller") = nb::none();
    self.attr("homeshelf") = kvr::g("Homeshelf")();
    self.attr("df_meta") = nb::none();
    self.attr("timer") = kvr::g("KVRTimer")();
    self.attr("_save_conn_conf") = nb::none();
    self.attr("process_uuid") = nb::none();
    self.attr("tab_name") = nb::none();

}

auto has_others_comment_in_activities(nb::handle self) {
    // Stops at the first comment that belongs to someone else. System log entries are skipped,
    // whoever caused them.
    nb::object ws = worksheet(self);
    for (nb::handle entry : ws.attr(KVR_S("activity_log_list"))) {
        if (!truthy(entry.attr("is_comment"))) continue;
        // The user name is read afresh for every comment.
        if (!truthy(entry.attr("belongs_to")(self.attr(KVR_S("_current_username"))))) return true;
    }
    // Reached with an empty log, with system entries alone, or when each comment is the current
    // user's own.
    return false;

}

auto create_worksheet() {
    return kvr::g("Worksheet")(); 
}

auto add_sys_log_loading_success(nb::handle self, nb::handle text) {
    // Records the same state and type as add_sys_log_success, so the two cannot be told apart in
    // the log afterwards.
    add_entry(self, "SUCCESSFUL", text, "SYS_LOG"); 
}

auto add_sys_log_success(nb::handle self, nb::handle text) {
    add_entry(self, "SUCCESSFUL", text, "SYS_LOG"); 
}

auto add_sys_log_err(nb::handle self, nb::handle text) {
    add_entry(self, "ERROR", text, "SYS_LOG"); 
}

auto add_comment(nb::handle self, nb::handle text) {
    // A comment shares the log list and the SUCCESSFUL state with system entries; the COMMENT type
    // is what sets it apart.
    add_entry(self, "SUCCESSFUL", text, "COMMENT"); 
}

auto report_success(nb::handle self, nb::handle msg, nb::handle details) {
    // The log entry joins message and details into one text, while the result keeps them as
    // separate fields. The entry comes first, so without a worksheet this raises and no result is
    // returned.
    self.attr("add_sys_log_success")(entry_text(msg, details));
    return kvr::g("OPResult")(nb::arg("success") = true, nb::arg("msg") = msg, nb::arg("details") = details);

}

auto report_error(nb::handle self, nb::handle msg, nb::handle details) {
    // Logs before building the result, as report_success does, and goes through self so that an
    // overriding add_sys_log_err is honoured.
    self.attr("add_sys_log_err")(entry_text(msg, details));
    return kvr::op_error(msg, details);

}

}  // namespace

void add_core(kvr::ClassBuilder &c) {
    c.def("__init__",
          "(self, leafbook: Optional[Worksheet] = None, node: Optional[Skyberth] = None, running_on_node=False, "
          "sampling_settings: Optional[SamplingSettings] = None)",
          manager_init);
    c.def_property("has_others_comment_in_activities", has_others_comment_in_activities, (const char *)nullptr,
                   "bool");
    c.def_static("create_worksheet", "() -> Worksheet", create_worksheet);
    c.def("add_sys_log_loading_success", "(self, success_log_message: str)", add_sys_log_loading_success);
    c.def("add_sys_log_success", "(self, success_log_message: str)", add_sys_log_success);
    c.def("add_sys_log_err", "(self, err_log_message: str)", add_sys_log_err);
    c.def("add_comment", "(self, comment_text: str)", add_comment);
    // Python callers see the names success and error; export_to_xl reaches both through these
    // attributes, not through the C++ functions.
    c.def("success", "(self, msg: Optional[str] = None, details: Optional[str] = None) -> OPResult", report_success);
    c.def("error", "(self, msg: Optional[str] = None, details: Optional[str] = None) -> OPResult", report_error);
}

namespace {

auto current_username(nb::handle) {
    // Nothing is cached on the manager: a change of user in basetuning_glbl applies from the next
    // log entry or comment check.
    return nb::object(kvr::g("basetuning_glbl").attr("current_username")); 
}

}  // namespace

void add_username(kvr::ClassBuilder &c) {
    // add_entry and has_others_comment_in_activities read this property, so a class built with
    // add_core needs this group as well.
    c.def_property(
        "_current_username",
        current_username,
        (const char *)nullptr);
}

}  // namespace leafwarden
