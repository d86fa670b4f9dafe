/*
 * Registers two column record classes whose constructors copy arguments to attributes without
 * checking them. A ColViewStat can also be rebuilt from a dictionary, while ColStats has no such
 * reader.
 */
#include "common.hpp"

namespace leafbook {
namespace {

// The two unnamed parameters receive *args and **kwargs and are dropped, so a misspelled keyword
// raises no error and its field keeps the default.
void col_view_stat_init(nb::handle self, nb::handle col_name, nb::handle view_index, nb::handle is_hidden,
                        nb::handle is_selected, nb::handle width, nb::handle select_order, nb::handle, nb::handle) {
    self.attr(KVR_S("col_name")) = col_name;
    self.attr(KVR_S("view_index")) = view_index;
    self.attr(KVR_S("is_hidden")) = is_hidden;
    self.attr(KVR_S("is_selected")) = is_selected;
    self.attr(KVR_S("width")) = width;
    self.attr(KVR_S("select_order")) = select_order;
}

// Calling the class without arguments works because each constructor parameter has a default; the
// reader then fills that record field by field.
nb::object col_view_stat_from_dict(nb::handle d) {
    nb::object entry = kvr::g(KVR_S("ColViewStat"))();
    nb::object read = kvr::g(KVR_S("KvrDeserializer")).attr("deserialize");
    // A field added to the constructor must be named here too, or it is not read back.
    for (const char *name : {"col_name", "view_index", "is_hidden", "is_selected", "width", "select_order"})
        read(entry, d, name);
    return entry;
}

void col_stats_init(nb::handle self, nb::handle col_name, nb::handle stats, nb::handle hist_values,
                    nb::handle hist_labels, nb::handle is_boolean_field) {
    self.attr("col_name") = col_name;
    self.attr("stats") = stats;
    self.attr("hist_values") = hist_values;
    // The histogram's bin edges arrive under the name hist_labels.
    self.attr("bin_edges") = hist_labels;
    self.attr("is_boolean_field") = is_boolean_field;
}

}  // namespace

void add_col_view_stat(kvr::Module &m) {
    kvr::ClassBuilder c(m, "ColViewStat");
    c.def("__init__",
          "(self, col_name: str | None = None, view_index: int | None = None, is_hidden: bool = False, "
          "is_selected: bool = False, width: int = -1, select_order: int = -1, *args, **kwargs)",
          col_view_stat_init);
    c.def_static("create_from_dict", "(col_view_stat_dict: dict) -> 'ColViewStat'", col_view_stat_from_dict);
    c.finish();
}

void add_col_stats(kvr::Module &m) {
    kvr::ClassBuilder c(m, "ColStats");
    // With no *args or **kwargs, an unexpected argument raises TypeError here, unlike in
    // ColViewStat.
    c.def("__init__", "(self, col_name: str, stats, hist_values, hist_labels, is_boolean_field=False)",
          col_stats_init);
    c.finish();
}

}  // namespace leafbook
