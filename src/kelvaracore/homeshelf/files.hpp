// Local file system operations: cloud path test, the status listing used by
// file synchronisation, name resolution, ZIP archives read into memory,
// folder creation and deletions.
#pragma once

#include "context.hpp"

namespace homeshelf {

bool is_cloud_file(nb::handle path);
nb::object get_file_status(nb::handle file_path, nb::handle recursive, nb::handle is_top_level,
                           nb::handle exclude_hidden, nb::handle exclude_with_no_extension);
nb::object get_full_path(nb::handle file_name_or_path, nb::handle parent_dir);
nb::object extract_zip(nb::handle input_zip, nb::handle ignored_files);
void create_folder(nb::handle full_path);
bool is_hidden(nb::handle path);
bool has_file_extension(nb::handle path);
void delete_keys(nb::handle self, nb::handle keys, nb::handle delete_sub_keys);
void delete_directory(nb::handle self, nb::handle key, nb::handle delete_sub_keys);
void delete_file(nb::handle self, nb::handle key);
bool is_directory(nb::handle key);

}  // namespace homeshelf
