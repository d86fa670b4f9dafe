#include "columns.hpp"

namespace leafbook {

void add_col_view_stat(kvr::Module &m) {
    kvr::ClassBuilder c(m, "ColViewStat");
    c.def("__init__",
          "(self, col_name: str | None = None, view_index: int | None = None, is_hidden: bool = False, "
          "is_selected: bool = False, width: int = -1, select_order: int = -1, *args, **kwargs)",
          [](nb::handle self, nb::handle col_name, nb::handle view_index, nb::handle is_hidden,
             nb::handle is_selected, nb::handle width, nb::handle select_order, nb::handle, nb::handle) {
              self.attr(KVR_S("col_name")) = col_name;
              self.attr(KVR_S("view_index")) = view_index;
              self.attr(KVR_S("is_hidden")) = is_hidden;
              self.attr(KVR_S("is_selected")) = is_selected;
              self.attr(KVR_S("width")) = width;
              self.attr(KVR_S("select_order")) = select_order;
          });
    c.def_static("create_from_dict", "(col_view_stat_dict: dict) -> 'ColViewStat'", [](nb::handle d) {
        Deps &x = deps();
        nb::object entry = nb::borrow(x.ColViewStat)();
        nb::object read = nb::borrow(x.KvrDeserializer).attr("deserialize");
        for (const char *name : {"col_name", "view_index", "is_hidden", "is_selected", "width", "select_order"})
            read(entry, d, name);
        return entry;
    });
    deps().ColViewStat = c.finish().release();
}

void add_col_stats(kvr::Module &m) {
    kvr::ClassBuilder c(m, "ColStats");
    c.def("__init__", "(self, col_name: str, stats, hist_values, hist_labels, is_boolean_field=False)",
          [](nb::handle self, nb::handle col_name, nb::handle stats, nb::handle hist_values,
             nb::handle hist_labels, nb::handle is_boolean_field) {
              self.attr("col_name") = col_name;
              self.attr("stats") = stats;
              self.attr("hist_values") = hist_values;
              // The histogram's bin edges arrive under the name hist_labels.
              self.attr("bin_edges") = hist_labels;
              self.attr("is_boolean_field") = is_boolean_field;
          });
    c.finish();
}

}  // namespace leafbook
