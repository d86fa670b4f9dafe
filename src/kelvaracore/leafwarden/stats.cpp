// Distinct values and column statistics of the worksheet's current frame.
#include "common.hpp"

namespace leafwarden {

namespace {

// Works on the current frame and returns a ColStats record, or none when a Python error is raised
// on the way. A text column ends that way: isnan refuses its values, and the failure is logged at
// debug level.
nb::object col_stats(nb::handle self, nb::handle col_name) {
    return kvr::try_except(
        [&]() -> nb::object {
            nb::object df = current_df(self);
            nb::object column = df[col_name];
            nb::object dtype_text = to_str(column.attr("dtype"));
            // A prefix test, so the nullable "boolean" dtype is taken as well as plain "bool".
            bool is_bool = truthy(dtype_text.attr("startswith")("bool"));
            nb::object frame = df;
            if (is_bool) {
                // Counted as 0 and 1; a column that cannot be converted keeps its values.
                frame = kvr::g("pd").attr("DataFrame")();
                frame[col_name] = column.attr("astype")("int", nb::arg("copy") = true, nb::arg("errors") = "ignore");
            }
            nb::object values_col = frame[col_name];
            nb::object stats = values_col.attr("describe")();
            nb::object np = kvr::g("np");
            nb::object values = values_col.attr("to_numpy")();
            // NaN must go before the histogram, since numpy cannot derive a bin range from it.
            // describe() above skips NaN by itself.
            values = values[np.attr("logical_not")(np.attr("isnan")(values))];
            // The result is a pair: hist[0] holds the counts per bin, hist[1] the bin edges, one
            // more than there are bins.
            nb::object hist = np.attr("histogram")(values);
            return kvr::g("ColStats")(col_name, stats, hist[0], hist[1], is_bool);
        },
        [&](nb::python_error &) -> nb::object {
            kvr::log(kvr::logger_of(self), "debug", kvr::fcat({nb::str("Could not generate histogram for column "), col_name}), true);
            return nb::none();
        });
}

}  // namespace

namespace {

auto get_unique_values(nb::handle self, nb::handle col_name, nb::handle rows_to_return) {
    // Values come in order of first appearance, with NaN as one of them. The nunique() below
    // leaves NaN out, so for a column with gaps the count is one lower than the full list here.
    nb::object values = current_df(self)[col_name].attr("unique")();
    // A limit above the number of values returns them all, as slices are clamped.
    return nb::object(values[nb::slice(nb::none(), rows_to_return, nb::none())]);

}

auto get_unique_values_count(nb::handle self, nb::handle col_name) {
    return nb::object(current_df(self)[col_name].attr("nunique")());

}

}  // namespace

void add_stats(kvr::ClassBuilder &c) {
    c.def("get_unique_values", "(self, col_name: str, rows_to_return: int)", get_unique_values);
    c.def("get_unique_values_count", "(self, col_name: str) -> int", get_unique_values_count);
    c.def("get_col_stats", "(self, col_name: str) -> Optional[ColStats]", col_stats);
}

}  // namespace leafwarden
