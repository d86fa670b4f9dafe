// Frame, metadata and step list upkeep: installing frames and step lists
// under the worksheet's busy flag, row counts from the worker's metadata,
// returning to the loaded state, and the steps' dictionary form.
#include "common.hpp"

namespace leafwarden {

namespace {

// Run `change` with the worksheet's busy flag raised. Only the holder that
// found the flag clear clears it again, also when the change raised.
template <typename F> void busy_bracket(nb::handle self, F &&change) {
    nb::object ws = worksheet(self);
    nb::object prior = ws.attr("busy");
    bool was_busy = truthy(prior);
    ws.attr("busy") = true;
    try {
        change(ws);
    } catch (...) {
        if (!was_busy) ws.attr("busy") = prior;  // an error here replaces the change's own
        throw;
    }
    if (!was_busy) ws.attr("busy") = prior;
}


void update_df_meta_total_rows(nb::handle self) {
    nb::object meta = self.attr("df_meta");
    if (meta.is_none()) return;
    nb::object worker_rows = kvr::footer_key("DF_WORKER_ROWS"), total_rows = kvr::footer_key("DF_TOTAL_ROWS");
    nb::object estimated = kvr::footer_key("DF_TOTAL_ROWS_IS_ESTIMATED");
    auto settings = [&]() { return nb::object(self.attr("leafbook").attr("sampling_settings")); };
    if (contains(meta, worker_rows)) {
        // The rows the worker holds win over the total of the data set.
        settings().attr("total_rows") = to_int(meta[worker_rows]);
    } else if (contains(meta, total_rows)) {
        nb::object s = settings();
        s.attr("total_rows") = to_int(meta[total_rows]);
        s.attr("total_size_in_bytes") = nb::none();
    }
    if (contains(meta, estimated)) {
        nb::object text = to_str(meta[estimated]).attr("lower")();
        settings().attr("total_rows_is_estimated") = eq(text, nb::str("true"));
    }
}

void reset_steps(nb::handle self) {
    nb::object ws = worksheet(self);
    nb::object load_kind = kvr::g("StepType").attr("is_load_step");
    // Everything that can refuse the reset is checked before the current
    // frame goes, so a refused reset leaves the worksheet as it was.
    nb::object original = ws.attr("original_df");
    kvr::check(!original.is_none());
    nb::object steps = ws.attr("step_list");
    for (nb::handle step : steps) kvr::check(!step.attr("step_type").is_none());

    // The current frame is dropped before the copy is made.
    kvr::checked(PyObject_DelAttrString(ws.ptr(), "df"));
    ws.attr("df") = original.attr("copy")();
    nb::list kept;
    for (nb::handle step : steps)
        if (truthy(load_kind(step.attr("step_type")))) kept.append(step);
    ws.attr("step_list") = kept;
    self.attr("reset_col_view_stat_list")();
}

}  // namespace

namespace {

auto load_df(nb::handle self, nb::handle df, nb::handle step) {
    busy_bracket(self, [&](nb::handle ws) { ws.attr("load_df")(nb::arg("df") = df, nb::arg("load_step") = step); });

}

auto update_df(nb::handle self, nb::handle df, nb::handle df_meta) {
    kvr::check(!df.is_none(), "Dataframe to update = None");
    busy_bracket(self, [&](nb::handle ws) {
        ws.attr("df") = df;
        if (!df_meta.is_none()) {
            self.attr("df_meta") = df_meta;
            self.attr("update_df_meta")();
        }
    });

}

auto update_df_meta(nb::handle self) {
    self.attr("_update_df_meta_total_rows")(); 
}

auto update_steps(nb::handle self, nb::handle new_step_list) {
    busy_bracket(self, [&](nb::handle ws) { ws.attr("step_list") = kvr::new_list(new_step_list); });

}

auto get_steps_dict(nb::handle self) {
    nb::object ws = worksheet(self);
    nb::list out;
    for (nb::handle step : ws.attr("step_list")) out.append(step.attr("__dict__"));  // live, not copies
    return out;

}

auto get_steps_from_dict(nb::handle self, nb::handle step_dict_list) {
    nb::list out;
    if (step_dict_list.is_none()) return out;
    nb::object create = kvr::g("Step").attr("create_from_dict");
    for (nb::handle d : step_dict_list) {
        kvr::try_except([&]() { out.append(create(d)); },
                        [&](nb::python_error &) { kvr::log(kvr::logger_of(self), "error", nb::str("Could not load step from dict"), true); });
    }
    return out;

}

}  // namespace

void add_frame(kvr::ClassBuilder &c) {
    c.def("reset_steps", "(self)", reset_steps);
    c.def("load_df", "(self, df, load_step: Optional[Step] = None)", load_df);
    c.def("update_df", "(self, df: pd.DataFrame, df_meta: Optional[dict] = None)", update_df);
    c.def("_update_df_meta_total_rows", "(self)", update_df_meta_total_rows);
    c.def("update_df_meta", "(self)", update_df_meta);
    c.def("update_steps", "(self, new_step_list: list[Step])", update_steps);
    c.def("get_steps_dict", "(self) -> list[dict]", get_steps_dict);
    c.def("get_steps_from_dict", "(self, step_dict_list: list[dict])", get_steps_from_dict);
}

}  // namespace leafwarden
