// What the local file classes use of other modules, bound as names of the
// module when it loads, and small helpers shared by the class files.
#pragma once

#include <kvr/kvr.hpp>

#include <cstdint>
#include <string>

namespace homeshelf {

using namespace kvr::py;

// The module's namespace: names are read at each use, so a caller that
// rebinds one (a test replacing `pd`, say) is seen.
kvr::Globals &g();

// Bind the standard facilities and the package's modules the classes use.
void bind_names(kvr::Module &mod);

// Python numbers as the interpreter computes them.
nb::object true_div(nb::handle a, nb::handle b);  // a / b
nb::object to_int(nb::handle x);                  // int(x)
bool greater(nb::handle a, nb::handle b);         // a > b
int64_t as_i64(nb::handle x);                     // an integer argument (TypeError otherwise)
double as_double(nb::handle x);                   // float(x)

// logger.<level>(msg, exc_info=True)
void log_exc(nb::handle logger, const char *level, nb::handle msg);

// os.stat(path).st_size
nb::object file_size_of(nb::handle path);

// Raise `type(msg)` with `cause` as its __cause__, from inside a handler
// (the handled error also becomes its __context__). The message stays
// interpreter text, so any character of a path or an error survives.
[[noreturn]] void raise_with_cause(nb::python_error &cause, nb::handle type, nb::handle msg);

}  // namespace homeshelf
