/*
 * Saves a worksheet as a ZIP archive and reads one back into a `LeafbookFile` record. Saving
 * builds the archive in memory, creates the target folder if needed and then writes the bytes in
 * one replacement. Reading unpacks the members through `Homeshelf.extract_zip`, so its size limit
 * and its refusal of duplicate names apply here too, then fills a fresh record from them. Writer
 * and reader must agree on the member names and on the double base64 coding of the JSON document.
 * The version and the data members may be absent, but `meta_data` is required.
 */
#include "leafbook_file.hpp"

#include <kvr/files.hpp>

namespace homeshelf {

// These names are part of the file format: the reader skips a data member it does not find without
// an error, so a renamed one would make the data of existing files seem absent.
static const char *const ORIGINAL = "original_data.csv";
static const char *const PRESENT = "present_data.csv";

// The whole archive, built in memory before anything touches the disk.
static nb::object build_archive(nb::handle json_text, nb::handle original, nb::handle present) {
    static kvr::Lazy zipfile("zipfile", nullptr);
    nb::object base64 = kvr::g(KVR_S("base64"));
    // Encoded twice, and the reader decodes twice, so both ends must change together. The document
    // `{}` becomes `e30=` and then `ZTMwPQ==`.
    nb::object encoded = base64.attr("b64encode")(base64.attr("b64encode")(json_text.attr("encode")("utf-8")));

    nb::object buffer = kvr::g(KVR_S("BytesIO"))();
    nb::object zf = zipfile.attr("ZipFile")(buffer, "w", nb::arg("compression") = zipfile.attr("ZIP_DEFLATED"));
    {
        kvr::AtExit closer(zf, "close");  // on a failure; closing twice is harmless
        nb::object version = kvr::g(KVR_S("Baseglyphs")).attr("CORE_VERSION");
        zf.attr("writestr")("core_version", version);
        zf.attr("writestr")("meta_data", encoded);
        for (auto [stream, name] : {std::pair<nb::handle, const char *>{original, ORIGINAL}, {present, PRESENT}}) {
            // A stream not given leaves its member out, which the reader shows as a stream of None
            // and a size of 0.
            if (stream.is_none()) continue;
            // A stream that was just written stands at its end, where a read would give nothing.
            stream.attr("seek")(0);
            nb::object text = stream.attr("read")();
            zf.attr("writestr")(name, text);
        }
        // Closing writes the archive's central directory into the buffer, so it must come before
        // `getvalue`; bytes taken earlier would not open as a ZIP file.
        zf.attr("close")();
    }
    return buffer.attr("getvalue")();
}

static void save_leafbook_file(nb::handle path, nb::handle json_text, nb::handle original, nb::handle present) {
    // Built first, so that a failure here comes before any folder is created.
    nb::object data = build_archive(json_text, original, present);
    nb::object os = kvr::g(KVR_S("os"));
    nb::object folder = kvr::os_path().attr("dirname")(path);
    // A bare file name such as `sheet.kvr` has an empty folder part, on which `makedirs` would
    // fail.
    if (truthy(folder) && !kvr::path_exists(folder)) os.attr("makedirs")(folder);
    // Written beside the worksheet (a stale temporary file, or a link left in
    // its place, goes first) and renamed onto it in one step: a reader sees
    // the old worksheet or the new one, never none, and a failed save leaves
    // the old file untouched and no temporary file behind.
    kvr::WholeFile how;
    how.mode = "wb";
    how.sync = true;
    how.temp_suffix = ".temp";
    kvr::write_file_whole(os, path, data, how);
}

// True when the file's saving version is newer than ours; a version that
// does not parse (or no version library) counts as not newer.
static bool saved_by_newer(nb::handle saving) {
    if (saving.is_none()) return false;
    return kvr::try_except(
        [&] {
            static kvr::Lazy parse("packaging.version", "parse");
            nb::object mine = kvr::g(KVR_S("Baseglyphs")).attr("CORE_VERSION");
            // Parsed versions compare number by number: 1.10.0 is newer than 1.9.0, though as
            // plain text it would sort before it.
            nb::object theirs = parse(saving), ours = parse(mine);
            return greater(theirs, ours);
        },
        [](nb::python_error &) { return false; });
}

static nb::object read_leafbook_file(nb::handle path, nb::handle preview_only) {
    nb::object homeshelf_cls = kvr::g(KVR_S("Homeshelf"));
    nb::object entries;
    if (truthy(preview_only)) {
        nb::list ignored;
        ignored.append(nb::str(ORIGINAL));
        entries = homeshelf_cls.attr("extract_zip")(path, nb::arg("ignored_files") = ignored);
        // The key is set even though the member was skipped, so the loop below finds it: a preview
        // gets an empty stream for the original data, not None, and its size stays 0.
        entries[ORIGINAL] = nb::none();
    } else {
        entries = homeshelf_cls.attr("extract_zip")(path);
    }

    nb::object record = kvr::g(KVR_S("LeafbookFile"))();
    // A missing or undecodable version is no reason to refuse the file: the field keeps the None
    // set by `__init__`, and the messages below are built with that.
    kvr::try_except(
        [&] {
            nb::object raw = entries["core_version"];
            nb::object version = raw.attr("decode")("utf-8");
            record.attr("saving_core_version") = version;
        },
        [](nb::python_error &) {});
    nb::object version = record.attr("saving_core_version");

    if (!contains(entries, nb::str("meta_data")))
        kvr::raise_obj(PyExc_SystemError,
                       kvr::fcat({KVR_S("Could not find worksheet meta_data. File was saved with version:"), version}));
    nb::object raw_meta = entries["meta_data"];
    nb::object outer = raw_meta.attr("decode")("utf-8");
    if (length(outer) == 0)
        kvr::raise_obj(PyExc_SystemError,
                       kvr::fcat({KVR_S("Could not find worksheet metadata. File was saved with version:"), version}));

    nb::object json_text = kvr::try_except(
        [&] {
            // The inner call removes the outer base64 layer, the outer call the one around the
            // JSON text.
            return kvr::text_from_b64(kvr::text_from_b64(outer));
        },
        [&](nb::python_error &e) -> nb::object {
            nb::object why = to_str(e.value());
            nb::object mine = kvr::g(KVR_S("Baseglyphs")).attr("CORE_VERSION");
            // Only a saving version known to be newer gets the upgrade message; an equal, older or
            // unreadable one gets the general message. Both end with the text of the decoding
            // error.
            nb::str msg = saved_by_newer(version)
                              ? kvr::fcat({KVR_S("File was saved with a newer version "), version,
                                           KVR_S(" and you have "), mine,
                                           KVR_S("\n\nPlease upgrade Kelvara Benchloom and try opening the file again. "),
                                           why})
                              : kvr::fcat({KVR_S("Could not load worksheet metadata. File was saved with version:"),
                                           version,
                                           KVR_S("\n\nPlease consider upgrading or re-installing Kelvara Benchloom. "),
                                           why});
            kvr::raise_from(e, PyExc_SystemError, msg);
        });
    // Parsed outside the handler above, so text that decodes but is not valid JSON fails with the
    // parser's own error and without the version advice.
    record.attr("leafbook_data_dict") = kvr::json_loads(json_text);

    nb::object BytesIO = kvr::g(KVR_S("BytesIO"));
    for (auto [name, stream_field, size_field] :
         {std::tuple{ORIGINAL, "original_data_bytes_io", "original_data_size"},
          std::tuple{PRESENT, "present_data_bytes_io", "present_data_size"}}) {
        if (!contains(entries, nb::str(name))) continue;
        nb::object data = entries[name];
        // The size is the member's uncompressed length in bytes. An empty member keeps the size 0
        // from `__init__` but still gets a stream, so a stream of None means that the member was
        // absent.
        if (truthy(data)) record.attr(size_field) = nb::int_(length(data));
        record.attr(stream_field) = BytesIO(data);
    }
    return record;
}

// The reader depends on these defaults, since it assigns only the fields for which the archive has
// a member.
static void leafbook_file_init(nb::handle self) {
    self.attr("saving_core_version") = nb::none();
    self.attr("leafbook_data_dict") = nb::none();
    self.attr("original_data_bytes_io") = nb::none();
    self.attr("original_data_size") = 0;
    self.attr("present_data_bytes_io") = nb::none();
    self.attr("present_data_size") = 0;
}

void add_leafbook_file(kvr::Module &mod) {
    kvr::ClassBuilder c(mod, "LeafbookFile");
    c.doc("A saved worksheet: the version that wrote it, its JSON document and its data streams.");
    c.def("__init__", "(self)", leafbook_file_init);
    c.def_static("save_leafbook_file",
                 "(path: str, leafbook_data_json: str, original_df_str_io: Optional[StringIO] = None, "
                 "present_df_str_io: Optional[StringIO] = None)",
                 save_leafbook_file,
                 "Write the worksheet file at `path`: the archive is built in memory, written beside it\n"
                 "and moved into place in one step.");
    c.def_static("read_leafbook_file", "(path: str, preview_only=False) -> LeafbookFile", read_leafbook_file,
                 "Read a worksheet file; a preview leaves its original data unread.");
    c.finish();
}

}  // namespace homeshelf
