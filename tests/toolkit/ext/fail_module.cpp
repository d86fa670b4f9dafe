// A test-only module whose load fails: the importer must see the error
// itself, not a wrapper.
#include <kvr/kvr.hpp>

KVR_MODULE(_kvrtest_fail, m) {
    (void)m;
    kvr::raise_obj(PyExc_FileNotFoundError, nb::str("no default file here"));
}
