// The toolkit's library: its own exception personality and the check of a
// module's load (see library.hpp).
#include "kvr/library.hpp"

#include <cstring>

// The library's frames unwind through the exit-safe personality too.
KVR_EXIT_SAFE_PERSONALITY()

// Whether the binding runtime's personality found the C++ runtime's
// (src/kvr/runtime/personality.cpp).
extern "C" bool kvr_runtime_personality_found() noexcept;

namespace kvr::detail {

int refuse_unsound_load(PyObject *m, const char *build_id, Personality own) noexcept {
    bool same = std::strcmp(build_id, KVR_TOOLKIT_BUILD_ID) == 0;
    const char *without = !own                              ? "the module"
                          : !runtime_personality()           ? "the toolkit's library"
                          : !kvr_runtime_personality_found() ? "the binding runtime"
                                                             : nullptr;
    if (same && !without) return 0;
    PyObject *name = PyModule_GetNameObject(m);
    if (!name) return -1;
    PyObject *msg =
        !same ? PyUnicode_FromFormat("%U was built with another toolkit (build %s) than the toolkit's library beside "
                                     "it (build %s): build the package's modules and its library together",
                                     name, build_id, KVR_TOOLKIT_BUILD_ID)
              : PyUnicode_FromFormat("%U cannot be loaded: the C++ runtime's exception personality "
                                     "(__gxx_personality_v0) was not found from %s, so every C++ exception there "
                                     "would end the process",
                                     name, without);
    if (msg) PyErr_SetImportError(msg, name, nullptr);
    Py_XDECREF(msg);
    Py_DECREF(name);
    return -1;
}

}  // namespace kvr::detail
