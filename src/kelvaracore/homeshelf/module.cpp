// kelvaracore.homeshelf: local files: the worksheet file container, read
// statistics of files and folders, sampled loading, file status listing and
// file operations.
#include "homeshelf.hpp"
#include "leafbook_file.hpp"
#include "read_stats.hpp"

KVR_MODULE(homeshelf, m) {
    kvr::Module mod(m);
    homeshelf::bind_names(mod);
    // Most uncompressed bytes one archive may expand to when read into memory.
    mod.add("ZIP_EXTRACT_LIMIT_BYTES", nb::int_(4LL * 1024 * 1024 * 1024));
    // Most bytes, and seconds, one encoding detection spends on its blocks.
    mod.add("ENCODING_DETECTION_LIMIT_BYTES", nb::int_(256 * 1024));
    mod.add("ENCODING_DETECTION_SECONDS", nb::float_(1.0));
    homeshelf::add_read_stats(mod);
    homeshelf::add_leafbook_file(mod);
    homeshelf::add_homeshelf(mod);
}
