// Small helpers shared by the files of this module, on top of the toolkit's:
// printing to the standard streams of the moment and message texts.
#pragma once
#include <kvr/kvr.hpp>

#include <initializer_list>

namespace chronwarden {

using namespace kvr::py;
using kvr::env_get;
using kvr::hasenv;
using kvr::path_exists;

// print(text) to sys.stdout or sys.stderr as they are at the time of the call.
inline void print_out(nb::handle text) { kvr::print_to("stdout", text); }
inline void print_err(nb::handle text) { kvr::print_to("stderr", text); }

}  // namespace chronwarden
