// What the container tooling's files share: the toolkit, the interpreter
// operations, and the behaviour of Boxkit's members (config.cpp, build.cpp),
// bound to the classes in boxkit.cpp. Module globals are read with kvr::g
// at each call, so a name replaced in the module takes effect.
#pragma once
#include <kvr/kvr.hpp>
#include <kvr/replies.hpp>

namespace boxkit {

using namespace kvr::py;

void add_boxkit(kvr::Module &m);

nb::object cls();                                    // the class Boxkit
void say(const char *level, nb::handle msg, bool exc_info = false);  // Boxkit.logger
nb::object friendly(nb::handle path);                // Boxkit._to_user_friendly_dir(path)
[[noreturn]] void raise_no_build_folder();
// The error text of a failed reply: its JSON "error", or what was wrong with it.
nb::object reply_error(nb::handle response);

// config.cpp
void save_registry_credentials(nb::handle registry_credentials);
nb::object update_build_config(nb::handle config_content, nb::handle insecure_registries);

// build.cpp
void tail_log_file();
void build_container_image(nb::handle build_command);
nb::object build_image(nb::handle name, nb::handle tag, nb::handle push_image, nb::handle build_args,
                       nb::handle registry_credentials, nb::handle insecure_registry,
                       nb::handle additional_build_params, nb::handle custom_build_command);

}  // namespace boxkit
