/*
 * Assembles the Python class `Homeshelf` by binding free functions under Python names, each with a
 * signature string that sets its parameter names and defaults. These names also carry calls
 * between the functions: `load_csv` reaches `_load_csv` through `self`, which in turn reaches
 * `_load_bottom` or `_load_random`, while the folder listing calls itself through the class. A
 * rename here therefore breaks native callers as well as Python ones.
 */
#include "homeshelf.hpp"
#include "files.hpp"
#include "loading.hpp"
#include "stats.hpp"

namespace homeshelf {

// `get_logger` and `Log` are looked up while this runs, so both must already be names of the
// module.
void add_homeshelf(kvr::Module &mod) {
    kvr::ClassBuilder c(mod, "Homeshelf");
    c.doc("Local files: read statistics, content tests, sampled loading, file status listing and\n"
          "file operations. Made without arguments; holds no data.");
    // One logger made at registration and held by the class; the deletions and the random load
    // read it through `self`.
    c.attr("logger", kvr::g(KVR_S("get_logger"))(kvr::g(KVR_S("Log")).attr("CORE")));

    // Read statistics and content tests.
    c.def("_get_leafbook_file_read_stats", "(self, file_path: str) -> HomeshelfReadStats",
          leafbook_file_read_stats);
    c.def("_get_xlsx_file_read_stats", "(self, file_path: str) -> HomeshelfReadStats", xlsx_file_read_stats);
    c.def("is_binary_string", "(self, input_bytes: bytes) -> bool", is_binary_string,
          "True when the bytes hold a byte that text never holds.");
    c.def_static("is_zip_file", "(file_path: str) -> bool", is_zip_file);
    c.def_static("can_app_open", "(path: Optional[str]) -> bool", can_app_open,
                 "True for names of files the application opens (.csv, .kvr, .parquet, .part, .xlsx).");
    c.def("_make_text_pretty", "(self, file_path: str, preview_text: str) -> str", make_text_pretty);
    c.def("_get_any_file_read_stats", "(self, file_path: str) -> HomeshelfReadStats", any_file_read_stats);
    c.def("get_file_read_stats", "(self, file_path: str) -> Optional[HomeshelfReadStats]", get_file_read_stats,
          "Size, estimated rows, seconds to process a megabyte, encoding and a preview of a file or\n"
          "folder, from at most two blocks of its (first) file.");
    c.def("_get_directory_read_stats", "(self, path: str) -> Optional[HomeshelfReadStats]", directory_read_stats);
    c.def("_get_file_read_stats", "(self, file_path: str) -> HomeshelfReadStats", file_read_stats);
    c.def("_detect_encoding", "(self, bytes_top: bytes, bytes_bottom: Optional[bytes] = None) -> Tuple[str, float]",
          detect_encoding);

    // Sampled loading.
    c.def("_load_bottom",
          "(self, file_name: str, encoding: str, samples: int, estimated_row_count: Optional[int] = 0) "
          "-> pd.DataFrame",
          load_bottom);
    // An estimate of 0 counts as missing and is taken from `get_file_read_stats`. If the block
    // read fails, every n-th line is read instead: an estimate of 100000 with 1000 samples gives
    // every 100th line.
    c.def("_load_random",
          "(self, file_name: str, encoding: str, samples: int, estimated_row_count: Optional[int] = 0) "
          "-> pd.DataFrame",
          load_random);
    // In a folder, TOP loads files in listing order until the rows exceed the sample: with a
    // sample of 100 and files of 60 rows, it stops after two files and keeps the first 100 of 120
    // rows. BOTTOM walks from the last file back.
    c.def("load_csv",
          "(self, file_path: str, sampling_settings: SamplingSettings, encoding: Optional[str] = None, "
          "estimated_row_count: Optional[int] = None) -> pd.DataFrame",
          load_csv,
          "Load a CSV file, or the CSV files of a folder, whole or as a sample of their first, last\n"
          "or random rows; only as much of a file is read as the sample needs.");
    // For a folder, the largest listed file decides the encoding, the first one on a tie; an empty
    // listing raises ValueError.
    c.def("_detect_encoding_from_path", "(self, file_path: str) -> str", detect_encoding_from_path);
    c.def("_load_csv",
          "(self, file_path: str, sampling_settings: SamplingSettings, encoding: str, "
          "estimated_row_count: Optional[int]) -> pd.DataFrame",
          load_csv_file);
    c.def_static("load_non_csv", "(file_name: str) -> pd.DataFrame", load_non_csv,
                 "Load a workbook (.xlsx), JSON (.json) or pickle (.pickle) file whole. A workbook or JSON\n"
                 "file named by an http(s) address is fetched through the package's gateway (any other\n"
                 "address is refused); a pickle is read only from a local file.");

    // File status and file operations.
    c.def_static("is_cloud_file", "(path: str) -> bool", is_cloud_file);
    // The listing calls this name for each folder entry with `is_top_level` false, so without
    // `recursive` subfolders are not entered. A path that does not exist gives one record of size
    // -1, not an error.
    c.def_static("get_file_status",
                 "(file_path: str, recursive: bool, is_top_level=True, exclude_hidden: bool = False, "
                 "exclude_with_no_extension: bool = False) -> List[FileStatus]",
                 get_file_status,
                 "Status records of a file, or of the files of a folder (depth first, names in order),\n"
                 "leaving out the file types synchronisation ignores and hidden folders.");
    // The path inside `parent_dir` is tried first, so it wins over a file of the same name in the
    // working folder.
    c.def_static("get_full_path", "(file_name_or_path: str, parent_dir: str) -> str", get_full_path);
    c.def_static("extract_zip", "(input_zip, ignored_files: Optional[list] = None) -> dict", extract_zip,
                 "The members of a ZIP archive, name to bytes, in archive order.");
    c.def_static("create_folder", "(full_path: str)", create_folder);
    c.def_static("_is_hidden", "(path: str) -> bool", is_hidden);
    c.def_static("_has_file_extension", "(path: str) -> bool", has_file_extension);
    c.def("delete_keys", "(self, keys: List[str], delete_sub_keys: bool = False)", delete_keys);
    // `delete_keys` passes `key` and `delete_sub_keys` by keyword, so these parameter names must
    // stay. With the default False, a folder that still has entries makes the removal fail.
    c.def("_delete_directory", "(self, key: str, delete_sub_keys: bool = False)", delete_directory);
    c.def("_delete_file", "(self, key: str)", delete_file);
    c.def_static("_is_directory", "(key: str) -> bool", is_directory);
    c.finish();
}

}  // namespace homeshelf
