// The formula record (KVRFunction) and object store addresses
// (ResourceAddress, AWSResourceAddress).
#include "records.hpp"
#include "common.hpp"

namespace baseglyphs {

namespace {

// Copies positions 0 to 7 of the definition onto the fields in order, so the layout of each
// definition must match the fields array. Entries past the eighth are ignored, while a list that
// is too short raises with the earlier fields already set.
void function_init(nb::handle self, nb::handle def) {
    static const char *const fields[] = {"category", "name",     "description", "example",
                                         "help_url", "keywords", "arr_param",   "return_type"};
    for (int i = 0; i < 8; ++i) {
        nb::object item = def[nb::int_(i)];
        self.attr(fields[i]) = item;
    }
    // Two parameters may not share a label once the "required" (!) and
    // "repeated" (*) marks are taken out.
    nb::object params = self.attr("arr_param");
    Py_ssize_t n = (Py_ssize_t)nb::len(params);
    nb::str star("*"), bang("!"), none("");
    // Removes the marks wherever they stand in the text, so "!*x" and "x" both become "x" and
    // count as the same label.
    auto label = [&](Py_ssize_t i) {
        return params[nb::int_(i)][nb::int_(0)].attr("replace")(star, none).attr("replace")(bang, none);
    };
    // Compares each pair once. The signed index matters: with no parameters, n - 1 is -1 and the
    // loop is skipped.
    for (Py_ssize_t i = 0; i < n - 1; ++i) {
        nb::object a = label(i);
        for (Py_ssize_t j = i + 1; j < n; ++j) {
            if (eq(a, label(j))) {
                nb::object msg = kvr::take(PyNumber_Remainder(
                    nb::str("Function %s has two parameters with the same name").ptr(), self.attr("name").ptr()));
                kvr::raise_obj(PyExc_NameError, msg);
            }
        }
    }
}

// The prefix is worked out from the key once, here; assigning another key later leaves the old
// prefix in place.
void address_init(nb::handle self, nb::handle cloud, nb::handle bucket, nb::handle key) {
    self.attr("cloud") = cloud;
    self.attr("bucket") = bucket;
    self.attr("key") = key;
    nb::object util = import_from("kelvaracore.util", "ObjectMetaTextUtil");
    nb::object parts = util.attr("split_to_prefix_and_name")(key);
    // prefix, _ = parts
    self.attr("prefix") = kvr::unpack(parts, 2)[0];
}

nb::object address_str(nb::handle self) {
    return kvr::fcat({nb::str("ResourceAddress - cloud: "), self.attr("cloud"), nb::str(" bucket: "),
                self.attr("bucket"), nb::str(" key = "), self.attr("key")});
}

void aws_address_init(nb::handle self, nb::handle bucket, nb::handle key) {
    static kvr::Lazy super("builtins", "super");
    // A native function has no implicit class cell, so super gets the class and instance
    // explicitly. The base initializer then sets every field, with the cloud fixed to "AWS".
    super(kvr::g("AWSResourceAddress"), self).attr("__init__")(nb::str("AWS"), bucket, key);
}

}  // namespace

void add_function_record(kvr::Module &m) {
    kvr::ClassBuilder c(m, "KVRFunction");
    c.doc(nullptr);
    c.def("__init__", "(self, function_def: List)", function_init);
    c.finish();
}

void add_resource_addresses(kvr::Module &m) {
    kvr::ClassBuilder r(m, "ResourceAddress");
    r.doc(nullptr);
    r.def("__init__", "(self, cloud: str, bucket: str, key: str)", address_init);
    r.def("__str__", "(self)", address_str);
    // The base has to be finished first, because its class object goes into the bases tuple of the
    // next builder.
    nb::object base = r.finish();

    kvr::ClassBuilder a(m, "AWSResourceAddress", nb::make_tuple(base));
    a.doc(nullptr);
    a.def("__init__", "(self, bucket: str, key: str)", aws_address_init);
    a.finish();
}

}  // namespace baseglyphs
