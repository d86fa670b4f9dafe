// WorkerSize and WorkerImage: read-only views of a region's worker sizes and
// images. Each property reads the wrapped record at each access; a view
// prints as one CSV row and as a listing of header items and values.
#include "common.hpp"

namespace crewwarden {

// WorkerSize, WorkerImage and Worker all build their repr through this function. The header comes
// from the object's own get_csv_header() and the values from its str(), so the two must split into
// the same number of items. The message, which names the class, is handed over for the case where
// they do not.
nb::object listing(nb::handle self, const char *cls_name) {
    return kvr::csv_listing(self, self.attr("get_csv_header")(), to_str(self),
                            fcat({S("Header items do not match string items for "), S(cls_name),
                                  S(". Will return a simpler representation.")}));
}

namespace {

// These are the column names and also the names of WorkerSize's properties, since size_row passes
// nothing but the object and this string to kvr::csv_row. A column added or renamed here needs a
// property of the same name in SIZE_FIELDS.
const char *const SIZE_HEADER = "name,cpu_cores,memory_gb,gpu_cores,default,auto_distributed";

nb::object type_field(nb::handle self, const char *name) {
    return kvr::own(self.attr(KVR_S("_instance_type")).attr(name));
}
nb::object template_field(nb::handle self, const char *name) {
    return kvr::own(self.attr(KVR_S("_instance_template")).attr(name));
}

nb::object size_row(nb::handle self) { return kvr::csv_row(self, SIZE_HEADER); }

// The fields are joined by hand here because free text can hold commas, which would shift the
// columns: the name "Base, GPU" enters the row as "Base  GPU". The order of the appends must match
// image_header: url, name, the six names of the loop, then description, nine in all.
nb::object image_row(nb::handle self) {
    // A name the record does not hold prints as None rather than failing the
    // whole row; otherwise its commas become blanks, as the description's do.
    nb::object name = self.attr("name");
    nb::object name_field = name.is_none() ? nb::object(to_str(name)) : nb::object(name.attr("replace")(",", " "));
    nb::object description = self.attr("description");
    // A description that is None or empty leaves the last column blank, where a missing name
    // prints as text. The column is appended either way, so the count still matches the header.
    nb::object desc_field = nb::str("");
    if (!description.is_none() && truthy(description))
        desc_field = self.attr("description").attr("replace")(",", " ");
    nb::list fields;
    fields.append(to_str(self.attr("url")));
    fields.append(to_str(name_field));
    // These are properties of the view, not fields of the record: min_client_v goes through the
    // mapping in IMAGE_FIELDS, and image_id is derived by reference_image_id.
    for (const char *n : {"image_id", "service_type", "order", "version", "min_client_v", "recommended_client_v"})
        fields.append(to_str(self.attr(n)));
    fields.append(to_str(desc_field));
    return kvr::one_line(nb::str(",").attr("join")(fields));
}

// A property that reads one field of the wrapped record.
struct Field {
    // `name` is what Python callers see, `field` what is read from the wrapped record. The getters
    // keep the `field` pointer, so it must refer to text that outlives them, as a string literal
    // does.
    const char *name, *field, *doc, *annotation;
};
const Field SIZE_FIELDS[] = {
    {"name", "instance_type", "The size's name, such as Medium.", "str"},
    {"cpu_cores", "cpu_cores", "CPU cores.", "float"},
    {"memory_gb", "memory_gb", "Memory in gigabytes.", "float"},
    {"gpu_cores", "gpu_cores", "GPU cores.", "float"},
    {"default", "default", "Whether this is the region's default size.", "bool"},
    {"auto_distributed", "distributed", "Whether this size is meant for distributed jobs.", "bool"},
};
// WorkerImage's properties after `url` and `image_id`.
const Field IMAGE_FIELDS[] = {
    {"name", "name", "The image's name.", "str"},
    {"description", "description", "The image's description.", "str"},
    {"order", "order", "Display order.", "Optional[int]"},
    {"version", "version", "The image version.", "Optional[str]"},
    {"min_client_v", "min_app_version", "The lowest client version the image works with.", "Optional[str]"},
    {"recommended_client_v", "rec_app_version", "The recommended client version.", "Optional[str]"},
    {"service_type", "service_type", "The service type of workers of this image.", "str"},
};

// Attribute assignment keeps a reference, not a copy: the view and whoever passed the record share
// it, and type_field sees later changes to it.
void size_init(nb::handle self, nb::handle t) { self.attr(KVR_S("_instance_type")) = t; }
nb::object size_header(nb::handle) { return nb::str(SIZE_HEADER); }
nb::object size_listing(nb::handle self) { return listing(self, "WorkerSize"); }

void image_init(nb::handle self, nb::handle t) { self.attr(KVR_S("_instance_template")) = t; }
nb::object image_header(nb::handle) {
    return nb::str("url,name,image_id,service_type,order,version,min_client_v,recommended_client_v,description");
}
nb::object image_listing(nb::handle self) { return listing(self, "WorkerImage"); }
nb::object image_url(nb::handle self) { return template_field(self, "instance_template_id"); }
// Uses the same parser as Worker's image_id, fed from the `url` property:
// "reg.example/team/img:2.1" gives "img".
nb::object reference_image_id(nb::handle self) { return image_id_of(self, self.attr(KVR_S("url"))); }

void add_worker_size(kvr::Module &m) {
    kvr::ClassBuilder c(m, "WorkerSize");
    c.doc("A worker size a region offers: its name, cores, memory and GPUs.");
    c.attr("logger", kvr::g("get_logger")(kvr::g("Log").attr("SDK")));
    c.def("__init__", "(self, instance_type: 'CloudInstanceTypeDef')", size_init);
    c.def("get_csv_header", "(self) -> str", size_header, "The header of the CSV row of a worker size.");
    c.def("__str__", "(self) -> str", size_row);
    c.def("__repr__", "(self) -> str", size_listing);
    for (const Field &f : SIZE_FIELDS) {
        // The getter outlives the loop, so it captures its own copy of the pointer.
        const char *field = f.field;
        c.def_property(f.name, [field](nb::handle self) { return type_field(self, field); }, f.doc, f.annotation);
    }
    c.finish();
}

void add_worker_image(kvr::Module &m) {
    kvr::ClassBuilder c(m, "WorkerImage");
    c.doc("A worker image a region offers: its container image reference, name, order and versions.");
    c.attr("logger", kvr::g("get_logger")(kvr::g("Log").attr("SDK")));
    c.def("__init__", "(self, instance_template: 'InstanceTemplate')", image_init);
    c.def("get_csv_header", "(self) -> str", image_header, "The header of the CSV row of a worker image.");
    c.def("__str__", "(self) -> str", image_row);
    c.def("__repr__", "(self) -> str", image_listing);
    c.def_property("url", image_url, "The container image reference.", "str");
    c.def_property("image_id", reference_image_id, "The short image name of the reference.", "Optional[str]");
    for (const Field &f : IMAGE_FIELDS) {
        const char *field = f.field;
        c.def_property(f.name, [field](nb::handle self) { return template_field(self, field); }, f.doc,
                       f.annotation);
    }
    c.finish();
}

}  // namespace

void add_views(kvr::Module &m) {
    add_worker_size(m);
    add_worker_image(m);
}

}  // namespace crewwarden
