/*
 * Estimates, from small samples where it can, how large a local file or folder is, how many rows
 * it holds and how long a megabyte takes to process. A path goes first to the folder or the file
 * branch; the file branch picks a reader by extension, and the folder branch reads one file and
 * scales its row density to the total size. The steps call each other through attributes of self,
 * so a replaced Python method takes effect here too. Every reader hands its findings to
 * make_stats. Encoding detection and the binary test serve the readers that work on raw blocks.
 */
#include "stats.hpp"
#include "blocks.hpp"
#include "loading.hpp"

#include <algorithm>
#include <cmath>

namespace homeshelf {

static constexpr double MB = 1048576.0;

// os.stat(path).st_size
static nb::object file_size_of(nb::handle path) { return kvr::g(KVR_S("os")).attr("stat")(path).attr("st_size"); }

// Readings of the module's monotonic clock (the `_monotonic` hook, which
// tests replace) for the timings: a step of the wall clock during a read
// must not turn its time negative or into hours.
static nb::object clock_now() { return nb::float_(kvr::monotonic_hook()); }
static double seconds_between(nb::handle start, nb::handle stop) { return as_double(stop) - as_double(start); }

// The setting is in kilobytes, hence the factor. It is looked up on each call, so a changed value
// applies to the next file.
static int64_t block_bytes() {
    return as_i64(kvr::g(KVR_S("Baseglyphs")).attr("KB_TO_READ_FOR_PREVIEW_AND_ESTIMATIONS")) * 1024;
}

// A row estimate from line feeds: the first line is the header, and a file
// with no line feed in its sample is taken to hold ten rows.
static int64_t rows_from_lines(int64_t estimate) {
    // 0 gives 10, 1 stays 1, 2 gives 1 and 101 gives 100. The result is at least 1 for any
    // estimate that is not negative, which matters to the folder totals, where zero rows count as
    // no estimate.
    if (estimate == 0) return 10;
    return estimate >= 2 ? estimate - 1 : estimate;
}

// The class is taken from the module's globals at call time, and the keywords must match its
// constructor's parameter names.
static nb::object make_stats(nb::handle file_size, nb::handle rows, nb::handle sec, nb::handle encoding,
                             nb::handle confidence, nb::handle preview_text, nb::handle preview_df) {
    return kvr::g(KVR_S("HomeshelfReadStats"))(nb::arg("file_size") = file_size, nb::arg("estimated_rows") = rows,
                                     nb::arg("estimated_sec_to_process_1_mb") = sec,
                                     nb::arg("encoding") = encoding, nb::arg("encoding_confidence") = confidence,
                                     nb::arg("preview_text") = preview_text, nb::arg("preview_df") = preview_df);
}

static void log_detected(nb::handle self, nb::handle encoding, nb::handle confidence) {
    nb::str msg = kvr::fcat({KVR_S("Detected encoding: "), encoding, KVR_S(", confidence: "), confidence});
    kvr::log(self.attr("logger"), "debug", msg);
}

// ---------------------------------------------------------------------------
// Worksheet files and workbooks

nb::object leafbook_file_read_stats(nb::handle, nb::handle file_path) {
    nb::object read_file = kvr::g(KVR_S("LeafbookFile")).attr("read_leafbook_file");
    nb::object record = read_file(file_path, nb::arg("preview_only") = true);
    nb::object stream = record.attr("present_data_bytes_io");
    // A record without present data counts as an empty file: zero size and zero rows, with no data
    // frame.
    if (stream.is_none())
        return make_stats(nb::int_(0), nb::int_(0), nb::int_(0), nb::str("utf-8"), nb::float_(0.0), nb::str(""),
                          nb::none());
    nb::object size_obj = record.attr("present_data_size");
    int64_t size = as_i64(size_obj);
    // Capped at the data size, so the ratio below is at least 1 for data that is not empty, and 0
    // for empty data.
    int64_t sample = std::min(block_bytes(), size);

    nb::object t0 = clock_now();
    nb::object data = stream.attr("read")(sample);
    nb::object t1 = clock_now();
    // The borrow below does not check the type, so anything but bytes has to be stopped here.
    if (!PyBytes_Check(data.ptr())) kvr::raise(PyExc_TypeError, "the present data stream must give bytes");
    int64_t lines = count_lf(nb::borrow<nb::bytes>(data));

    // With 1000000 bytes of data, a sample of 100000 and 50 line feeds in it, this gives 10 * 50 =
    // 500, and then 499 rows without the header. An empty sample skips the division and ends as
    // ten rows.
    int64_t estimate = sample > 0 ? (int64_t)((double)size / (double)sample * (double)lines) : 0;
    estimate = rows_from_lines(estimate);
    // Nothing was read from empty data, so a fixed 0.1 s stands in for a measured time.
    double read_sec = sample > 0 ? MB * seconds_between(t0, t1) / (double)sample : 0.1;

    // The sample moved the stream forward; without the rewind pandas would start after it and take
    // a data line for the header.
    stream.attr("seek")(0);
    nb::object top_rows = kvr::g(KVR_S("Baseglyphs")).attr("LEAFBOOK_FILE_PREVIEW_TOP_ROWS");
    nb::object read_csv = kvr::g(KVR_S("pd")).attr("read_csv");
    // No detection runs for this format: the text is read as utf-8 and reported with confidence
    // 0.0. A parse error is not caught here and reaches the caller.
    nb::object df = read_csv(stream, nb::arg("nrows") = top_rows, nb::arg("encoding") = "utf-8",
                             nb::arg("on_bad_lines") = "skip");
    return make_stats(size_obj, nb::int_(estimate), nb::float_(read_sec), nb::str("utf-8"), nb::float_(0.0),
                      nb::str(""), df);
}

// Reads the whole workbook, so the row count is exact rather than estimated. Only a failing
// read_excel is tolerated: it is logged and leaves rows and preview None, while errors from
// source_of or from the size lookup go to the caller.
nb::object xlsx_file_read_stats(nb::handle self, nb::handle file_path) {
    nb::object source = source_of(file_path);
    nb::object df = kvr::try_except(
        [&] { return kvr::g(KVR_S("pd")).attr("read_excel")(source); },
        [&](nb::python_error &) -> nb::object {
            nb::str msg = kvr::fcat({KVR_S("Could not read df from Excel file "), file_path});
            kvr::log(self.attr("logger"), "debug", msg, true);
            return nb::none();
        });
    nb::object size = file_size_of(file_path);
    nb::object rows = df.is_none() ? nb::none() : nb::object(nb::int_(length(df)));
    return make_stats(size, rows, nb::int_(0), nb::str("utf-8"), nb::float_(0.0), nb::str(""), df);
}

// ---------------------------------------------------------------------------
// Content tests

bool is_binary_string(nb::handle self, nb::handle input_bytes) {
    // Input that is neither bytes nor bytearray is reported as binary after a warning, which makes
    // any_file_read_stats skip decoding it.
    PyObject *o = input_bytes.ptr();
    if (PyBytes_Check(o)) {
        const char *p = PyBytes_AS_STRING(o);
        size_t n = (size_t)PyBytes_GET_SIZE(o);
        kvr::Unlocked unlocked;  // bytes cannot change meanwhile
        return has_binary_byte(p, n);
    }
    // A bytearray can be changed or resized by another thread, so this scan does not use the
    // unlocked section that bytes get above.
    if (PyByteArray_Check(o)) return has_binary_byte(PyByteArray_AS_STRING(o), (size_t)PyByteArray_GET_SIZE(o));
    kvr::log(self.attr("logger"), "warning", "Could not detect if file is binary");
    return true;
}

bool is_zip_file(nb::handle file_path) {
    return kvr::try_except(
        [&] {
            // A number would be taken for an open file descriptor, which the
            // test closes afterwards: only paths and streams are tested.
            if (PyLong_Check(file_path.ptr())) kvr::raise(PyExc_TypeError, "expected a path");
            static kvr::Lazy zipfile("zipfile", nullptr);
            return truthy(zipfile.attr("is_zipfile")(file_path));
        },
        [&](nb::python_error &) {
            // There is no self here and so no logger to write to; the message goes to stderr and
            // the answer is false.
            kvr::print_to("stderr", kvr::fcat({KVR_S("Could not detect if "), file_path, KVR_S(" is a zip file")}));
            return false;
        });
}

// An empty path or None gives false before any string method is called. Endings are compared with
// their case, so "a.CSV" does not match ".csv".
bool can_app_open(nb::handle path) {
    if (!truthy(path)) return false;
    nb::object endswith = path.attr("endswith");
    nb::object app_type = kvr::g(KVR_S("Baseglyphs")).attr("APP_FILE_TYPE");
    for (nb::handle ending : {nb::handle(KVR_S(".csv")), nb::handle(app_type), nb::handle(KVR_S(".parquet")),
                              nb::handle(KVR_S(".part")), nb::handle(KVR_S(".xlsx"))})
        if (truthy(endswith(ending))) return true;
    return false;
}

// Returns the preview unchanged for other extensions and for text that does not parse. The preview
// is only the first block of a file, so a longer JSON document is usually cut off in the middle
// and is shown as it stands.
nb::object make_text_pretty(nb::handle self, nb::handle file_path, nb::handle preview_text) {
    if (!truthy(file_path.attr("endswith")(".json"))) return nb::borrow(preview_text);
    return kvr::try_except(
        [&] {
            static kvr::Lazy dumps("json", "dumps");
            nb::object doc = kvr::json_loads(preview_text);
            return dumps(doc, nb::arg("indent") = 4);
        },
        [&](nb::python_error &) -> nb::object {
            nb::str msg = kvr::fcat({KVR_S("Could not make json pretty for "), file_path});
            kvr::log(self.attr("logger"), "debug", msg, true);
            return nb::borrow(preview_text);
        });
}

// Bytes of one feed of the encoding detector. The detector's cost on a run of
// letters grows faster than the run's length (a few kilobytes of letters and
// one byte above 0x7F took seconds in one feed); pieces keep each feed cheap.
static constexpr Py_ssize_t DETECTION_PIECE = 1024;

// The blocks (an absent one skipped, an empty one fed as it is), a piece at a
// time, until they end, the detector is sure (`done`), the module's
// ENCODING_DETECTION_LIMIT_BYTES were fed or ENCODING_DETECTION_SECONDS have
// passed; the detector's answer then rests on what it was fed.
static void feed_bounded(nb::handle detector, std::initializer_list<nb::handle> blocks) {
    double seconds = as_double(kvr::g(KVR_S("ENCODING_DETECTION_SECONDS")));
    int64_t limit = as_i64(kvr::g(KVR_S("ENCODING_DETECTION_LIMIT_BYTES")));
    double start = kvr::monotonic_hook();
    nb::object feed = detector.attr("feed");
    int64_t fed = 0;
    // Asked after each feed, never during one, so a single feed can run past the time limit; the
    // small pieces keep that overrun short. The detector's own flag is read only if it has one.
    auto enough = [&] {
        if (fed >= limit) return true;
        if (kvr::seconds_since(start) >= seconds) return true;
        return has_attr(detector, "done") && truthy(detector.attr("done"));
    };
    for (nb::handle block : blocks) {
        if (block.is_none()) continue;
        Py_ssize_t n = (Py_ssize_t)length(block);
        if (n == 0) {
            feed(block);
            if (enough()) return;
            continue;
        }
        for (Py_ssize_t at = 0; at < n;) {
            // The last term is what remains of the byte limit, counted across blocks. With a limit
            // of 2000 and two blocks of 1500 bytes, the first is fed as 1024 and 476, and the
            // second stops at min(1500, 1024, 500) = 500.
            Py_ssize_t end = std::min<int64_t>({(int64_t)n, (int64_t)at + DETECTION_PIECE, (int64_t)at + limit - fed});
            feed(slice(block, at, end));
            fed += end - at;
            at = end;
            if (enough()) return;
        }
    }
}

// Returns a pair of encoding and confidence even when detection fails; the starting values, utf-8
// and 0.0, are the answer then. A confidence of 0.0 therefore means the encoding is not backed by
// the detector.
nb::object detect_encoding(nb::handle self, nb::handle bytes_top, nb::handle bytes_bottom) {
    nb::object encoding = nb::str("utf-8");
    nb::object confidence = nb::float_(0.0);
    auto ignore = [](nb::python_error &) {};
    kvr::try_except(
        [&] {
            static kvr::Lazy detector_class("chardet.universaldetector", "UniversalDetector");
            nb::object detector = detector_class();
            feed_bounded(detector, {bytes_top, bytes_bottom});
            // The detector settles on its best guess only when closed; if the feeding stopped
            // before it was sure, the result would otherwise hold no encoding.
            detector.attr("close")();
            nb::object result = detector.attr("result");
            // Confidence and encoding are taken in separate guarded steps, so an unusable value in
            // one does not discard the other.
            kvr::try_except(
                [&] {
                    if (!contains(result, KVR_S("confidence"))) return;
                    nb::object c = result["confidence"];
                    if (greater(c, nb::int_(0))) confidence = nb::float_(as_double(c));
                },
                ignore);
            kvr::try_except(
                [&] {
                    if (!contains(result, KVR_S("encoding"))) return;
                    nb::object e = result["encoding"];
                    nb::str text = to_str(e);
                    if (length(text) > 0) encoding = text;
                },
                ignore);
        },
        [&](nb::python_error &) {
            // Logging is guarded as well, so a missing or failing logger cannot turn a failed
            // detection into an error for the caller.
            kvr::try_except([&] { kvr::log(self.attr("logger"), "info", "Can't detect encoding"); }, ignore);
            confidence = nb::float_(0.0);
        });
    return nb::make_tuple(encoding, confidence);
}

// ---------------------------------------------------------------------------
// Files and folders

nb::object get_file_read_stats(nb::handle self, nb::handle file_path) {
    // Whatever is not a regular file takes the folder branch, and that includes a path that does
    // not exist.
    if (truthy(kvr::os_path().attr("isfile")(file_path)))
        return self.attr("_get_file_read_stats")(file_path);
    return self.attr("_get_directory_read_stats")(file_path);
}

// Handles files with no row estimate: only the first block is read, and rows stay None. The
// encoding "?" remains when the block tests as binary, since no detection runs then.
nb::object any_file_read_stats(nb::handle self, nb::handle file_path) {
    nb::object file_size = file_size_of(file_path);
    int64_t block_size = block_bytes();
    nb::object encoding = nb::str("?");
    nb::object confidence = nb::float_(0.0);
    nb::object preview = nb::none();
    nb::bytes top("", 0);
    {
        RawFile f(file_path);
        top = f.read_at(0, block_size);
    }
    if (!truthy(self.attr("is_binary_string")(top))) {
        auto [detected, certainty] = kvr::unpack<2>(self.attr("_detect_encoding")(top));
        encoding = detected;
        confidence = certainty;
        log_detected(self, encoding, confidence);
        // A block that does not decode costs only the preview; the detected encoding and its
        // confidence are still reported.
        preview = kvr::try_except(
            [&] { return top.attr("decode")(encoding); },
            [&](nb::python_error &) -> nb::object {
                kvr::log(self.attr("logger"), "warning",
                         kvr::fcat({KVR_S("Could not get preview info for: "), file_path}));
                return nb::none();
            });
    } else {
        kvr::log(self.attr("logger"), "debug",
                 kvr::fcat({KVR_S("File detected as binary, skipping preview: "), file_path}));
    }
    if (!preview.is_none()) preview = self.attr("_make_text_pretty")(file_path, preview);
    return make_stats(file_size, nb::none(), nb::int_(0), encoding, confidence, preview, nb::none());
}

// Only the first listed file is read; the others add just their sizes and are taken to have the
// same bytes per row. An empty listing gives None, and an error from reading that first file is
// passed on.
nb::object directory_read_stats(nb::handle self, nb::handle path) {
    nb::object listing = kvr::g(KVR_S("Homeshelf")).attr("get_file_status")(
        path, nb::arg("recursive") = true, nb::arg("exclude_hidden") = true,
        nb::arg("exclude_with_no_extension") = true);
    if (length(listing) == 0) return nb::none();
    nb::object total = nb::int_(0);
    for (nb::handle status : listing) total = add(total, status.attr(KVR_S("file_size")));
    nb::object first = listing[0];
    nb::object stats = self.attr("_get_file_read_stats")(first.attr(KVR_S("file_path")));
    nb::object rows = stats.attr("estimated_rows");
    // Without a row estimate, or with one that leaves less than a byte a row,
    // no folder total can be derived.
    if (!truthy(rows)) return nb::none();
    // A first file of 1000 bytes and 30 rows gives 33 whole bytes a row, so a folder of 10000
    // bytes is estimated at 303 rows.
    nb::object size_per_row = to_int(true_div(stats.attr("file_size"), rows));
    if (!truthy(size_per_row)) return nb::none();
    nb::object total_rows = to_int(true_div(total, size_per_row));
    // The first file's record is reused as the folder's, so its own size has to be used above
    // before it is overwritten. Timing, encoding and preview remain those of that one file.
    stats.attr("file_size") = total;
    stats.attr("estimated_rows") = total_rows;
    return stats;
}

// The CSV estimate proper: two raw blocks, a line feed count and one timed
// preview parse. `encoding`/`confidence` are updated as soon as they are
// known, so a failure message shows what was detected.
static nb::object csv_read_stats(nb::handle self, nb::handle file_path, nb::object &encoding,
                                 nb::object &confidence) {
    int64_t block_size = block_bytes();
    nb::object file_size_obj = file_size_of(file_path);
    int64_t file_size = as_i64(file_size_obj);
    int64_t lines_top, lines_bottom;
    double top_sec, bottom_sec;
    {
        RawFile f(file_path);
        nb::object t0 = clock_now();
        nb::bytes top = f.read_at(0, block_size);
        nb::object t1 = clock_now();
        top_sec = seconds_between(t0, t1);
        lines_top = count_lf(top);

        int64_t here = f.end();
        // A file shorter than a block is read whole both times, so the two counts agree and their
        // average is the true number of line feeds.
        int64_t delta = std::min(block_size, here);
        nb::object t2 = clock_now();
        nb::bytes bottom = f.read_at(here - delta, delta);
        nb::object t3 = clock_now();
        bottom_sec = seconds_between(t2, t3);
        lines_bottom = count_lf(bottom);

        // Both ends are offered to the detector, because characters that reveal the encoding may
        // appear in only one of them.
        auto [detected, certainty] = kvr::unpack<2>(self.attr("_detect_encoding")(top, bottom));
        encoding = detected;
        confidence = certainty;
        log_detected(self, encoding, confidence);
    }
    // For a small file the divisor becomes the number of bytes really read, so the ratio below is
    // 1 and the timings are not understated.
    if (file_size < block_size) block_size = file_size;
    // Division by zero in floating point raises nothing in C++, so an empty file is turned into a
    // Python error here, which file_read_stats reports as an OSError.
    if (block_size == 0) kvr::raise(PyExc_ZeroDivisionError, "division by zero");

    double average_lines = (double)(lines_top + lines_bottom) / 2.0;
    // With a file of 1000000 bytes, blocks of 100000 and 900 and 1100 line feeds, the average is
    // 1000, the scaled count 10000 and the estimate 9999 rows.
    int64_t estimate = rows_from_lines((int64_t)((double)file_size / (double)block_size * average_lines));
    // The faster of the two reads counts, so one delayed read does not inflate the figure.
    double sec_to_read_1_mb = MB * std::min(top_sec, bottom_sec) / (double)block_size;

    nb::dict kwargs;
    // Limits the parse to roughly the rows of the top block, which is what allows its time to be
    // divided by block_size below. Without a line feed in that block this is 0, and pandas reads
    // the header alone.
    kwargs["nrows"] = lines_top;
    kwargs["encoding"] = encoding;
    kwargs["on_bad_lines"] = "skip";
    nb::object start = clock_now();
    nb::object df = read_csv_either_engine(file_path, kwargs);
    // The time covers both attempts when the first engine fails and the second one runs.
    double df_sec = seconds_between(start, clock_now());
    double sec_to_df_read_1_mb = MB * df_sec / (double)block_size;
    // The smaller time weighs 60 percent and the larger 40: 0.1 s for reading and 0.5 s for
    // parsing give 0.06 + 0.2 = 0.26 s.
    double estimated = std::min(sec_to_read_1_mb, sec_to_df_read_1_mb) * 0.6 +
                       std::max(sec_to_read_1_mb, sec_to_df_read_1_mb) * 0.4;
    return make_stats(file_size_obj, nb::int_(estimate), nb::float_(estimated), encoding, confidence, nb::none(), df);
}

nb::object file_read_stats(nb::handle self, nb::handle file_path) {
    nb::object os_path = kvr::os_path();
    // Checked ahead of the guarded part, so a missing file is reported as FileNotFoundError and
    // not with the message about encodings.
    if (!truthy(os_path.attr("exists")(file_path)))
        kvr::raise_obj(PyExc_FileNotFoundError, kvr::fcat({KVR_S("File not found "), file_path}));

    static kvr::Lazy util("kelvaracore.util", nullptr);
    nb::object extension = util.attr("ObjectMetaTextUtil").attr("get_extension")(file_path);
    // A file without an extension is treated as text and so ends in the general reader below.
    if (extension.is_none()) extension = nb::str(".txt");
    nb::object app_type = kvr::g(KVR_S("Baseglyphs")).attr("APP_FILE_TYPE");
    if (eq(extension, app_type)) return self.attr("_get_leafbook_file_read_stats")(file_path);
    if (eq(extension, KVR_S(".xlsx"))) return self.attr("_get_xlsx_file_read_stats")(file_path);
    if (!eq(extension, KVR_S(".csv")) && !eq(extension, KVR_S(".part")))
        return self.attr("_get_any_file_read_stats")(file_path);

    // csv_read_stats writes to these two by reference, so the handler can name what had been
    // detected when the failure came. A failure before detection shows the starting values.
    nb::object encoding = nb::str("utf-8");
    nb::object confidence = nb::float_(0.0);
    return kvr::try_except(
        [&] { return csv_read_stats(self, file_path, encoding, confidence); },
        [&](nb::python_error &e) -> nb::object {
            kvr::log(self.attr("logger"), "error", kvr::fcat({KVR_S("Could not get file stats "), file_path}), true);
            static kvr::Lazy round("builtins", "round");
            // The confidence is a fraction: 0.87346 is shown as 87.35 percent.
            nb::object percent = round(nb::float_(as_double(confidence) * 100.0), 2);
            nb::str msg = kvr::fcat(
                {KVR_S("Could not read file with detected encoding '"), encoding, KVR_S("' (detection confidence is "),
                 percent,
                 KVR_S("%).\nFile can be corrupted, please consider exporting from the source system again, ideally "
                      "with 'utf-8' encoding.\n\nFile path: "),
                 file_path});
            // Whatever Python error stopped the estimate, callers get an OSError with the original
            // error attached as its cause.
            kvr::raise_from(e, PyExc_OSError, msg);
        });
}

}  // namespace homeshelf
