/*
 * Builds the Python class that carries the result of one read statistics call: a record of plain
 * attributes with a one-line text form. The constructor stores what it is given, and the
 * attributes stay open to later writes; the folder statistics rely on that when they replace the
 * size and row count of a finished record. add_read_stats registers the class in the module, where
 * make_stats looks it up by name.
 */
#include "read_stats.hpp"

namespace homeshelf {

namespace {

// Values are stored without conversion or checks, so None passes through where no row estimate or
// preview exists.
void read_stats_init(nb::handle self, nb::handle file_size, nb::handle estimated_rows, nb::handle sec_per_mb,
                     nb::handle encoding, nb::handle confidence, nb::handle preview_text, nb::handle preview_df) {
    self.attr(KVR_S("file_size")) = file_size;
    self.attr(KVR_S("estimated_rows")) = estimated_rows;
    self.attr(KVR_S("estimated_sec_to_process_1_mb")) = sec_per_mb;
    self.attr(KVR_S("encoding")) = encoding;
    self.attr(KVR_S("encoding_confidence")) = confidence;
    self.attr(KVR_S("preview_text")) = preview_text;
    self.attr(KVR_S("preview_df")) = preview_df;
}

// Leaves out both previews, which keeps the text to one short line.
nb::str read_stats_str(nb::handle self) {
    nb::object size = self.attr(KVR_S("file_size"));
    nb::object rows = self.attr(KVR_S("estimated_rows"));
    nb::object sec = self.attr(KVR_S("estimated_sec_to_process_1_mb"));
    nb::object enc = self.attr(KVR_S("encoding"));
    nb::object conf = self.attr(KVR_S("encoding_confidence"));
    return kvr::fcat({KVR_S("file_size: "), size, KVR_S(" estimated_rows: "), rows,
                      KVR_S(" estimated_sec_to_process_1_mb: "), sec, KVR_S(" encoding: "), enc,
                      KVR_S(" encoding_confidence: "), conf, KVR_S(" ")});
}

}  // namespace

void add_read_stats(kvr::Module &mod) {
    kvr::ClassBuilder c(mod, "HomeshelfReadStats");
    c.doc("Read statistics of one local file or folder: size, estimated rows, seconds to process a\n"
          "megabyte, detected encoding with its confidence, and a preview.");
    // make_stats passes these parameters by keyword, so a renamed one must change there too.
    c.def("__init__",
          "(self, file_size: int, estimated_rows: Optional[int], estimated_sec_to_process_1_mb: float, "
          "encoding: str, encoding_confidence: float, preview_text: Optional[str] = None, "
          "preview_df: Optional[pd.DataFrame] = None)",
          read_stats_init);
    c.def("__str__", "(self) -> str", read_stats_str);
    c.finish();
}

}  // namespace homeshelf
