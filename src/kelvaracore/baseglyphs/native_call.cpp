// A Python callable run inside a native call of the package's.
//
// Every native call files the thread's exit record (kvr::NativeCall,
// threads.hpp): when the interpreter's exit ends the thread later, it stops
// where it stands instead of unwinding. A thread that runs only the
// package's Python code has none: the first build of a record class (its
// validators, made on first use in whichever thread uses the class first)
// runs the validator library's compiled frames, which catch every unwinding
// and end the process when the exit ends the thread there. The record
// classes build through this call, so such a thread carries the record too.
#include "records.hpp"

namespace baseglyphs {

void add_native_call(kvr::Module &m) {
    m.def("_inside_native_call", "(fn, /, *args, **kwargs)",
          [](nb::handle fn, nb::tuple args, nb::dict kwargs) { return fn(*args, **kwargs); },
          "fn(*args, **kwargs), run inside a native call: the calling thread stops where it stands when the "
          "interpreter's exit ends it, in whatever native frames fn runs.");
}

}  // namespace baseglyphs
