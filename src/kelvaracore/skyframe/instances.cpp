// Worker sizes: the size record, its families and the built-in catalogue.
//
// The catalogue rows are kept as written (integers as integers, decimals as
// decimals); the size records built from them hold floats. A rebuild makes
// the whole new list first and installs it in one step, so a look-up never
// sees a half-filled catalogue.
#include "instances.hpp"

#include <cstring>
#include <vector>

namespace skyframe {

namespace {

// Region lists that recur in the catalogue; each row gets its own copy.
const std::vector<const char *> R1 = {"us-east-1", "us-east-2", "us-west-1", "us-west-2", "ap-south-1",
                                      "ap-northeast-2", "ap-southeast-1", "ap-southeast-2", "ap-northeast-1",
                                      "ca-central-1", "eu-central-1", "eu-west-1", "eu-west-2", "eu-west-3",
                                      "sa-east-1", "eu-north-1", "eu-south-1", "ap-east-1"};
// The order of names carries no meaning for the look-up: filter_sizes only tests whether a region
// is in the list.
const std::vector<const char *> R2 = {"us-east-1", "us-east-2", "us-west-2", "ap-southeast-1",
                                      "ap-northeast-1", "eu-central-1", "eu-west-1"};
const std::vector<const char *> R3 = {"us-east-1", "us-east-2", "us-west-2", "af-south-1", "ap-northeast-2",
                                      "ap-southeast-1", "ap-southeast-2", "ap-northeast-1", "eu-central-1",
                                      "eu-west-1", "eu-south-1", "eu-west-3", "eu-north-1"};
const std::vector<const char *> R4 = {"us-east-1", "us-east-2", "us-west-1", "us-west-2", "ap-south-1",
                                      "ap-northeast-2", "ap-southeast-1", "ap-southeast-2", "ap-northeast-1",
                                      "ca-central-1", "eu-west-1", "eu-west-2", "eu-west-3", "sa-east-1"};
const std::vector<const char *> R5 = {"us-east-1", "ap-south-1", "ap-southeast-1", "ap-northeast-1",
                                      "eu-central-1", "eu-west-1", "us-west-2", "ca-central-1"};
const std::vector<const char *> R6 = {"us-east-1", "us-east-2", "us-west-2", "ap-southeast-1",
                                      "ap-northeast-1", "eu-central-1", "eu-west-1", "ca-central-1"};
const std::vector<const char *> R7 = {"us-east-1", "us-east-2", "us-west-1", "us-west-2", "ap-south-1",
                                      "ap-northeast-2", "ap-southeast-1", "ap-southeast-2", "ap-northeast-1",
                                      "ca-central-1", "eu-central-1", "eu-west-1", "eu-west-2", "eu-west-3",
                                      "sa-east-1"};
const std::vector<const char *> R8 = {"us-east-1", "us-west-2", "eu-west-1", "ca-central-1", "eu-central-1",
                                      "us-west-1", "us-west-2", "ap-northeast-1", "ap-south-1"};
const std::vector<const char *> R9 = {"us-east-1", "us-east-2", "us-west-2", "ap-northeast-2",
                                      "ap-southeast-1", "ap-southeast-2", "ap-northeast-1", "ca-central-1",
                                      "eu-central-1", "eu-west-1", "eu-west-2"};
const std::vector<const char *> R10 = {"us-east-1", "us-west-2", "ap-northeast-1"};
const std::vector<const char *> R11 = {"us-east-1", "us-east-2", "us-west-2", "ap-northeast-2",
                                       "ap-northeast-1", "eu-central-1", "eu-west-1"};
// An empty list means no restriction, not "nowhere": filter_sizes lets a size with no regions
// through for every region name.
const std::vector<const char *> ANY = {};

// Families: P popular, G general purpose, M memory optimised, A accelerated.
struct Row {
    // All columns are text. number() turns the numeric ones into an integer or a float, opt_text()
    // turns a null ssd into None, and families() reads `families` one letter at a time. NO_DOC
    // serves here simply as a null pointer.
    const char *cloud, *type, *power, *cpu, *mem, *gpu, *ssd, *network, *families;
    // Points to a list shared by many rows; catalogue() copies its names, so the shared list is
    // never handed out.
    const std::vector<const char *> *regions;
    const char *discount;
};

// Numbers are written as the catalogue has them: "1" an integer, "1.0" a float.
const Row ROWS[] = {
    {"AWS", "t3.micro", "0.1", "2", "1", "0", NO_DOC, "~5", "PG", &ANY, "0.0"},
    {"AWS", "m5.large", "1", "2", "8", "0", NO_DOC, "~10", "PG", &ANY, "0.0"},
    {"AWS", "m5.xlarge", "2", "4", "16", "0", NO_DOC, "~10", "G", &ANY, "25"},
    {"AWS", "m5.2xlarge", "4", "8", "32", "0", NO_DOC, "~10", "G", &ANY, "37.5"},
    {"AWS", "m5.4xlarge", "8", "16", "64", "0", NO_DOC, "~10", "G", &ANY, "51.13"},
    {"AWS", "m5.8xlarge", "16", "32", "128", "0", NO_DOC, "10", "G", &ANY, "68.75"},
    {"AWS", "m5.12xlarge", "24", "48", "192", "0", NO_DOC, "10", "G", &ANY, "73.96"},
    {"AWS", "m5.16xlarge", "32", "64", "256", "0", NO_DOC, "10", "G", &ANY, "76.56"},
    {"AWS", "m5.24xlarge", "48", "96", "384", "0", NO_DOC, "20", "G", &ANY, "79.17"},
    {"AWS", "m5.metal", "48", "96", "384", "0", NO_DOC, "25", "G", &ANY, "79.17"},
    {"AWS", "m6i.large", "1", "2", "8", "0", NO_DOC, "~13", "PG", &R1, "0.0"},
    {"AWS", "m6i.xlarge", "2", "4", "16", "0", NO_DOC, "~13", "G", &R1, "25"},
    {"AWS", "m6i.2xlarge", "4", "8", "32", "0", NO_DOC, "~13", "G", &R1, "37.5"},
    {"AWS", "m6i.4xlarge", "8", "16", "64", "0", NO_DOC, "~13", "G", &R1, "53.13"},
    {"AWS", "m6i.8xlarge", "16", "32", "128", "0", NO_DOC, "12.5", "G", &R1, "68.75"},
    {"AWS", "m6i.12xlarge", "24", "48", "192", "0", NO_DOC, "19", "G", &R1, "73.96"},
    {"AWS", "m6i.16xlarge", "32", "64", "256", "0", NO_DOC, "25", "G", &R1, "76.56"},
    {"AWS", "m6i.24xlarge", "48", "96", "384", "0", NO_DOC, "37.5", "G", &R1, "79.17"},
    {"AWS", "m6i.32xlarge", "64", "128", "512", "0", NO_DOC, "50", "G", &R1, "82.42"},
    {"AWS", "m6i.metal", "64", "128", "512", "0", NO_DOC, "50", "G", &R1, "82.42"},
    {"AWS", "m5d.large", "1.1", "2", "8", "0", "75", "~10", "G", &ANY, "15.04"},
    {"AWS", "m5d.xlarge", "2.3", "4", "16", "0", "150", "~10", "G", &ANY, "36.28"},
    {"AWS", "m5d.2xlarge", "4.7", "8", "32", "0", "300", "~10", "G", &ANY, "46.9"},
    {"AWS", "m5d.4xlarge", "9.4", "16", "64", "0", "2x300", "~10", "G", &ANY, "60.18"},
    {"AWS", "m5d.8xlarge", "18.8", "32", "128", "0", "2x600", "10", "G", &ANY, "73.45"},
    {"AWS", "m5d.12xlarge", "28.2", "48", "192", "0", "2x900", "10", "G", &ANY, "77.88"},
    {"AWS", "m5d.16xlarge", "37.6", "64", "256", "0", "4x600", "20", "G", &ANY, "80.09"},
    {"AWS", "m5d.24xlarge", "56.5", "96", "384", "0", "4x900", "25", "G", &ANY, "82.3"},
    {"AWS", "m5d.metal", "56.5", "96", "384", "0", "4x900", "25", "G", &ANY, "82.3"},
    {"AWS", "m5dn.large", "1.4", "2", "8", "0", "75", "~25", "PG", &R2, "29.41"},
    {"AWS", "m5dn.xlarge", "2.8", "4", "16", "0", "150", "~25", "PG", &R2, "47.06"},
    {"AWS", "m5dn.2xlarge", "5.6", "8", "32", "0", "300", "~25", "PG", &R2, "55.88"},
    {"AWS", "m5dn.4xlarge", "11.3", "16", "64", "0", "2x300", "~25", "PG", &R2, "66.91"},
    {"AWS", "m5dn.8xlarge", "22.6", "32", "128", "0", "2x600", "25", "PG", &R2, "77.94"},
    {"AWS", "m5dn.12xlarge", "34", "48", "192", "0", "2x900", "50", "G", &R2, "81.62"},
    {"AWS", "m5dn.16xlarge", "45.3", "64", "256", "0", "4x600", "75", "G", &R2, "83.46"},
    {"AWS", "m5dn.24xlarge", "68", "96", "384", "0", "4x900", "100", "G", &R2, "83.46"},
    {"AWS", "m5dn.metal", "68", "96", "384", "0", "4x900", "100", "G", &R2, "83.46"},
    {"AWS", "r5dn.24xlarge", "83.5", "96", "768", "0", "4x900", "100", "M", &R3, "85.03"},
    {"AWS", "r5dn.metal", "83.5", "96", "768", "0", "4x900", "100", "M", &R3, "85.03"},
    {"AWS", "r6i.24xlarge", "63", "96", "768", "0", NO_DOC, "37.5", "M", &R4, "82.14"},
    {"AWS", "r6i.metal", "84", "128", "1024", "0", NO_DOC, "50", "M", &R4, "85.12"},
    {"AWS", "r6i.32xlarge", "84", "128", "1024", "0", NO_DOC, "50", "M", &R4, "85.12"},
    {"AWS", "x2idn.32xlarge", "138.9", "128", "2048", "0", "2x1900", "100", "M", &R5, "86.5"},
    {"AWS", "x2iedn.32xlarge", "277.8", "128", "4096", "0", "2x1900", "100", "M", &R6, "87.85"},
    {"AWS", "g4dn.xlarge", "5.4", "4", "16", "1", "125", "~25", "PA", &R7, "31.56"},
    {"AWS", "g4dn.2xlarge", "7.8", "8", "32", "1", "225", "~25", "PA", &R7, "36.17"},
    {"AWS", "g4dn.4xlarge", "12.5", "16", "64", "1", "225", "~25", "PA", &R7, "50.17"},
    {"AWS", "g4dn.8xlarge", "22.6", "32", "128", "1", "900", "50", "PA", &R7, "66.91"},
    {"AWS", "g4dn.12xlarge", "40.7", "48", "192", "4", "900", "50", "A", &R7, "78.53"},
    {"AWS", "g4dn.16xlarge", "45.3", "64", "256", "1", "900", "50", "A", &R7, "77.94"},
    {"AWS", "g4dn.metal", "81.5", "96", "384", "8", "2x900", "100", "A", &R7, "86.2"},
    {"AWS", "g5.xlarge", "10.4", "4", "16", "1", "250", "~10", "PA", &R8, "40.36"},
    {"AWS", "g5.2xlarge", "12.6", "8", "32", "1", "450", "~10", "PA", &R8, "45.54"},
    {"AWS", "g5.4xlarge", "16.9", "16", "64", "1", "600", "~25", "PA", &R8, "55.67"},
    {"AWS", "g5.8xlarge", "25.5", "32", "128", "1", "900", "25", "PA", &R8, "65.69"},
    {"AWS", "g5.12xlarge", "59", "48", "192", "4", "3800", "40", "PA", &R8, "80.96"},
    {"AWS", "g5.16xlarge", "42.6", "64", "256", "1", "1900", "25", "A", &R8, "76.56"},
    {"AWS", "g5.24xlarge", "84.8", "96", "384", "4", "3800", "50", "A", &R8, "85.27"},
    {"AWS", "g5.48xlarge", "169.6", "192", "768", "8", "2x3800", "100", "A", &R8, "87.48"},
    {"AWS", "p3.2xlarge", "31.8", "8", "61", "1", NO_DOC, "~10", "A", &R9, "72.55"},
    {"AWS", "p3.8xlarge", "127.5", "32", "244", "4", NO_DOC, "10", "A", &R9, "85.29"},
    {"AWS", "p3.16xlarge", "255", "64", "488", "8", NO_DOC, "25", "A", &R9, "87.75"},
    {"AWS", "p3dn.24xlarge", "325.1", "96", "768", "8", "2x900", "100", "A", &R10, "87.7"},
    {"AWS", "p4d.24xlarge", "341.3", "96", "1152", "8", "8x1000", "400", "A", &R11, "87.92"},
    {"local", "local.container", "1", "4", "8", "0", NO_DOC, "10", "PG", &ANY, "0.0"},
    {"AWS", "t3.small", "0.2", "2", "2", "0", NO_DOC, "~5", "PG", &ANY, "0.0"},
    {"AWS", "t3.medium", "0.4", "2", "4", "0", NO_DOC, "~5", "PG", &ANY, "0.0"},
    {"AWS", "t3.large", "0.8", "2", "8", "0", NO_DOC, "~5", "PG", &ANY, "0.0"},
};

// The decimal point alone decides the type: "25" becomes the integer 25, "37.5" the float 37.5 and
// "0.0" the float 0.0. Text must be plain digits, as a parse failure is not reported; a value such
// as "~10" belongs in a column that goes through opt_text().
nb::object number(const char *text) {
    return std::strchr(text, '.') ? nb::object(nb::float_(std::strtod(text, nullptr)))
                                  : nb::object(nb::int_(std::strtol(text, nullptr, 10)));
}

// Keeps the order of the letters: "PG" gives POPULAR, then GENERAL_PURPOSE. An empty string gives
// an empty list, and such a size would match no family in filter_sizes.
nb::list families(nb::handle family_enum, const char *codes) {
    nb::list out;
    for (const char *p = codes; *p; ++p) {
        // The last branch takes "A" and also any letter not named before it, so a new family needs
        // its own branch above that one.
        const char *name = *p == 'P' ? "POPULAR"
                           : *p == 'G' ? "GENERAL_PURPOSE"
                           : *p == 'M' ? "MEMORY_OPTIMIZED"
                                       : "ACCELERATED_COMPUTING";
        // The strings chosen above must equal the member names given to the EnumBuilder in
        // add_instances; a name the enum lacks raises an error while the module loads.
        nb::object member = family_enum.attr(name);
        out.append(member);
    }
    return out;
}

// Turns ROWS into Python lists. The position of each value is a contract with
// instances_static_init, which reads columns 0 to 10 by number: cloud, type, power, cpu, memory,
// gpu, ssd, network, families, regions, discount.
nb::list catalogue(nb::handle family_enum) {
    nb::list rows;
    for (const Row &r : ROWS) {
        // Made anew for each row, so Python code that edits the regions of one size does not
        // change other sizes with the same region list.
        nb::list regions;
        for (const char *name : *r.regions) regions.append(nb::str(name));
        // The t3.micro row becomes ["AWS", "t3.micro", 0.1, 2, 1, 0, None, "~5", [POPULAR,
        // GENERAL_PURPOSE], [], 0.0].
        nb::list row;
        row.append(nb::str(r.cloud));
        row.append(nb::str(r.type));
        row.append(number(r.power));
        row.append(number(r.cpu));
        row.append(number(r.mem));
        row.append(number(r.gpu));
        row.append(opt_text(r.ssd));
        row.append(opt_text(r.network));
        row.append(families(family_enum, r.families));
        row.append(regions);
        row.append(number(r.discount));
        rows.append(row);
    }
    return rows;
}

// A placeholder size (a new record on every call).
nb::object empty_size(const char *cloud, const char *instance_type) {
    // Passed by keyword, so this does not depend on parameter order. The three trailing flags,
    // development_instance, default and distributed, are left at their default of False.
    nb::dict kw;
    kw["cloud"] = nb::str(cloud);
    kw["instance_type"] = nb::str(instance_type);
    // Floats and not integers, to match the records that instances_static_init builds with
    // to_float.
    for (const char *k : {"power", "cpu_cores", "memory_gb", "gpu_cores"}) kw[k] = nb::float_(0.0);
    kw["local_ssd"] = nb::none();
    kw["network"] = nb::none();
    // A new list per call, so changing the families of one placeholder does not affect the next.
    nb::list fams;
    nb::object gp = kvr::g(KVR_S("CloudInstanceFamily")).attr("GENERAL_PURPOSE");
    fams.append(gp);
    kw["instance_family_list"] = fams;
    // Empty, which filter_sizes would read as available in every region.
    kw["available_regions"] = nb::list();
    kw["discount"] = nb::float_(0.0);
    return call_kw(kvr::g(KVR_S("CloudInstanceTypeDef")), nb::tuple(), kw);
}

// Returns the Python result object, not a C++ bool, so callers wrap it in truthy().
nb::object starts(nb::handle s, const char *prefix) { return s.attr(KVR_S("startswith"))(prefix); }

// Read by name at each call, so it works only once add_instances has bound CloudInstances; code
// that runs before that must use the class it is given.
nb::object instances() { return kvr::g(KVR_S("CloudInstances")); }

// --- CloudInstanceFamily --------------------------------------------------------

nb::object family_list(nb::handle cls) {
    // Iterating an enum class yields its members in definition order, so the list starts with
    // POPULAR and ends with ACCELERATED_COMPUTING.
    nb::list out;
    for (nb::handle member : cls) out.append(member);
    return out;
}

// --- CloudInstanceTypeDef --------------------------------------------------------

void size_init(const kvr::Call &c) {
    // Must list the parameters of the __init__ signature in add_instances in the same order. A
    // swapped pair raises no error; the values simply land in each other's attributes.
    static const char *const names[] = {"cloud", "instance_type", "power", "cpu_cores", "memory_gb",
                                        "gpu_cores", "local_ssd", "network", "instance_family_list",
                                        "available_regions", "discount", "development_instance",
                                        "default", "distributed"};
    nb::handle self = c[0];
    // c[0] is self, hence the shift by one: names[0], "cloud", takes c[1] and names[13],
    // "distributed", takes c[14]. The bound 14 has to grow with the array. Values are stored as
    // passed, so converting to float is up to the caller.
    for (size_t i = 0; i < 14; ++i) self.attr(names[i]) = c[i + 1];
}

// Shares only its name with the catalogue's m5.large; power, cores and memory are zero here. Use
// find for the real figures.
nb::object empty_aws() { return empty_size("AWS", "m5.large"); }
// Neither this cloud nor this type is in the built-in catalogue, so passing them to find_size ends
// in its error.
nb::object empty_k8s() { return empty_size("k8s", "Medium"); }

// An exact, case-sensitive comparison, unlike find_size: a record whose cloud reads "aws" is not
// counted as free tier.
bool size_is_free_tier(nb::handle self) {
    nb::object cloud = self.attr(KVR_S("cloud"));
    if (!eq(cloud, nb::str("AWS"))) return false;
    nb::object type = self.attr(KVR_S("instance_type"));
    return eq(type, nb::str("t3.micro"));
}

// Shows the instance type alone, so sizes of two clouds with the same type name print alike.
nb::object size_str(nb::handle self) { return to_str(kvr::own(self.attr(KVR_S("instance_type")))); }

// --- static_init --------------------------------------------------------------------

nb::object static_init(nb::handle cls) {
    // Used as a class decorator. It runs the hook for its side effects and hands back the class it
    // was given, so the decorated name still refers to the same class.
    nb::object name = nb::str("static_init");
    // A class without the attribute, or with a false value such as None in it, is returned
    // untouched. An inherited hook is found as well and then runs for the subclass.
    if (has_attr(cls, name) && truthy(kvr::own(cls.attr(name)))) cls.attr(name)();
    // The hook is called without arguments, so it has to be a class method or a static method. The
    // borrow on return adds a reference, since the handle passed in does not own one.
    return nb::borrow(cls);
}

// --- CloudInstances ------------------------------------------------------------------

// Builds the size records from the catalogue rows; installed only once complete.
void instances_static_init(nb::handle cls) {
    // Works on the cls it receives and not on instances(), because the first run happens before
    // the name CloudInstances is bound. CloudInstanceTypeDef, however, must already be bound.
    nb::object make = kvr::g(KVR_S("CloudInstanceTypeDef"));
    nb::list sizes;
    // Rows come from the class attribute and not from ROWS, so rows that Python code adds to
    // instance_type_def_list are picked up by the next rebuild.
    for (nb::handle row : kvr::own(cls.attr(KVR_S("instance_type_def_list")))) {
        nb::object cloud = to_str(item(row, nb::int_(0)));
        nb::object type = to_str(item(row, nb::int_(1)));
        nb::dict kw;
        kw["cloud"] = cloud;
        kw["instance_type"] = type;
        // Catalogue integers become floats from here on: for m5.large, a power of 1 and 2 cores
        // become 1.0 and 2.0.
        kw["power"] = to_float(item(row, nb::int_(2)));
        kw["cpu_cores"] = to_float(item(row, nb::int_(3)));
        kw["memory_gb"] = to_float(item(row, nb::int_(4)));
        kw["gpu_cores"] = to_float(item(row, nb::int_(5)));
        kw["local_ssd"] = item(row, nb::int_(6));
        kw["network"] = item(row, nb::int_(7));
        // The family and region lists are passed on from the row without making a copy here.
        kw["instance_family_list"] = item(row, nb::int_(8));
        kw["available_regions"] = item(row, nb::int_(9));
        kw["discount"] = to_float(item(row, nb::int_(10)));
        // Lower-cased for the prefix tests only; the record keeps the spelling of the row.
        nb::object lc = lower_of(cloud), lt = lower_of(type);
        // Everything on the local cloud counts as development, and so do the types starting with
        // "t3" except t3.micro. In the built-in rows that gives local.container, t3.small,
        // t3.medium and t3.large.
        bool dev = truthy(starts(lc, "local")) || (truthy(starts(lt, "t3")) && !truthy(starts(lt, "t3.micro")));
        kw["development_instance"] = nb::bool_(dev);
        nb::object size = call_kw(make, nb::tuple(), kw);
        sizes.append(size);
    }
    // Replaces the list instead of extending it, so running this again adds no duplicates. If a
    // row fails to convert, the exception leaves before this line and the previous list stays in
    // place.
    cls.attr(KVR_S("instance_type_list")) = sizes;
}

// Rebuilds the whole list rather than adding to it. Records come out as new objects, and anything
// put into instance_type_list by hand is dropped.
void add_dev_instances() { instances().attr(KVR_S("static_init"))(); }

// Scans in catalogue order and returns the first match. Development sizes are found too, as the
// flag is not looked at.
nb::object find_size(nb::handle cloud, nb::handle instance_type) {
    nb::object sizes = instances().attr(KVR_S("instance_type_list"));
    // Both sides are folded the same way, upper case for clouds and lower case for types, so
    // ("aws", "M5.Large") finds the record of "AWS" and "m5.large".
    nb::object want_cloud = upper(cloud);
    nb::object want_type = lower_of(instance_type);
    for (nb::handle s : sizes) {
        nb::object c = s.attr(KVR_S("cloud"));
        if (!eq(upper(c), want_cloud)) continue;
        nb::object t = s.attr(KVR_S("instance_type"));
        // The loop variable is only a handle, so the borrow takes a reference that outlives the
        // loop.
        if (eq(lower_of(t), want_type)) return nb::borrow(s);
    }
    // A miss is an error and never None, so callers need no None test. The message shows the
    // arguments as they were passed, before case folding.
    kvr::raise_obj(PyExc_SystemError, fcat({nb::str("Could not find "), cloud, nb::str(" "), instance_type}));
}

// Depends on the local.container row: without it in the catalogue, this raises the error of find.
nb::object default_local_size() { return instances().attr(KVR_S("find"))("local", "local.container"); }

nb::object default_size(nb::handle cloud, nb::handle is_gpu) {
    // Both types exist only in the AWS rows. With another cloud, "local" for instance, find
    // raises; default_local_size is the way to the local one.
    const char *type = truthy(is_gpu) ? "g4dn.xlarge" : "t3.micro";
    return instances().attr(KVR_S("find"))(cloud, type);
}

// Returns the matching records in catalogue order, or an empty list when nothing fits. The records
// are the catalogue's own, so a change to one shows in later look-ups.
nb::object filter_sizes(nb::handle cls, nb::handle family, nb::handle region_name, nb::handle include_dev) {
    nb::list out;
    bool with_dev = truthy(include_dev);
    for (nb::handle s : kvr::own(cls.attr(KVR_S("instance_type_list")))) {
        // Without include_development_instances, t3.small is left out although it is listed as
        // popular; t3.micro stays, since it is not flagged as development.
        if (!with_dev && truthy(kvr::own(s.attr(KVR_S("development_instance"))))) continue;
        nb::object fams = s.attr(KVR_S("instance_family_list"));
        if (!contains(fams, family)) continue;
        if (!region_name.is_none()) {
            nb::object regions = s.attr(KVR_S("available_regions"));
            // An empty region list passes every name. For GENERAL_PURPOSE in "af-south-1",
            // m5.large is kept because its list is empty, while m6i.large is dropped because R1
            // lacks that region.
            if (truthy(regions) && !contains(regions, region_name)) continue;
        }
        out.append(s);
    }
    return out;
}

}  // namespace

void add_instances(kvr::Module &m) {
    // The enum is created first because catalogue() below needs its members. The first string of
    // each member is the name families() looks up, the second its value.
    nb::object family = kvr::EnumBuilder(m, "CloudInstanceFamily", kvr::EnumMixin::Str)
                            .doc("The families a worker size is listed under.")
                            .member("POPULAR", "Popular")
                            .member("GENERAL_PURPOSE", "General Purpose")
                            .member("MEMORY_OPTIMIZED", "Memory Optimized")
                            .member("ACCELERATED_COMPUTING", "Accelerated Computing")
                            .def_class("to_list", "(cls) -> list", family_list)
                            .finish();

    // Has to be finished before CloudInstances is decorated at the end, since building the
    // catalogue fetches this class by name.
    kvr::ClassBuilder t(m, "CloudInstanceTypeDef");
    t.doc("A worker size.");
    t.def("__init__",
          "(self, cloud: str, instance_type: str, power: float, cpu_cores: float, memory_gb: float, "
          "gpu_cores: float, local_ssd: Optional[str], network: Optional[str], "
          "instance_family_list: List[CloudInstanceFamily], available_regions: List[str], discount: float, "
          "development_instance: bool = False, default: bool = False, distributed: bool = False)",
          size_init);
    t.def_static("get_empty_aws", "() -> CloudInstanceTypeDef", empty_aws);
    t.def_static("get_empty_k8s", "() -> CloudInstanceTypeDef", empty_k8s);
    t.def_property("is_free_tier", size_is_free_tier, NO_DOC, "bool");
    t.def("__str__", "(self) -> str", size_str);
    t.finish();

    // Registered ahead of CloudInstances, because the decorating step below fetches this function
    // from the module by name.
    m.def("static_init", "(cls)", static_init, "Class decorator: runs the class's own static_init() when it has one.");

    kvr::ClassBuilder ci(m, "CloudInstances");
    ci.doc("The built-in catalogue of worker sizes.");
    // Converted once, when the module loads; later rebuilds start from this list.
    ci.attr("instance_type_def_list", catalogue(family));
    // Only a starting value, so the attribute exists before the first build; the decorating step
    // replaces it with the full list.
    ci.attr("instance_type_list", nb::list());
    ci.def_class("static_init", "(cls)", instances_static_init);
    ci.def_static("add_dev_instances", "()", add_dev_instances);
    ci.def_static("find", "(cloud: str, instance_type: str) -> CloudInstanceTypeDef", find_size);
    ci.def_static("get_default_local_instance_type", "() -> CloudInstanceTypeDef", default_local_size);
    ci.def_static("get_default_instance_type_def", "(cloud: str, is_gpu: bool) -> CloudInstanceTypeDef",
                  default_size);
    // The two defaults mean no region filter and no development sizes.
    ci.def_class("filter",
                 "(cls, family: CloudInstanceFamily, region_name: Optional[str] = None, "
                 "include_development_instances: bool = False) -> List[CloudInstanceTypeDef]",
                 filter_sizes);
    // The class object is used directly from here on; m.add at the end puts it into the module.
    nb::object cls = ci.finish(false);
    // Decorated as the class is made: the catalogue is built before the name is bound.
    nb::object decorated = kvr::g("static_init")(cls);
    m.add("CloudInstances", decorated);
}

}  // namespace skyframe
