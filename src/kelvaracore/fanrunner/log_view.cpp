// The rank log viewer: one executor's rank log printed between a header that
// names its role and rank and a hint to follow the live log.
#include "adaptor.hpp"
#include "helper.hpp"

namespace fanrunner {

namespace {

// Rank logs reach gigabytes: they are copied to standard output in chunks
// of this many characters, never held whole.
constexpr Py_ssize_t LOG_CHUNK_CHARS = 1 << 20;

nb::object hyphens(int n) { return nb::str(std::string((size_t)n, '-').c_str()); }

}  // namespace

void view_log(nb::handle job_dir, nb::handle job_id, nb::handle rank_arg) {
    require_worker();
    JobRef job = resolve_job(job_dir, job_id);
    nb::object rank = nb::borrow(rank_arg);
    if (rank.is_none()) rank = context().attr("job_rank");
    if (rank.is_none())
        kvr::raise(PyExc_ValueError,
                   "No rank provided. This code must run on a distributed job cluster, in which case rank becomes the "
                   "rank of the worker executing this code, or you must provide a value for rank parameter.");
    nb::object dir = helper("from_user_friendly_dir")(job.dir);
    if (!kvr::path_exists(dir))
        kvr::raise_obj(PyExc_FileNotFoundError, fcat({nb::str("Job directory "), dir, nb::str(" is missing.")}));
    nb::object log_file = path_join(dir, defaults("JOB_RUN_DIR"), job.id, defaults("EXECUTOR_LOGS_DIR"),
                                    rank_file_name(rank, ".log"));
    if (!kvr::path_exists(log_file))
        kvr::raise_obj(PyExc_FileNotFoundError, fcat({nb::str("Job agent rank "), rank, nb::str(" log file "), log_file,
                                                      nb::str(" is missing.")}));
    nb::object visible_log_file = helper("to_user_friendly_dir")(log_file);
    static kvr::Lazy builtins("builtins", nullptr);
    nb::object f = builtins.attr("open")(log_file, "rt");
    kvr::AtExit closer(f, "close");
    // The first chunk is read before anything is printed, so a log that
    // cannot be read or decoded from its start fails with nothing shown.
    nb::object chunk = f.attr("read")(LOG_CHUNK_CHARS);
    static kvr::Lazy print("builtins", "print");
    bool coordinator = eq(rank, nb::int_(0));
    print(fcat({nb::str(coordinator ? "Viewing Coordinator Worker (Rank: " : "Viewing Agent Worker (Rank: "), rank,
                nb::str(") distributed job logs.\n"), hyphens(coordinator ? 59 : 53), nb::str("\n")}));
    while (truthy(chunk)) {
        print(chunk, nb::arg("end") = "");
        chunk = f.attr("read")(LOG_CHUNK_CHARS);
    }
    print();
    print(fcat({hyphens(63),
                nb::str("\nYou can view more details using your observability system.\n"
                        "Or you can view the live logs using the below terminal command.\n>  ! tail -f "),
                visible_log_file}));
}

}  // namespace fanrunner
