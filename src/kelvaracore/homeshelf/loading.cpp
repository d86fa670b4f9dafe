#include "loading.hpp"
#include "blocks.hpp"

#include <kvr/fetched.hpp>

#include <algorithm>
#include <cmath>

namespace homeshelf {

nb::object source_of(nb::handle name) {
    static const kvr::ReplyCall FETCH{"The file fetch"};
    return kvr::loader_source(FETCH, [] { return kvr::g(KVR_S("requests")); }, name,
                              kvr::g(KVR_S("FETCH_TIMEOUT_SEC")));
}

nb::object read_csv_either_engine(nb::handle name, nb::dict kwargs) {
    nb::object source = source_of(name);
    nb::object read_csv = kvr::g(KVR_S("pd")).attr("read_csv");
    auto read = [&](const char *engine) {
        if (!source.is(name)) source.attr("seek")(0);  // a fetched body, read again from its start
        kwargs["engine"] = engine;
        return read_csv(source, **kwargs);
    };
    return kvr::try_except([&] { return read("c"); }, [&](nb::python_error &) -> nb::object { return read("python"); });
}

// Rows of a sample: the worker size, else the application size, else the
// package default. A size of 0 counts; only None falls through.
static nb::object sample_size_of(nb::handle settings) {
    nb::object size = settings.attr("sample_size_worker");
    if (!size.is_none()) return size;
    size = settings.attr("sample_size_app");
    if (!size.is_none()) return size;
    return kvr::g(KVR_S("Baseglyphs")).attr("SAMPLING_SIZE_DEFAULT_APP");
}

// The row estimate a block read works from: the caller's, else (0 or None)
// the read statistics', else 100000. `estimate` keeps the last value
// assigned, which the random read's fallback works from.
static void settle_estimate(nb::handle self, nb::handle file_name, nb::object &estimate) {
    if (!truthy(estimate)) {
        nb::object stats = self.attr("get_file_read_stats")(file_name);
        if (!stats.is_none()) estimate = stats.attr("estimated_rows");
    }
    if (estimate.is_none()) estimate = nb::int_(100000);
}

static double as_real(nb::handle x) {
    if (PyLong_Check(x.ptr()) || PyFloat_Check(x.ptr())) return as_double(x);
    kvr::raise(PyExc_TypeError, std::string("a number is required, got ") + Py_TYPE(x.ptr())->tp_name);
}

// Parse text held in memory as comma-separated rows.
static nb::object parse_buffer(nb::handle text, bool skip_bad_lines) {
    nb::object buffer = kvr::g(KVR_S("StringIO"))(text);
    kvr::AtExit closer(buffer, "close");
    nb::object read_table = kvr::g(KVR_S("pd")).attr("read_table");
    if (skip_bad_lines) return read_table(buffer, nb::arg("sep") = ",", nb::arg("on_bad_lines") = "skip");
    return read_table(buffer, nb::arg("sep") = ",");
}

static nb::object renumbered(nb::handle df) { return df.attr("reset_index")(nb::arg("drop") = true); }

// ---------------------------------------------------------------------------
// Bottom rows: one block from the end of the file, about 1.05 times the
// sample's worth of bytes, behind the header line.

// A whole number of bytes from a float, held within +-2**62 (far past any
// file) so that sums and differences of sizes cannot overflow.
static int64_t clamp_size(double x) {
    constexpr double LIMIT = 4611686018427387904.0;  // 2**62
    return x >= LIMIT ? (int64_t)LIMIT : x <= -LIMIT ? -(int64_t)LIMIT : (int64_t)x;
}

// Least number of bytes a block that came up short grows by.
static constexpr int64_t BOTTOM_MIN_GROWTH = 1 << 16;

// x < n as the interpreter compares.
static bool below(nb::handle x, long n) {
    int r = kvr::checked(PyObject_RichCompareBool(x.ptr(), nb::int_(n).ptr(), Py_LT));
    return r == 1;
}

nb::object load_bottom(nb::handle self, nb::handle file_name, nb::handle encoding, nb::handle samples,
                       nb::handle estimated_row_count) {
    TextReader reader(file_name, encoding);
    // A caller's estimate below one row (0, None, a negative count) is no
    // estimate: a negative one would make the block size negative, and the
    // block would grow back from there a little each round. The statistics'
    // own estimate is taken instead, and the default when there is still none
    // or a negative one; an estimate of 0 left fails the division below.
    nb::object estimate = nb::borrow(estimated_row_count);
    if (!truthy(estimate) || below(estimate, 1)) {
        nb::object stats = self.attr("get_file_read_stats")(file_name);
        if (!stats.is_none()) estimate = stats.attr("estimated_rows");
    }
    nb::str header = reader.first_line();
    int64_t file_size = reader.end();
    if (estimate.is_none() || below(estimate, 0)) estimate = nb::int_(100000);

    double bytes_per_row = as_double(true_div(nb::int_(file_size), estimate));
    double wanted = std::nearbyint(1.05 * as_real(samples) * bytes_per_row);  // halves to even
    if (std::isnan(wanted)) kvr::raise(PyExc_ValueError, "cannot convert float NaN to integer");
    if (std::isinf(wanted)) kvr::raise(PyExc_OverflowError, "cannot convert float infinity to integer");
    int64_t block_size = clamp_size(wanted);
    int64_t delta = std::min(block_size, file_size);
    int64_t read_from_here = file_size - delta;
    nb::object df;
    for (;;) {
        nb::object text;
        {
            nb::str block = reader.read(std::max<int64_t>(read_from_here, 0), delta);
            text = add(header, after_first_line(block));
        }
        df = parse_buffer(text, false);
        // The block is sized from the file's average row width; where rows
        // grow wider toward the end (rising ids, say) it holds fewer rows
        // than asked. Then read once more, reaching a block further back,
        // until the sample is there or the block starts at the file's start.
        if (read_from_here <= 0 || !greater(samples, nb::int_(length(df)))) break;
        delta = std::min(file_size, delta + std::max<int64_t>(delta, BOTTOM_MIN_GROWTH));
        read_from_here = file_size - delta;
    }
    if (greater(nb::int_(length(df)), samples)) df = renumbered(df.attr("tail")(samples));
    return df;
}

// ---------------------------------------------------------------------------
// Random rows: evenly spaced blocks of whole lines across the file, from
// whose rows the sample is drawn.

struct RandomPlan {
    int64_t chunks, bytes_to_read_per_chunk, bytes_per_chunk;
};

// int(x) of a count or size of the plan: NaN and the infinities fail as
// int() fails on them; finite values are held within +-2**59, where every
// result of the plan is already what a larger value would give and ten
// times the value still fits.
static int64_t whole(double x) {
    if (std::isnan(x)) kvr::raise(PyExc_ValueError, "cannot convert float NaN to integer");
    if (std::isinf(x)) kvr::raise(PyExc_OverflowError, "cannot convert float infinity to integer");
    constexpr double LIMIT = 576460752303423488.0;  // 2**59
    return x >= LIMIT ? (int64_t)LIMIT : x <= -LIMIT ? -(int64_t)LIMIT : (int64_t)x;
}

static RandomPlan plan_random(int64_t file_size, double estimate, int64_t samples) {
    if (samples == 0) kvr::raise(PyExc_ZeroDivisionError, "division by zero");
    if (estimate == 0) kvr::raise(PyExc_ZeroDivisionError, "division by zero");
    double bytes_per_row = (double)file_size / estimate;
    int64_t chunks = whole(estimate / (double)samples);
    if (chunks == 0) chunks = 1;
    // Fewer blocks while a block's share of the file would hold fewer than
    // ten rows. The test only turns false as the count falls, so the count
    // it stops at is found by halving instead of one step at a time.
    auto too_many = [&](int64_t k) { return 10 * bytes_per_row > (double)file_size / (double)k; };
    if (chunks > 1 && too_many(chunks)) {
        int64_t lo = 1, hi = chunks;  // too_many(hi) holds; the answer is in [lo, hi - 1] or lo
        while (hi - lo > 1) {
            int64_t mid = lo + (hi - lo) / 2;
            if (too_many(mid)) hi = mid;
            else lo = mid;
        }
        chunks = lo;
    }
    if (10 * chunks > samples) {
        chunks = whole((double)samples / 10.0);
        if (chunks <= 0) chunks = 1;
    }
    double share = (double)samples / (double)chunks;
    int64_t rows_needed = samples < 50000    ? whole(std::ceil(share * 1.3))
                          : samples < 100000 ? whole(std::ceil(share * 1.2))
                                             : whole(share * 1.05);
    RandomPlan p;
    p.chunks = chunks;
    p.bytes_to_read_per_chunk = whole((double)rows_needed * bytes_per_row);
    p.bytes_per_chunk = whole((double)file_size / (double)chunks);
    p.bytes_to_read_per_chunk = std::min(p.bytes_to_read_per_chunk, p.bytes_per_chunk);
    return p;
}

static nb::object random_blocks(nb::handle self, nb::handle file_name, nb::handle encoding, nb::handle samples,
                                nb::object &estimate) {
    settle_estimate(self, file_name, estimate);
    TextReader reader(file_name, encoding);
    int64_t file_size = reader.end();
    int64_t n = as_i64(samples);
    RandomPlan plan = plan_random(file_size, as_real(estimate), n);

    nb::list fragments;
    for (int64_t chunk_index = 0;; ) {
        // A negative block count (a negative estimate) never ends the walk by
        // count; with blocks 0 bytes apart it would never pass the end either.
        if (chunk_index > 0 && plan.chunks < 0 && plan.bytes_per_chunk == 0)
            kvr::raise(PyExc_ValueError, "the blocks do not advance through the file");
        int64_t read_location = chunk_index * plan.bytes_per_chunk;
        if (read_location > file_size) break;
        int64_t bytes_to_read = plan.bytes_to_read_per_chunk;
        if (read_location + bytes_to_read > file_size) bytes_to_read = file_size - read_location;
        nb::str block = reader.read(read_location, bytes_to_read);
        fragments.append(whole_lines(block, chunk_index == 0));
        if (++chunk_index == plan.chunks) break;
    }
    nb::object text = kvr::take(PyUnicode_Join(nb::str("").ptr(), fragments.ptr()));
    fragments.clear();
    nb::object df = parse_buffer(text, true);
    if (length(df) > n) df = renumbered(df.attr("sample")(nb::arg("n") = samples));
    return df;
}

// Every n-th line of the file with its header, read by the CSV reader.
static nb::object random_fallback(nb::handle self, nb::handle file_name, nb::handle encoding, nb::handle samples,
                                  nb::object estimate) {
    nb::object logger = self.attr("logger");
    if (estimate.is_none()) {
        kvr::log(logger, "warning", "estimated_row_count is None");
        estimate = nb::int_(1000);
    }
    nb::object every_nth = to_int(true_div(estimate, samples));
    nb::dict kwargs;
    kwargs["encoding"] = encoding;
    kwargs["on_bad_lines"] = "skip";
    if (greater(every_nth, nb::int_(0))) {
        static kvr::Lazy make_skip(+[]() {
            return kvr::function("skip_row", "(index, every_nth)", [](nb::handle index, nb::handle nth) {
                return truthy(kvr::take(PyNumber_Remainder(index.ptr(), nth.ptr())));
            });
        });
        static kvr::Lazy partial("functools", "partial");
        kwargs["skiprows"] = partial(make_skip.get(), nb::arg("every_nth") = every_nth);
        return read_csv_either_engine(file_name, kwargs);
    }
    kwargs["engine"] = "python";
    return kvr::g(KVR_S("pd")).attr("read_csv")(source_of(file_name), **kwargs);
}

nb::object load_random(nb::handle self, nb::handle file_name, nb::handle encoding, nb::handle samples,
                       nb::handle estimated_row_count) {
    nb::object estimate = nb::borrow(estimated_row_count);
    return kvr::try_except(
        [&] { return random_blocks(self, file_name, encoding, samples, estimate); },
        [&](nb::python_error &) -> nb::object {
            nb::str msg = kvr::fcat({KVR_S("Could not load "), file_name, KVR_S(" random")});
            kvr::log(self.attr("logger"), "warning", msg, true);
            return random_fallback(self, file_name, encoding, samples, estimate);
        });
}

// ---------------------------------------------------------------------------
// One file, by method

nb::object load_csv_file(nb::handle self, nb::handle file_path, nb::handle sampling_settings, nb::handle encoding,
                         nb::handle estimated_row_count) {
    // A missing estimate stays missing: the block reads then take it from
    // the file's read statistics, so their reads stay sized to the sample.
    nb::object sample_size = sample_size_of(sampling_settings);
    nb::object method = sampling_settings.attr("sampling_method");
    kvr::check(!method.is_none(), "Auto sampling settings must be decided in advance");
    nb::dict kwargs;
    kwargs["encoding"] = encoding;
    kwargs["on_bad_lines"] = "skip";
    if (eq(method, KVR_S("ALL"))) return read_csv_either_engine(file_path, kwargs);
    if (eq(method, KVR_S("TOP"))) {
        kwargs["chunksize"] = sample_size;
        nb::object reader = read_csv_either_engine(file_path, kwargs);
        nb::object chunk;
        {
            kvr::AtExit closer(reader, "close");
            chunk = reader.attr("get_chunk")(sample_size);
        }
        return kvr::g(KVR_S("pd")).attr("DataFrame")(chunk);
    }
    if (eq(method, KVR_S("BOTTOM")))
        return self.attr("_load_bottom")(file_path, encoding, sample_size, estimated_row_count);
    if (eq(method, KVR_S("RANDOM")))
        return self.attr("_load_random")(file_path, encoding, sample_size, estimated_row_count);
    kvr::raise_obj(PyExc_AttributeError, kvr::fcat({KVR_S("Unknown sampling method "), method}));
}

// ---------------------------------------------------------------------------
// A file or a folder

static bool is_csv_entry(nb::handle status) {
    nb::object path = status.attr(KVR_S("file_path"));
    return truthy(path.attr("endswith")(".csv"));
}

nb::object load_csv(nb::handle self, nb::handle file_path, nb::handle sampling_settings, nb::handle encoding_arg,
                    nb::handle estimated_row_count) {
    nb::object sample_size = sample_size_of(sampling_settings);
    nb::object encoding = nb::borrow(encoding_arg);
    if (encoding.is_none()) encoding = self.attr("_detect_encoding_from_path")(file_path);
    if (truthy(kvr::os_path().attr("isfile")(file_path)))
        return self.attr("_load_csv")(file_path, sampling_settings, encoding, estimated_row_count);

    nb::object method = sampling_settings.attr("sampling_method");
    kvr::check(!method.is_none(), "Auto sampling must be set in advance");
    nb::object listing = kvr::g(KVR_S("Homeshelf")).attr("get_file_status")(file_path, nb::arg("recursive") = true);
    nb::object pd = kvr::g(KVR_S("pd"));
    auto load = [&](nb::handle status) {
        nb::object path = status.attr(KVR_S("file_path"));
        return self.attr("_load_csv")(path, sampling_settings, encoding, estimated_row_count);
    };
    auto join = [&](nb::handle frames) { return pd.attr("concat")(frames, nb::arg("ignore_index") = true); };

    bool all = eq(method, KVR_S("ALL")), random = eq(method, KVR_S("RANDOM"));
    if (all || random) {
        nb::list frames;
        for (nb::handle status : listing)
            if (is_csv_entry(status)) frames.append(load(status));
        nb::object joined = join(frames);
        if (all) return joined;
        if (greater(nb::int_(length(joined)), sample_size)) return joined.attr("sample")(nb::arg("n") = sample_size, nb::arg("ignore_index") = true);
        return joined;
    }
    bool top = eq(method, KVR_S("TOP")), bottom = eq(method, KVR_S("BOTTOM"));
    if (top || bottom) {
        nb::list entries = kvr::new_list(listing);  // reversed below: the listing itself stays as it was
        if (bottom) entries.reverse();
        nb::list frames;
        nb::object collected = nb::int_(0);
        for (nb::handle status : entries) {
            if (greater(collected, sample_size)) break;
            if (!is_csv_entry(status)) continue;
            nb::object df = load(status);
            frames.append(df);
            collected = add(collected, nb::int_(length(df)));
        }
        if (bottom) frames.reverse();
        nb::object joined = join(frames);
        return top ? joined.attr("head")(sample_size) : joined.attr("tail")(sample_size);
    }
    kvr::log(self.attr("logger"), "error", "Returning empty dataframe");
    return pd.attr("DataFrame")();
}

nb::object detect_encoding_from_path(nb::handle self, nb::handle file_path) {
    if (truthy(kvr::os_path().attr("isfile")(file_path)))
        return self.attr("_get_file_read_stats")(file_path).attr("encoding");
    nb::object listing = kvr::g(KVR_S("Homeshelf")).attr("get_file_status")(file_path, nb::arg("recursive") = true);
    nb::object largest, largest_size;
    for (nb::handle status : listing) {
        nb::object size = status.attr(KVR_S("file_size"));
        if (largest.is_valid()) {
            if (!greater(size, largest_size)) continue;
        }
        largest = nb::borrow(status);
        largest_size = size;
    }
    if (!largest.is_valid()) kvr::raise(PyExc_ValueError, "max() arg is an empty sequence");
    return self.attr("_get_file_read_stats")(largest.attr(KVR_S("file_path"))).attr("encoding");
}

nb::object load_non_csv(nb::handle file_name) {
    nb::object endswith = file_name.attr("endswith");
    nb::object pd = kvr::g(KVR_S("pd"));
    if (truthy(endswith(".xlsx"))) return pd.attr("read_excel")(source_of(file_name));
    if (truthy(endswith(".json"))) return pd.attr("read_json")(source_of(file_name));
    // Unpickling runs code: only a local file the caller names as a pickle
    // is read, never one fetched from an address.
    if (truthy(endswith(".pickle"))) {
        if (kvr::names_an_address(file_name))
            kvr::raise(PyExc_ValueError, "A pickle is read only from a local file: unpickling runs the code it "
                                         "holds, so one named by an address is not fetched. Nothing was fetched.");
        return pd.attr("read_pickle")(file_name);
    }
    kvr::raise_obj(PyExc_NotImplementedError, kvr::fcat({KVR_S("File type not supported yet. "), file_name}));
}

}  // namespace homeshelf
