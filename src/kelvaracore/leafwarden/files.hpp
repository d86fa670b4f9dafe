// Worksheet files: saving a worksheet with samples of its data to a local
// file or a worker, reading one back (bringing old steps up to date), and the
// manager's small name and clean-up members.
#pragma once

#include "common.hpp"

namespace leafwarden {

// Adds, in this order, `_replace_home_dir`, `save_leafbook`,
// `_filter_auth_from_steps`, `save_leafbook_to_local_path`,
// `clean_and_migrate_steps`, `load_leafbook`,
// `get_code_friendly_leafbook_name` and `delete` to the class being built.
void add_file_members(kvr::ClassBuilder &c);

}  // namespace leafwarden
