// What the notebooks facade's files share: the toolkit, the interpreter
// operations, and the behaviour of its members (settings.cpp, runs.cpp),
// bound to the class in notebooks.cpp. Module globals (the import table in
// module.cpp, HOME_DIR, notebooks_logger, the class itself) are read with
// kvr::g at each call, so a value replaced in the module takes effect.
#pragma once
#include <kvr/kvr.hpp>

namespace pagekit {

using namespace kvr::py;

void add_notebooks(kvr::Module &m);

// Small shared pieces.
nb::object facade();                                   // the class `notebooks`
void note(const char *level, nb::handle msg, bool exc_info = false);  // notebooks_logger
nb::object home_expanded(nb::handle path);             // a leading "~" of a text replaced by HOME_DIR
nb::object below(nb::handle folder, nb::handle relative);  // relative placed inside folder
bool same_file(nb::handle a, nb::handle b);

// settings.cpp
void configure(nb::handle default_output_folder, nb::handle default_failed_output_folder,
               nb::handle add_time_stamp_to_output, nb::handle reset_history);
void reset_history();
void view_history();
void validate_history();
nb::object get_venv_name();
void validate_venv(nb::handle venv_name);
nb::object remove_home_dir(nb::handle path);
void copy_failed(nb::handle input_path, nb::handle output_path, nb::handle failed_output_path);

// runs.cpp
nb::object execute_notebook(nb::handle input_path, nb::handle parameters, nb::handle cwd, nb::handle kernel_name,
                            nb::handle output_path, nb::handle failed_output_path, nb::handle raise_on_failure,
                            nb::dict kwargs);
nb::object find_notebooks(nb::handle start_path, nb::handle exclude);
void execute_notebooks(nb::handle start_path, nb::handle exclude, nb::handle notebook_params);

}  // namespace pagekit
