// Read statistics of local files and folders, and the content tests they use:
// worksheet files and workbooks, CSV files estimated from two raw blocks,
// other files with a text preview, folders from their first file; binary and
// ZIP tests, openable names, JSON previews and encoding detection.
#pragma once

#include "context.hpp"

namespace homeshelf {

nb::object leafbook_file_read_stats(nb::handle self, nb::handle file_path);
nb::object xlsx_file_read_stats(nb::handle self, nb::handle file_path);
bool is_binary_string(nb::handle self, nb::handle input_bytes);
bool is_zip_file(nb::handle file_path);
bool can_app_open(nb::handle path);
nb::object make_text_pretty(nb::handle self, nb::handle file_path, nb::handle preview_text);
nb::object any_file_read_stats(nb::handle self, nb::handle file_path);
nb::object get_file_read_stats(nb::handle self, nb::handle file_path);
nb::object directory_read_stats(nb::handle self, nb::handle path);
nb::object file_read_stats(nb::handle self, nb::handle file_path);
nb::object detect_encoding(nb::handle self, nb::handle bytes_top, nb::handle bytes_bottom);

}  // namespace homeshelf
