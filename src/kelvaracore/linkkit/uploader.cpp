// S3Uploader: copies the files under one local folder into an S3-compatible
// bucket, keeping the folder's layout in the object keys.
//
// Only what lies in the folder is sent: sub-folders whose name starts with
// "." (".git", ".aws", ...) are not entered, hidden files are skipped, and a
// file whose real path (links resolved) lies outside the folder is skipped,
// so a link cannot carry a file from elsewhere into the bucket.
#include "common.hpp"

#include <kvr/addresses.hpp>
#include <kvr/replies.hpp>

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

void upload_one(nb::handle client, nb::handle local, nb::handle bucket, nb::handle key) {
    info(fcat({nb::str("Uploading "), local, nb::str(" started")}));
    kvr::try_except(
        [&]() { client.attr("upload_file")(local, bucket, key); },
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

nb::object create_s3_client(nb::handle conf) {
    kvr::g("S3Uploader").attr("_init_config")();
    nb::object session_cls = kvr::import_attr("boto3.session", "Session");
    nb::object session = session_cls(nb::arg("aws_access_key_id") = conf.attr("aws_access_key_id"),
                                     nb::arg("aws_secret_access_key") = conf.attr("aws_secret_access_key"),
                                     nb::arg("aws_session_token") = conf.attr("aws_session_token"));
    nb::object endpoint = conf.attr("endpoint_url");
    // The client signs its requests with the keys, and sends them through
    // the proxy the environment names with the proxy's own credentials: an
    // address read as two hosts would take them to the one nobody reads.
    kvr::refuse_two_proxy_readings(truthy(endpoint) ? nb::handle(endpoint) : nb::handle(Py_None), nb::none(),
                                   "The object storage proxy");
    if (truthy(endpoint)) {
        kvr::refuse_two_readings(endpoint, "The endpoint_url");
        return session.attr("client")("s3", nb::arg("endpoint_url") = endpoint);
    }
    return session.attr("client")("s3", nb::arg("region_name") = conf.attr("aws_region"));
}

}  // namespace

void add_uploader(kvr::Module &m) {
    kvr::ClassBuilder c(m, "S3Uploader");
    c.doc("Copies a local folder into an S3-compatible bucket.");
    c.attr("logger", kvr::g("get_logger")(kvr::g("Log").attr("SDK")));
    c.attr("config", nb::none());
    c.def_static("_init_config", "() -> None", init_config);
    c.def_static("_create_s3_client", "(upload_conf: UploadS3Conf) -> BaseClient", create_s3_client);
    c.def_static("upload", "(upload_conf: UploadS3Conf) -> None", upload, UPLOAD_DOC);
    c.finish();
}

}  // namespace linkkit
