// Exports of the current frame: a spreadsheet workbook (whole or sampled,
// with the hidden sheets of prep mode), CSV and JSON; and the worker's
// profile request. Files are written whole: beside the target, then renamed onto it.
#include "common.hpp"

#include <kvr/files.hpp>

namespace leafwarden {

namespace {

// The file `target` written whole by `fill(tmp)`, which writes its content
// to a temporary file beside it ("<target>.tmp") that is then renamed onto it.
template <class Fill> void export_whole(nb::handle target, Fill fill) {
    // Exporting to out/a.csv fills out/a.csv.tmp first. Keeping both in one folder keeps the
    // rename within one file system.
    kvr::WholeFile how;
    how.temp_suffix = ".tmp";
    kvr::fill_file_whole(kvr::g("os"), target, fill, how);
}

// The CSV and JSON exports differ in their writer and their texts.
struct TextExport {
    // The path is appended to start, hence its trailing space; done and failed serve both as log
    // text and as result message.
    const char *start, *done, *failed;
    bool csv;
};

nb::object text_export(nb::handle self, nb::handle file_path, const TextExport &x) {
    return kvr::try_except(
        [&]() -> nb::object {
            // Logged before the frame is looked up, so an export that fails later still leaves its
            // starting entry in the activity log.
            self.attr("add_sys_log_success")(kvr::fcat({nb::str(x.start), file_path}));
            export_whole(file_path, [&](nb::handle tmp) {
                // A missing frame raises inside the fill, before any writer is called, and ends in
                // the handler below as an error result.
                nb::object df = current_df(self);
                // The CSV leaves the row index out; to_json runs with pandas' defaults, which keep
                // the index labels as keys.
                if (x.csv)
                    df.attr("to_csv")(tmp, nb::arg("index") = false, nb::arg("encoding") = "utf-8");
                else
                    df.attr("to_json")(tmp);
            });
            kvr::log(kvr::logger_of(self), "debug", nb::str(x.done));
            return kvr::g("OPResult")(nb::arg("msg") = x.done, nb::arg("success") = true);
        },
        [&](nb::python_error &) -> nb::object {
            kvr::log(kvr::logger_of(self), "error", nb::str(x.failed), true);
            return exc_result(x.failed);
        });
}

// The type name a workbook reader finds in "__Data_Types" for a dtype.
const char *type_name(nb::handle dtype) {
    // Matches substrings of the dtype's text: int64 and uint8 give Integer, float32 gives Float,
    // and whatever matches none of the three, such as object or datetime64[ns], is String.
    nb::object t = to_str(dtype);
    if (contains(t, nb::str("int"))) return "Integer";
    if (contains(t, nb::str("float"))) return "Float";
    if (contains(t, nb::str("bool"))) return "Bool";
    return "String";
}

// A row the export writes: some value is not None and equal to itself
// (NaN and NaT are not).
bool has_value(nb::handle row) {
    // One real value is enough: [None, NaN] is dropped, while [None, 0] is kept because 0 equals
    // itself.
    for (nb::handle v : row) {
        if (v.is_none()) continue;
        nb::object same = kvr::take(PyObject_RichCompare(v.ptr(), v.ptr(), Py_EQ));
        if (truthy(same)) return true;
    }
    return false;
}

nb::object export_to_xl(nb::handle self, nb::handle export_file_path, nb::handle sampling_method,
                        nb::handle sample_size, nb::handle for_xl_prep) {
    // Picks the rows, streams them into the workbook's sheets and saves through export_whole. A
    // Python error at any of these steps goes to the handler at the end, which reports through
    // error().
    return kvr::try_except(
        [&]() -> nb::object {
            // Started before the import and the sampling, so the seconds in the success message
            // cover the whole export.
            self.attr("timer").attr("start")();
            // The worksheet's frame is looked up first: a manager without a
            // worksheet fails before the workbook writer is imported.
            nb::object df = worksheet(self).attr("df");
            // Declared out here because the import step fills them by reference and the code after
            // it uses them.
            nb::object Workbook, WriteOnlyCell, dataframe_to_rows, get_column_letter;
            kvr::try_except(
                [&]() {
                    Workbook = kvr::import_attr("openpyxl", "Workbook");
                    WriteOnlyCell = kvr::import_attr("openpyxl.cell", "WriteOnlyCell");
                    dataframe_to_rows = kvr::import_attr("openpyxl.utils.dataframe", "dataframe_to_rows");
                    get_column_letter = kvr::import_attr("openpyxl.utils", "get_column_letter");
                },
                [&](nb::python_error &e) {
                    // Raised inside the outer try_except, so the hint to install openpyxl reaches
                    // the caller as part of an error result.
                    kvr::raise_obj(PyExc_SystemError,
                                   kvr::fcat({nb::str("Could not import openpyxl. Please try to manually install it. "),
                                        e.value()}));
                });
            kvr::check(!df.is_none());
            bool prep = truthy(for_xl_prep);

            nb::object rows;
            // Without a sample size the method is not even looked at, and all rows are taken.
            if (sample_size.is_none()) {
                rows = df.attr("copy")();
            } else {
                kvr::check(!sampling_method.is_none());
                // Upper-casing makes "top" and "TOP" the same; a method other than the three named
                // below takes the whole frame.
                nb::object method = sampling_method.attr("upper")();
                // TOP with 100 on a frame of 60 rows simply gives all 60, whereas pandas' sample
                // raises when asked for more rows than there are.
                if (eq(method, nb::str("TOP"))) rows = df.attr("head")(sample_size);
                else if (eq(method, nb::str("RANDOM"))) rows = df.attr("sample")(nb::arg("n") = sample_size);
                else if (eq(method, nb::str("BOTTOM"))) rows = df.attr("tail")(sample_size);
                else rows = df.attr("copy")();
            }
            // A sample keeps its old labels: the last two of five rows carry 3 and 4 and become 0
            // and 1 here. drop keeps the old index from turning into a data column.
            rows = rows.attr("reset_index")(nb::arg("drop") = true);

            // A write-only workbook streams its rows as they are appended, so panes, column
            // dimensions and the like must be set before a sheet gets its first row.
            nb::object wb = Workbook(nb::arg("write_only") = true);
            nb::object data = wb.attr("create_sheet")("Data");
            data.attr("freeze_panes") = "A2";
            nb::object original = nb::none();
            if (prep) {
                original = wb.attr("create_sheet")("__Original_Data");
                nb::object types = wb.attr("create_sheet")("__Data_Types");
                // Excel's Unhide dialog does not list a veryHidden sheet, unlike one that is
                // merely hidden.
                original.attr("sheet_state") = "veryHidden";
                types.attr("sheet_state") = "veryHidden";
                // In prep mode column A carries the row index, which is kept in the sheet but out
                // of sight.
                data.attr("column_dimensions")["A"].attr("hidden") = true;
                // The index comes first, as it does in the data sheets, so the nth row here
                // describes the nth column there.
                types.attr("append")(nb::make_tuple("index", "Integer"));
                for (nb::handle item : rows.attr("dtypes").attr("items")()) {
                    nb::object pair = nb::borrow(item);
                    types.attr("append")(nb::make_tuple(pair[0], type_name(pair[1])));
                }
            }

            bool first = true;
            for (nb::handle generated : dataframe_to_rows(rows, nb::arg("index") = prep, nb::arg("header") = true)) {
                // With the index on, openpyxl yields a row of index names after the header. After
                // the reset that row is a single None, so it is dropped here.
                if (!has_value(generated)) continue;
                nb::list row = kvr::new_list(generated);
                if (prep) {
                    // The header row has None above the index column; it gets the name used in
                    // "__Data_Types".
                    if (first) row[0] = nb::str("index");
                    // A separate list of plain values, taken before the header below is replaced
                    // by cells that belong to the Data sheet.
                    original.attr("append")(kvr::new_list(row));
                }
                if (first) {
                    nb::list cells;
                    for (nb::handle v : row) {
                        // Styling in a write-only sheet needs a cell object, so the header's
                        // values are wrapped; later rows are appended as plain values.
                        nb::object cell = WriteOnlyCell(data, nb::arg("value") = v);
                        cell.attr("style") = "Pandas";
                        cells.append(cell);
                    }
                    row = cells;
                    first = false;
                }
                data.attr("append")(row);
            }
            if (prep) {
                Py_ssize_t ncols = length(rows.attr("columns")), nrows = length(rows);
                // The filter follows the cell data in the sheet's XML, so it may still be set
                // after the rows. The extra column counts the index: three data columns end at D.
                data.attr("auto_filter").attr("ref") =
                    kvr::fcat({nb::str("A1:"), get_column_letter(ncols + 1), nb::int_(nrows + 2)});
            }
            // The workbook is saved and closed within the fill, so the writing is finished before
            // the rename onto the target.
            export_whole(export_file_path, [&](nb::handle tmp) {
                wb.attr("save")(tmp);
                wb.attr("close")();
            });
            // Comes after the rename, so the log reports success only once the file is in place.
            return self.attr("success")(kvr::fcat({nb::str("Excel export completed in "),
                                             self.attr("timer").attr("seconds_passed")(), nb::str(" seconds. File: "),
                                             export_file_path}));
        },
        [&](nb::python_error &e) -> nb::object {
            // The error's text goes into the message and the traceback into the details. Both are
            // read here, while the error is still being handled.
            return self.attr("error")(kvr::fcat({nb::str("Excel Export Failed failed ("), e.value(), nb::str(")")}),
                                      kvr::g("Err").attr("get_err_traceback")());
        });
}

}  // namespace

namespace {

auto export_to_csv(nb::handle self, nb::handle file_path) {
    // The braces fill TextExport in field order: start, done, failed, then csv, where true selects
    // to_csv.
    return text_export(self, file_path, {"Saving csv to ", "Completed saving to csv", "Could not save to csv", true});

}

auto export_to_json(nb::handle self, nb::handle file_path) {
    return text_export(self, file_path,
                       {"Saving json to ", "Completed saving to json", "Could not save to json", false});

}

}  // namespace

void add_exports(kvr::ClassBuilder &c) {
    // With the defaults a call that gives just a path exports every row in prep mode: 'ALL' is
    // none of the sampling methods, so the 50000 does not cut anything.
    c.def("export_to_xl",
          "(self, export_file_path: str, sampling_method: Optional[str] = 'ALL', sample_size: Optional[int] = 50000, "
          "for_xl_prep=True) -> OPResult",
          export_to_xl);
    c.def("export_to_csv", "(self, file_path: str) -> OPResult", export_to_csv);
    c.def("export_to_json", "(self, file_path: str) -> OPResult", export_to_json);
}

namespace {

auto create_profile(nb::handle, nb::handle wirecaller, nb::handle profile_uuid, nb::handle profile_title,
             nb::handle compare_to_original) {
    // Checked before the request is built. There is no try_except here, so a failure reaches the
    // caller as an exception, unlike in the exports.
    kvr::check(!wirecaller.is_none());
    nb::object request = kvr::g("ProfileLEAFBOOKRequest")(nb::arg("profile_uuid") = profile_uuid,
                                                      nb::arg("title") = profile_title,
                                                      nb::arg("compare_to_original") = compare_to_original);
    // The manager's own state plays no part: the request goes out over the given wirecaller, and
    // the result comes back to the caller as it is.
    return nb::object(kvr::g("api_manager_glbl").attr("get_op_result")(nb::arg("request") = request,
                                                                   nb::arg("wirecaller") = wirecaller));

}

}  // namespace

void add_profile(kvr::ClassBuilder &c) {
    c.def("create_profile",
          "(self, wirecaller: WebSocketClient, profile_uuid: str, profile_title: str, compare_to_original=False) "
          "-> OPResult",
          create_profile);
}

}  // namespace leafwarden
