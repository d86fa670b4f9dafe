// Sampled loading of local data files: CSV files and folders of them whole or
// as their first, last or randomly drawn rows, read only as far as the sample
// needs; workbooks, JSON and pickle files whole. A name that is an address
// is fetched through the gateway, never by pandas.
#pragma once

#include "context.hpp"

namespace homeshelf {

// What pandas is handed to read the file `name`: a local path as it is, an
// http(s) address fetched through the gateway within the module's
// FETCH_TIMEOUT_SEC (its bytes), any other address refused
// (kvr::loader_source).
nb::object source_of(nb::handle name);
// pd.read_csv of source_of(name) with the C engine, and when that fails once
// more with the python engine; `kwargs` the other arguments.
nb::object read_csv_either_engine(nb::handle name, nb::dict kwargs);

nb::object load_bottom(nb::handle self, nb::handle file_name, nb::handle encoding, nb::handle samples,
                       nb::handle estimated_row_count);
nb::object load_random(nb::handle self, nb::handle file_name, nb::handle encoding, nb::handle samples,
                       nb::handle estimated_row_count);
nb::object load_csv(nb::handle self, nb::handle file_path, nb::handle sampling_settings, nb::handle encoding,
                    nb::handle estimated_row_count);
nb::object detect_encoding_from_path(nb::handle self, nb::handle file_path);
nb::object load_csv_file(nb::handle self, nb::handle file_path, nb::handle sampling_settings, nb::handle encoding,
                         nb::handle estimated_row_count);
nb::object load_non_csv(nb::handle file_name);

}  // namespace homeshelf
