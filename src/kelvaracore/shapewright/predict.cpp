// Prediction through a deployed model's endpoint: the frame goes out in CSV
// batches (optionally compressed), the predictions come back as CSV and are
// joined to the frame, to its right (one prediction per row) or below it (a
// forecast). The access token travels in the authorisation header only.
#include "common.hpp"

#include <kvr/addresses.hpp>
#include <kvr/host_requests.hpp>
#include <kvr/replies.hpp>

#include <string>
#include <tuple>
#include <vector>

namespace sw {

namespace {

const char *const LOCAL_HOST = "localhost";
const char *const LOOPBACK = "127.0.0.1";

nb::object algos() { return kvr::g("Baseglyphs").attr("PREDICT_API_COMPRESSION_ALGOS"); }

// --- Compression ------------------------------------------------------------

nb::object compress(nb::handle algo, nb::handle data) {
    if (eq(algo, S("lz4"))) return kvr::import("lz4.frame").attr("compress")(data);
    if (eq(algo, S("gzip"))) return kvr::import("gzip").attr("compress")(data);
    if (eq(algo, S("zlib")) || eq(algo, S("deflate"))) return kvr::import("zlib").attr("compress")(data);
    kvr::raise(PyExc_NotImplementedError, "Compression type " + kvr::fstr(algo) +
                                              " is not supported. Please use one of the supported algorithms: " +
                                              kvr::text(algos()));
}

[[noreturn]] void too_large(nb::handle limit) {
    kvr::raise(PyExc_ValueError, "The decompressed prediction reply is larger than " + kvr::text(limit) + " bytes");
}

// Bytes gathered piece by piece up to the bound (a class constant): each
// piece asked for is at most what is left below the bound plus one byte, so
// a small reply that would unpack to an enormous one fails instead of
// filling the memory, and no buffer of the bound's size is set aside.
struct Bounded {
    static constexpr Py_ssize_t PIECE = 1 << 20;
    nb::object limit_obj = kvr::g("ShapewrightC").attr("PREDICT_API_MAX_REPLY_BYTES");
    Py_ssize_t limit = nb::cast<Py_ssize_t>(limit_obj);
    Py_ssize_t total = 0;
    nb::list parts;

