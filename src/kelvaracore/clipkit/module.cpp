// kelvaracore.clipkit: code snippets. Parameters and metadata of snippet
// files, docstring parsing, snippet discovery by category, and the parameter
// assignment code of a snippet call.
#include "docstring.hpp"
#include "helper.hpp"
#include "meta.hpp"
#include "params.hpp"

KVR_MODULE(clipkit, m) {
    kvr::Module mod(m);
    clipkit::add_params(mod);
    clipkit::add_meta(mod);
    clipkit::add_docstring(mod);
    clipkit::add_helper(mod);
}
