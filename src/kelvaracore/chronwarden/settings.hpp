#pragma once
#include <kvr/kvr.hpp>

namespace chronwarden {
// The environment switches read once at import (module globals).
void add_switches(kvr::Module &m);
// The Chronwarden class.
void add_settings(kvr::Module &m);
// set_logging_level.
void add_set_logging_level(kvr::Module &m);
// Apply the logging configuration as importing the module does.
void configure_at_import(kvr::Module &m);
}