    // The most bytes the next piece may hold.
    Py_ssize_t next() const {
        Py_ssize_t left = limit - total + 1;
        return left < PIECE ? (left < 1 ? 1 : left) : PIECE;
    }
    Py_ssize_t add(nb::handle piece) {
        Py_ssize_t n = length(piece);
        total += n;
        if (total > limit) too_large(limit_obj);
        parts.append(piece);
        return n;
    }
    nb::object bytes() const { return nb::bytes("", 0).attr("join")(parts); }
};

nb::object decompress(nb::handle algo, nb::handle data) {
    if (eq(algo, S("lz4"))) {
        Bounded out;
        nb::object d = kvr::import("lz4.frame").attr("LZ4FrameDecompressor")();
        nb::object empty = nb::bytes("", 0);
        out.add(d.attr("decompress")(data, nb::arg("max_length") = out.next()));
        // More output is waiting while the decompressor neither ended nor
        // asks for input.
        while (!truthy(d.attr("eof")) && !truthy(d.attr("needs_input")))
            if (out.add(d.attr("decompress")(empty, nb::arg("max_length") = out.next())) == 0) break;
        if (!truthy(d.attr("eof"))) kvr::raise(PyExc_RuntimeError, "LZ4 frame ended before its end mark");
        return out.bytes();
    }
    if (eq(algo, S("gzip"))) {
        static kvr::Lazy GzipFile("gzip", "GzipFile");
        static kvr::Lazy BytesIO("io", "BytesIO");
        Bounded out;
        nb::object f = GzipFile(nb::arg("fileobj") = BytesIO(data));
        kvr::AtExit closer(f, "close");
        while (out.add(f.attr("read")(out.next())) > 0) {
        }
        return out.bytes();
    }
    if (eq(algo, S("zlib")) || eq(algo, S("deflate"))) {
        Bounded out;
        nb::object zlib = kvr::import("zlib");
        nb::object d = zlib.attr("decompressobj")();
        Py_ssize_t asked = out.next();
        Py_ssize_t got = out.add(d.attr("decompress")(data, asked));
        // Input held back, or a full piece that may have more behind it.
        while (!truthy(d.attr("eof"))) {
            nb::object tail = d.attr("unconsumed_tail");
            if (length(tail) == 0 && got < asked) break;
            asked = out.next();
            got = out.add(d.attr("decompress")(tail, asked));
            if (got == 0 && length(tail) == 0) break;
        }
        if (!truthy(d.attr("eof")))
            kvr::raise_obj(zlib.attr("error"), S("Error -5 while decompressing data: incomplete or truncated stream"));
        return out.bytes();
    }
    kvr::raise(PyExc_NotImplementedError, "Compression type " + kvr::fstr(algo) + " is not supported.");
}

// --- Prediction ---------------------------------------------------------------

struct Settings {
    nb::object url, token, proxies, verify, columns, new_name, rename, algo;
    bool forecast = false;
};

std::vector<nb::object> chunks_of(nb::handle df, bool forecast, Py_ssize_t n) {
    std::vector<nb::object> chunks;
    if (forecast || n <= 1) {
        chunks.push_back(nb::borrow(df));
        return chunks;
    }
    // Consecutive row ranges of near-equal size: the first (rows mod n)
    // ranges hold one row more.
    Py_ssize_t rows = length(df), base = rows / n, extra = rows % n, start = 0;
    nb::object iloc = df.attr("iloc");
    for (Py_ssize_t i = 0; i < n; ++i) {
        Py_ssize_t size = base + (i < extra ? 1 : 0);
        chunks.push_back(kvr::own(iloc[nb::slice(nb::int_(start), nb::int_(start + size), nb::none())]));
        start += size;
    }
    return chunks;
}

nb::object headers(const Settings &s) {
    nb::dict h = kvr::bearer_headers(to_str(s.token));
    h["content-type"] = S("text/csv");
    if (s.algo.is_none()) {
        h["content-disposition"] = S("attachment; filename=data.csv");
    } else {
        h["content-disposition"] = add(S("attachment; filename=data.csv."), to_str(s.algo));
        h["content-encoding"] = s.algo;
    }
    return h;
}

// The reply text of a failed request, cut to its first 1000 characters,
// never showing the token. Only the start of the body is read (decoded as
// its content-encoding header says): enough bytes for those characters and
// a token that may begin among them, however long the body would be.
nb::object reply_excerpt(nb::handle response, const Settings &s) {
    nb::object token = to_str(s.token);
    Py_ssize_t wanted = 4 * (1000 + length(token)) + 4, total = 0;
    nb::list parts;
    for (nb::handle piece : response.attr("iter_content")(nb::arg("chunk_size") = 4096)) {
        parts.append(piece);
        total += length(piece);
        if (total >= wanted) break;
    }
    nb::object data = nb::bytes("", 0).attr("join")(parts);
    // Its declared charset when usable, else UTF-8; the replacement
    // character for what does not decode.
    nb::object text = kvr::reply_body_text(response, data);
    text = kvr::masked_secrets(text, nb::make_tuple(token));
    return slice(text, 0, 1000);
}

// The reply body decoded by its content-encoding header, read within the
// bound: by the gateway's decoder, which stops every layer at the bound (a
// layer inflated whole first, as the HTTP client may do it, would cost work
// and memory of what the bomb holds, not of the bound) and looks at the
// attempt's deadline between its steps.
nb::object bounded_body(nb::handle response) {
    Bounded out;
    kvr::DecodeBounds bounds;
    bounds.limit = out.limit;
    bounds.check = kvr::decoding_deadline_check("The prediction request");
    bool over = kvr::read_reply_pieces(response, "The prediction request", bounds, kvr::REPLY_READ_SIZE,
                                       [&](nb::handle piece) {
                                           out.add(piece);
                                           return true;
                                       });
    if (over) too_large(out.limit_obj);
    return out.bytes();
}

// The reply body exactly as sent, read within the bound.
nb::object bounded_raw_body(nb::handle response) {
    Bounded out;
    for (nb::handle piece : response.attr("raw").attr("stream")(65536, nb::arg("decode_content") = false))
        out.add(piece);
    return out.bytes();
}

// One attempt: the reply body of a 200; for another status no object while
// attempts remain, else ConnectionError quoting the reply.
nb::object attempt_chunk(const Settings &s, nb::handle body, nb::handle timeout, bool last) {
    // Through the gateway: the address read as it is sent, redirects
    // followed by it, a failed reply's text read to its limit with the token
    // masked; a 200's body is left unread, and read here within the bound.
    nb::dict kwargs;
    kwargs["data"] = body;
    kwargs["headers"] = headers(s);
    kwargs["proxies"] = s.proxies;
    kwargs["verify"] = s.verify;
    kwargs["timeout"] = timeout;
    kvr::ReplyCall call{"The prediction request", true};
    call.address = "PREDICT_API_URL";
    nb::object r = kvr::bounded_request(call, kvr::import("requests"), "post", s.url, kwargs);
    kvr::AtExit closer(r, "close");
    nb::object status = r.attr("status_code");
    if (eq(status, nb::int_(200))) {
        if (s.algo.is_none()) {
            // Only the encodings the gateway offered are undone; a reply in
            // another is refused by name, never read as plain text.
            kvr::refuse_undecoded_encoding(call, r);
            return bounded_body(r);
        }
        // The body as sent, unpacked here (within the bound) whatever
        // the reply's own content-encoding header says.
        return kvr::g("ShapewrightC").attr("_decompress_df")(s.algo, bounded_raw_body(r));
    }
    if (!last) return nb::object();
    nb::object hint = S("");
    if (eq(status, nb::int_(404)) && contains(s.url, S(LOCAL_HOST)))
        hint = S(std::string("\n\nIMPORTANT NOTE: For local desktop k8s deployments, only one model per "
                             "model deployment works. To test multiple models, please predict using offline "
                             "files on your computer OR use an external DNS with an internet IP address "
                             "other than ") +
                 LOOPBACK + " (or " + LOCAL_HOST + ")\n\n");
    kvr::raise_obj(PyExc_ConnectionError, fcat({S("Could not predict using API. Status: "), to_str(status), S(" "),
                                                hint, S(" "), reply_excerpt(r, s)}));
}

// One chunk's reply body: up to RETRY_API_FAILURE attempts, one after
// another, each as a whole (its reply's body included) within the time-out,
// however slowly the host sends.
nb::object post_chunk(const Settings &s, nb::handle body) {
    Py_ssize_t attempts = nb::cast<Py_ssize_t>(kvr::g("Baseglyphs").attr("RETRY_API_FAILURE"));
    nb::object timeout = kvr::g("Baseglyphs").attr("PREDICT_API_REQUEST_TIMEOUT_SEC");
    for (Py_ssize_t attempt = 1;; ++attempt) {
        bool last = attempt >= attempts;
        try {
            nb::object done = kvr::within_deadline("The prediction request", timeout,
                                                   [&]() { return attempt_chunk(s, body, timeout, last); });
            if (done.is_valid()) return done;
        } catch (nb::python_error &e) {
            if (last || !e.matches(PyExc_Exception)) throw;
        }
    }
}

nb::object predict(nb::handle df, nb::handle step) {
    Settings s;
    nb::object logger = kvr::g("ShapewrightC").attr("logger");
    std::tie(s.proxies, s.verify) = kvr::requests_proxy_settings();
    s.url = to_str(step_param(step, "PREDICT_API_URL"));
    s.forecast = has_step_param(step, "MODEL_FORECAST_HORIZON");
    if (s.forecast) s.url = fcat({s.url, S("?fh="), to_str(step_param(step, "MODEL_FORECAST_HORIZON"))});
    kvr::check(has_step_param(step, "PREDICT_API_TOKEN"), "PREDICT_API_TOKEN must be provided");
    s.token = step_param(step, "PREDICT_API_TOKEN");
    // A line break cannot travel in a header; the HTTP client's refusal
    // would quote the header, token and all, so it is refused here first.
    {
        nb::object text = to_str(s.token);
        for (const char *bad : {"\n", "\r", "\0"})
            if (contains(text, nb::str(bad, 1)))
                kvr::raise(PyExc_ValueError, "PREDICT_API_TOKEN holds a line break or NUL character, which a "
                                             "request header cannot carry");
    }
    nb::object batch = has_step_param(step, "PREDICT_API_BATCH_SIZE")
                           ? step_param(step, "PREDICT_API_BATCH_SIZE")
                           : nb::object(kvr::g("Baseglyphs").attr("PREDICT_API_DEFAULT_BATCH_SIZE"));
    nb::object listed = has_step_param(step, "COLUMN_LIST") ? step_param(step, "COLUMN_LIST") : nb::object(nb::none());
    nb::object frame_columns = kvr::new_list(df.attr("columns"));
    s.columns = kvr::new_list(!listed.is_none() && length(listed) > 0 ? listed : frame_columns);
    if (has_step_param(step, "PREDICT_API_GROUND_TRUTH_COL")) {
        nb::object truth = step_param(step, "PREDICT_API_GROUND_TRUTH_COL");
        // The column name is a query value: percent-encoded, so that its
        // "&", "#" or "=" cannot change the request.
        s.url = fcat({s.url, S(s.forecast ? "&" : "?"), S("ground_truth_column="), kvr::url_quote(to_str(truth))});
        if (!contains(s.columns, truth)) s.columns.attr("append")(truth);
    }
    s.new_name = has_step_param(step, "NEW_COLUMN_NAME") ? step_param(step, "NEW_COLUMN_NAME") : nb::object(nb::none());
    s.rename = nb::none();
    if (has_step_param(step, "MODEL_COLUMN_LIST")) {
        nb::object model_columns = step_param(step, "MODEL_COLUMN_LIST");
        if (truthy(model_columns)) {
            kvr::check(length(model_columns) == length(s.columns));
            nb::dict rename;
            for (Py_ssize_t i = 0; i < length(model_columns); ++i) rename[kvr::own(s.columns[i])] = kvr::own(model_columns[i]);
            s.rename = rename;
        }
    }
    nb::object quotient = kvr::take(PyNumber_TrueDivide(nb::int_(length(df)).ptr(), batch.ptr()));
    Py_ssize_t n_chunks = nb::cast<Py_ssize_t>(nb::handle((PyObject *)&PyLong_Type)(quotient));
    if (n_chunks < 1) n_chunks = 1;
    s.algo = nb::none();
    if (has_step_param(step, "COMPRESSION_ALGO")) {
        s.algo = step_param(step, "COMPRESSION_ALGO");
        kvr::check(contains(algos(), s.algo), kvr::fstr(s.algo) + " compression algorithm is not supported");
    }
    nb::object pd = kvr::g("pd");
    static kvr::Lazy BytesIO("io", "BytesIO");
    bool whole = eq(s.columns, frame_columns);
    nb::object result;
    for (nb::object &chunk : chunks_of(df, s.forecast, n_chunks)) {
        nb::object data = whole ? chunk : kvr::own(chunk[s.columns]);
        if (!s.rename.is_none()) data = data.attr("rename")(nb::arg("columns") = s.rename);
        nb::object body = nb::none();
        if (!s.forecast) {
            body = data.attr("to_csv")(nb::arg("index") = false).attr("encode")(S("utf-8"));
            if (!s.algo.is_none()) body = kvr::g("ShapewrightC").attr("_compress_df")(s.algo, body);
        }
        nb::object reply = post_chunk(s, body);
        nb::object preds = pd.attr("read_csv")(BytesIO(reply));
        if (!s.forecast)
            kvr::check(length(chunk) == length(preds),
                       "Data chunk sent for prediction, and prediction result row count must be the same");
        if (!s.new_name.is_none()) {
            nb::list labels = kvr::new_list(preds.attr("columns"));
            Py_ssize_t n = length(labels);
            if (s.forecast) {
                if (n > 0) labels[0] = kvr::own(s.columns[0]);
                if (n > 1) labels[1] = s.new_name;
            } else {
                if (n > 0) labels[0] = s.new_name;
                if (n == 2) labels[1] = add(to_str(s.new_name), S("_score"));
            }
            preds.attr("columns") = labels;
        }
        if (!result.is_valid()) {
            result = preds.attr("copy")();
        } else {
            nb::list both;
            both.append(result);
            both.append(preds);
            result = pd.attr("concat")(both, nb::arg("axis") = 0).attr("reset_index")(nb::arg("drop") = true);
        }
    }
    kvr::log(logger, "debug", add(S("Prediction head: "), to_str(result.attr("head")())));
    if (!s.forecast) {
        kvr::check(length(df) == length(result),
                   "Data sent for prediction, and prediction result row count must be the same");
    } else {
        Py_ssize_t n = length(s.columns);
        kvr::check(n < 2, "Time series forecasting prediction only uses date (1) column. " + std::to_string(n) +
                              " columns were provided.");
        nb::object first = kvr::own(result.attr("columns")[0]);
        nb::object dates = kvr::own(result[first]).attr("astype")(S("str"), nb::arg("copy") = true,
                                                                   nb::arg("errors") = S("ignore"));
        if (truthy(dates.attr("str").attr("contains")(S("/"), nb::arg("regex") = false).attr("any")())) {
            dates = kvr::own(dates.attr("str").attr("split")(S("/")).attr("str")[1]);
            result.attr("isetitem")(0, dates);
            kvr::log(logger, "debug", add(S("Predicted date column has '/'. Prediction might be a period, taking second "
                                       "part. Updated prediction\n:"),
                                     to_str(result.attr("head")())));
        }
        result.attr("isetitem")(0, pd.attr("to_datetime")(dates, nb::arg("errors") = S("raise")));
    }
    kvr::log(logger, "debug", add(S("Prediction ready to concat: "), to_str(result.attr("head")())));
    nb::list parts;
    parts.append(df.attr("reset_index")(nb::arg("drop") = true));
    parts.append(result);
    nb::object joined = pd.attr("concat")(parts, nb::arg("axis") = s.forecast ? 0 : 1);
    return joined.attr("reset_index")(nb::arg("drop") = true);
}

}  // namespace

void add_predict(kvr::ClassBuilder &c) {
    // The limit of every successful reply body (kvr::REPLY_BODY_LIMIT), after
    // any unpacking: a small compressed reply cannot cost more than it.
    c.attr("PREDICT_API_MAX_REPLY_BYTES", nb::int_(kvr::REPLY_BODY_LIMIT));
    c.def_static("_step_predict_with_api", "(df: AllEngineTypes, step: Step) -> AllEngineTypes",
                 predict,
                 "The frame with the predictions (or the forecast) of the step's model endpoint added.");
    c.def_static("_compress_df", "(compression_algo: str, df_bytes: bytes) -> bytes",
                 compress,
                 "The bytes compressed with lz4 (frame), gzip, zlib or deflate (zlib format).");
    c.def_static("_decompress_df", "(compression_algo: str, df_bytes: bytes) -> bytes",
                 decompress,
                 "The bytes decompressed with lz4 (frame), gzip, zlib or deflate (zlib format), within "
                 "PREDICT_API_MAX_REPLY_BYTES.");
}

}  // namespace sw
