// S3Uploader: copies the files under one local folder into an S3-compatible
// bucket, keeping the folder's layout in the object keys.
//
// Only what lies in the folder is sent: sub-folders whose name starts with
// "." (".git", ".aws", ...) are not entered, hidden files are skipped, and a
// file whose real path (links resolved) lies outside the folder is skipped,
// so a link cannot carry a file from elsewhere into the bucket.
//
// Each file's upload ends within a bound (upload_bound): the client's own
// time-outs bound each socket wait only, and a peer that drips its answer
// or says nothing would hold the call for as long as it likes. The client
// sends every request through the gateway (kvr::storage_through_gateway),
// so an answer's body is read to the gateway's limits too.
#include "common.hpp"

#include <kvr/addresses.hpp>
#include <kvr/fetched.hpp>
#include <kvr/replies.hpp>

#include <algorithm>
#include <cmath>
#include <string>

namespace linkkit {

namespace {

void info(nb::handle text) { kvr::log(kvr::logger_of(kvr::g("S3Uploader")), "info", text); }

// True when `real` is `root` or lies under it (both already resolved).
bool inside(nb::handle root, nb::handle real) {
    nb::list both;
    both.append(root);
    both.append(real);
    return eq(kvr::os_path().attr("commonpath")(both), root);
}

// A setting of the class read as a positive, finite number of `unit`; any
// other value (None, text, a truth value, 0, NaN) refused before anything
// is sent, naming the setting.
double class_number(const char *name, const char *unit) {
    static kvr::Lazy real("numbers", "Real");
    nb::object v = kvr::g("S3Uploader").attr(name);
    bool number = !PyBool_Check(v.ptr()) && kvr::py::is_instance(v, real.get());
    double x = number ? nb::cast<double>(nb::float_(v)) : 0;
    if (!number || !std::isfinite(x) || x <= 0)
        kvr::raise_obj(PyExc_ValueError, fcat({nb::str("S3Uploader."), nb::str(name), nb::str(" must be a number of "),
                                               nb::str(unit), nb::str(" above 0; got "), nb::repr(v),
                                               nb::str("; nothing was uploaded.")}));
    return x;
}

double upload_timeout() { return class_number("UPLOAD_TIMEOUT", "seconds"); }
double upload_min_rate() { return class_number("UPLOAD_MIN_RATE", "bytes a second"); }

// The seconds one file's upload may take: UPLOAD_TIMEOUT, or for a large
// file its size at UPLOAD_MIN_RATE bytes a second when that is longer.
double upload_bound(nb::handle local) {
    double size = nb::cast<double>(kvr::os_path().attr("getsize")(local));
    return std::max(upload_timeout(), size / upload_min_rate());
}

// The file sent by the client's managed upload within its bound (ReadTimeout
// "The upload of <path> timed out: ... within <bound> s" past it). The parts
// are sent on this thread, where the call's deadline is known.
void send_within_bound(nb::handle client, nb::handle local, nb::handle bucket, nb::handle key) {
    nb::object transfer = kvr::import_attr("boto3.s3.transfer", "TransferConfig")(nb::arg("use_threads") = false);
    std::string call = "The upload of " + text(local);
    kvr::within_storage_call(call.c_str(), nb::float_(upload_bound(local)), [&]() -> nb::object {
        return client.attr("upload_file")(local, bucket, key, nb::arg("Config") = transfer);
    });
}

void upload_one(nb::handle client, nb::handle local, nb::handle bucket, nb::handle key) {
    info(fcat({nb::str("Uploading "), local, nb::str(" started")}));
    kvr::try_except(
        [&]() { send_within_bound(client, local, bucket, key); },
        [&](nb::python_error &e) {
            kvr::log(kvr::logger_of(kvr::g("S3Uploader")), "error", fcat({nb::str("\nFailed to upload from "), local}), true);
            throw e;
        });
    info(fcat({nb::str("Uploading "), local, nb::str(" finished")}));
}

nb::object upload(nb::handle conf) {
    nb::object folder_path = conf.attr("folder_path");
    kvr::check(truthy(folder_path));
    nb::object path = kvr::os_path();
    if (kvr::assertions_enabled())
        kvr::check(truthy(path.attr("exists")(folder_path)),
                   text(fcat({nb::str("Path: "), folder_path, nb::str(" not exists")})));
    if (truthy(path.attr("exists")(folder_path)) && !truthy(path.attr("isdir")(folder_path))) {
        kvr::raise_obj(PyExc_NotADirectoryError, fcat({nb::str("Path: "), folder_path, nb::str(" is not a folder")}));
    }
    nb::object uploader = kvr::g("S3Uploader");
    uploader.attr("_init_config")();
    nb::object client = uploader.attr("_create_s3_client")(conf);

    nb::object folder = folder_path;
    if (truthy(folder.attr("endswith")("/"))) folder = slice(folder, 0, length(folder) - 1);
    nb::object cut = conf.attr("source_path_to_cut");
    if (!truthy(cut)) cut = path.attr("dirname")(folder);
    if (!truthy(cut.attr("endswith")("/"))) cut = fcat({cut, nb::str("/")});
    nb::object prefix = conf.attr("prefix"), bucket = conf.attr("bucket");
    nb::object root = path.attr("realpath")(folder);
    nb::object join = path.attr("join");

    for (nb::handle entry : kvr::g("os").attr("walk")(folder)) {
        nb::object dirpath = kvr::own(entry[0]), dirnames = kvr::own(entry[1]), filenames = kvr::own(entry[2]);
        nb::list kept;
        for (nb::handle d : dirnames) {
            if (kvr::starts_with(d, ".")) {
                info(fcat({nb::str("\nSkipping to upload hidden folder: "), join(dirpath, d)}));
                continue;
            }
            kept.append(d);
        }
        dirnames.attr("clear")();  // the walk enters only what is left in the list
        dirnames.attr("extend")(kept);
        for (nb::handle name : filenames) {
            nb::object local = join(dirpath, name);
            if (kvr::starts_with(name, ".")) {
                info(fcat({nb::str("\nSkipping to upload hidden file: "), local}));
                continue;
            }
            if (!inside(root, path.attr("realpath")(local))) {
                info(fcat({nb::str("\nSkipping to upload a file linked from outside the folder: "), local}));
                continue;
            }
            nb::object key = local;
            if (truthy(local.attr("startswith")(cut))) key = slice(local, length(cut), length(local));
            if (truthy(prefix)) key = join(prefix, key);
            upload_one(client, local, bucket, key);
        }
    }
    return nb::none();
}

const char *const UPLOAD_DOC = R"(Upload every visible file under a local folder to an S3-compatible bucket.

The object keys keep the folder's layout: each local path less
`source_path_to_cut` (by default the folder's parent), behind `prefix` when
one is given. Hidden files and folders (names starting with ".") and files
linked from outside the folder are left out. The first failing file ends
the upload with its error.

Each file's upload ends within `S3Uploader.UPLOAD_TIMEOUT` seconds (300),
or, for a file too large to send in that time at `S3Uploader.UPLOAD_MIN_RATE`
bytes a second (256 KiB/s), within its size at that rate; past its bound it
fails with requests' ReadTimeout "The upload of <path> timed out: no whole
reply within <bound> s; the call was ended". Each wait for the endpoint
lasts at most 60 s (or `UPLOAD_TIMEOUT` when shorter), and a failed request
is tried once more after at most a second; a wait that passes its time
twice fails with ReadTimeout "The upload of <path> timed out: <the
client's words>". Both settings must be numbers above 0: any other value
is refused with ValueError before anything is sent. An answer of the endpoint is
read to 64 MiB (a failed one to 64 kB); a longer one fails the upload.

Example:
    >>> conf = kvr.connections.UploadS3Conf(folder_path="/data/in", prefix="raw", bucket="lake",
    ...                                     aws_access_key_id="...", aws_secret_access_key="...")
    >>> kvr.connections.upload_to_s3(conf)   # /data/in/a/b.csv -> raw/in/a/b.csv
)";

void init_config() {
    nb::object cls = kvr::g("S3Uploader");
    if (!cls.attr("config").is_none()) return;
    nb::object transfer = kvr::import_attr("boto3.s3.transfer", "TransferConfig");
    cls.attr("config") = transfer(nb::arg("multipart_threshold") = 25600, nb::arg("max_concurrency") = 10,
                                  nb::arg("multipart_chunksize") = 25600, nb::arg("use_threads") = true);
}

// The client's own bounds: each wait for the endpoint at most 60 s (or the
// upload time-out when shorter), and one retry, whose pause (a second at
// most) cannot carry an upload far past its bound.
nb::object client_config() {
    double wait = std::min(60.0, upload_timeout());
    upload_min_rate();  // both settings refused before anything is sent
    nb::dict retries;
    retries["mode"] = "standard";
    retries["total_max_attempts"] = 2;
    return kvr::import_attr("botocore.config", "Config")(nb::arg("connect_timeout") = wait,
                                                         nb::arg("read_timeout") = wait, nb::arg("retries") = retries);
}

nb::object create_s3_client(nb::handle conf) {
    // The settings are read first, in the order the session takes them: a
    // record that lacks them fails before boto3 is imported.
    nb::object key_id = conf.attr("aws_access_key_id");
    nb::object secret = conf.attr("aws_secret_access_key");
    nb::object session_token = conf.attr("aws_session_token");
    kvr::g("S3Uploader").attr("_init_config")();
    nb::object session_cls = kvr::import_attr("boto3.session", "Session");
    nb::object session = session_cls(nb::arg("aws_access_key_id") = key_id, nb::arg("aws_secret_access_key") = secret,
                                     nb::arg("aws_session_token") = session_token);
    nb::object endpoint = conf.attr("endpoint_url");
    // The client signs its requests with the keys, and sends them through
    // the proxy the environment names with the proxy's own credentials: an
    // address read as two hosts would take them to the one nobody reads.
    kvr::refuse_two_proxy_readings(truthy(endpoint) ? nb::handle(endpoint) : nb::handle(Py_None), nb::none(),
                                   "The object storage proxy");
    nb::object client;
    if (truthy(endpoint)) {
        kvr::refuse_two_readings(endpoint, "The endpoint_url");
        client = session.attr("client")("s3", nb::arg("endpoint_url") = endpoint, nb::arg("config") = client_config());
    } else {
        client = session.attr("client")("s3", nb::arg("region_name") = conf.attr("aws_region"),
                                        nb::arg("config") = client_config());
    }
    // Without an endpoint of the settings, the client reads one from the
    // environment or the shared configuration file.
    return kvr::storage_through_gateway(kvr::checked_storage_client(client, "The object storage endpoint"));
}

}  // namespace

void add_uploader(kvr::Module &m) {
    kvr::ClassBuilder c(m, "S3Uploader");
    c.doc("Copies a local folder into an S3-compatible bucket.");
    c.attr("logger", kvr::g("get_logger")(kvr::g("Log").attr("SDK")));
    c.attr("config", nb::none());
    c.attr("UPLOAD_TIMEOUT", nb::float_(300.0));
    c.attr("UPLOAD_MIN_RATE", nb::int_(256 * 1024));
    c.def_static("_init_config", "() -> None", init_config);
    c.def_static("_create_s3_client", "(upload_conf: UploadS3Conf) -> BaseClient", create_s3_client);
    c.def_static("upload", "(upload_conf: UploadS3Conf) -> None", upload, UPLOAD_DOC);
    c.finish();
}

}  // namespace linkkit
