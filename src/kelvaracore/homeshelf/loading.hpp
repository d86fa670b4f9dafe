// Sampled loading of local data files: CSV files and folders of them whole or
// as their first, last or randomly drawn rows, read only as far as the sample
// needs; workbooks, JSON and pickle files whole.
#pragma once

#include "context.hpp"

namespace homeshelf {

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
