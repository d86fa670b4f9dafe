// kelvaracore.chronwarden: named loggers, log record formats and the logging
// configuration of the process (levels from arguments, environment and level
// files). Importing the module applies the configuration once.
#include "records.hpp"
#include "settings.hpp"

KVR_MODULE(chronwarden, m) {
    kvr::Module mod(m);
    chronwarden::add_imports(mod);
    chronwarden::add_switches(mod);
    chronwarden::add_records(mod);
    chronwarden::add_settings(mod);
    chronwarden::configure_at_import(mod);
    chronwarden::add_get_logger(mod);
    chronwarden::add_set_logging_level(mod);
}
