// Snippet parameters: the plain parameter types and the parameter record with
// its display texts and the column naming convention ("<base>_<type>_col",
// "<base>_<type>_col_list").
#include "params.hpp"

namespace clipkit {

namespace {

// Type words that may stand just before "_col"/"_col_list", tried in order,
// with the column type each one asks for.
const char *const COLUMN_SUFFIXES[][2] = {
    {"number", "number"},  {"numeric", "number"}, {"float", "number"},
    {"int", "integer"},    {"integer", "integer"}, {"str", "text"},
    {"string", "text"},    {"text", "text"},       {"date", "datetime"},
    {"time", "datetime"},  {"bool", "boolean"},    {"boolean", "boolean"},
};

bool ends_with(nb::handle text, const char *suffix) {
    return truthy(text.attr("endswith")(S(suffix)));
}

// True only for a parameter typed exactly "str" whose name ends in one of the two column endings.
// A list[str] parameter also has "str" as its type, so it qualifies as well. "price_number_col"
// typed int is not a column.
bool is_column(nb::handle self) {
    nb::object param_type = self.attr("param_type");
    if (param_type.is_none()) return false;
    if (!eq(param_type, S("str"))) return false;
    nb::object name = self.attr("name");
    return ends_with(name, "_col") || ends_with(name, "_col_list");
}

// Tries one row of COLUMN_SUFFIXES and returns (matched, name, type). For "price_number" with
// suffix "number" the ending "_number" has 7 of the 12 characters, so the base is "price" and the
// result is (true, "price number", "number"). A miss hands the name back unchanged with None as
// type.
nb::object col_name_and_type(nb::handle, nb::handle col_name, nb::handle suffix, nb::handle col_type) {
    nb::object ending = add(S("_"), suffix);
    if (truthy(col_name.attr("endswith")(ending))) {
        nb::object base = slice(col_name, 0, length(col_name) - length(ending));
        return nb::make_tuple(true, add(add(base, S(" ")), col_type), col_type);
    }
    // With nothing before the type word, the column type itself serves as the name: "date_col"
    // arrives here as "date" and gives "datetime".
    if (eq(col_name, suffix)) return nb::make_tuple(true, col_type, col_type);
    return nb::make_tuple(false, col_name, nb::none());
}

// Returns (friendly name, column type), or two Nones for a parameter that is no column.
// "amount_int_col" loses "_col", misses the first three rows, matches "int" and gives ("amount
// integer", "integer"). "customer_col" matches no row and gives ("customer", None).
nb::object friendly_name_and_type(nb::handle self) {
    if (!truthy(self.attr("is_column"))) return nb::make_tuple(nb::none(), nb::none());
    nb::object name = self.attr("name");
    nb::object base;
    // The numbers cut off are the lengths of the endings: 9 for "_col_list" and 4 for "_col".
    if (ends_with(name, "_col_list")) base = slice(name, 0, length(name) - 9);
    else if (ends_with(name, "_col")) base = slice(name, 0, length(name) - 4);
    else
        kvr::raise_obj(PyExc_NotImplementedError, add(S("Unknown column name format "), name));
    // Python's private name form, _Class__method, of the __get_col_name_and_type registered in
    // add_params. Renaming the class or the method means changing this string too.
    nb::object try_row = self.attr("_SnippetParam__get_col_name_and_type");
    nb::object col_name = base, col_type = nb::none();
    for (auto &row : COLUMN_SUFFIXES) {
        nb::object r = try_row(col_name, S(row[0]), S(row[1]));
        col_name = r[1];
        col_type = r[2];
        // Stopping at the first match is required: the next row would miss and set col_type back
        // to None.
        if (truthy(r[0])) break;
    }
    return nb::make_tuple(col_name, col_type);
}

// The text shown for a parameter: "price_number_col" becomes "price number column" before
// display_name, or "price number columns" if it is a list. Other parameters use their own name.
nb::object param_name_for_users(nb::handle self) {
    nb::object text;
    if (truthy(self.attr("is_column"))) {
        nb::object friendly = self.attr("user_friendly_column_name");
        // A parameter named just "_col" counts as a column but leaves an empty base, and so no
        // friendly name to build on.
        kvr::check(truthy(friendly));
        text = add(friendly, S(truthy(self.attr("is_list")) ? " columns" : " column"));
    } else {
        text = self.attr("name");
    }
    return display_name(text);
}

// Iterating the enum class yields its members in definition order. _parse_arg uses this list to
// tell plain type words from names that it must look up among the snippet's enum classes.
nb::object type_words(nb::handle cls) {
    nb::list out;
    for (nb::handle member : cls) out.append(member.attr("value"));
    return out;
}

// Only these seven values are stored. The column properties and display texts are computed from
// them on each read, so assigning a new name or param_type later changes those as well.
void param_init(nb::handle self, nb::handle name, nb::handle optional, nb::handle param_type, nb::handle is_list,
                nb::handle default_value, nb::handle enum_values, nb::handle docs) {
    self.attr("name") = name;
    self.attr("optional") = optional;
    self.attr("param_type") = param_type;
    self.attr("is_list") = is_list;
    self.attr("default_value") = default_value;
    self.attr("enum_values") = enum_values;
    self.attr("docs") = docs;
}

nb::object user_friendly_column_name(nb::handle self) {
    return nb::object(self.attr("_get_user_friendly_column_name_and_type")()[0]);
}

// None has two meanings here: the parameter is no column, or it is a column whose name carries no
// known type word. is_column tells them apart.
nb::object actual_column_type(nb::handle self) {
    return nb::object(self.attr("_get_user_friendly_column_name_and_type")()[1]);
}

// A leading "* " marks a parameter that must be given; an optional one gets no prefix.
nb::object label_text(nb::handle self) {
    nb::object prefix = S(truthy(self.attr("optional")) ? "" : "* ");
    return add(add(prefix, self.attr("name_for_users")), S(":"));
}

// Called by SnippetMeta.to_pydantic_obj for each parameter. The derived properties are evaluated
// now, so the result holds their values at this moment. The keys must match the names
// SnippetParamJS takes.
nb::object param_to_pydantic(nb::handle self) {
    static kvr::Lazy js("kelvaracore.api_def", "SnippetParamJS");
    nb::dict kw;
    kw["name"] = nb::getattr(self, "name");
    kw["optional"] = or_none(nb::getattr(self, "optional"));
    kw["param_type"] = nb::getattr(self, "param_type");
    kw["is_list"] = or_none(nb::getattr(self, "is_list"));
    kw["default_value"] = nb::getattr(self, "default_value");
    kw["enum_values"] = nb::getattr(self, "enum_values");
    kw["docs"] = or_none(nb::getattr(self, "docs"));
    kw["name_for_users"] = nb::getattr(self, "name_for_users");
    kw["is_column"] = or_none(nb::getattr(self, "is_column"));
    kw["actual_column_type"] = or_none(nb::getattr(self, "actual_column_type"));
    kw["user_friendly_column_name"] = or_none(nb::getattr(self, "user_friendly_column_name"));
    return js(**kw);
}

}  // namespace

void add_params(kvr::Module &m) {
    // The str mixin makes a member equal to its own word. get_val_assignment_str relies on this
    // when it compares a parameter's type text, such as "int", with the members INT, FLOAT and
    // BOOL.
    kvr::EnumBuilder(m, "SnippetParamTypes", kvr::EnumMixin::Str)
        .doc("Plain types of a snippet parameter.")
        .member("INT", "int")
        .member("STR", "str")
        .member("FLOAT", "float")
        .member("BOOL", "bool")
        .member("DATE", "date")
        .member("DATE_TIME", "datetime")
        .member("OBJECT", "object")
        .def_class("values", "(cls) -> list[str]", type_words, "The type words, in member order.")
        .finish();

    kvr::ClassBuilder c(m, "SnippetParam");
    c.doc("One parameter of a snippet's primary function, after the dataframe.");
    c.def("__init__",
          "(self, name: str, optional: bool, param_type: Optional[str], is_list: bool, "
          "default_value: Any, enum_values: Optional[list[dict]], docs: Optional[str])",
          param_init);
    c.def_property("is_column", is_column, "Whether the parameter names dataframe columns.", "bool");
    c.def_property("user_friendly_column_name", user_friendly_column_name, (const char *)nullptr, "Optional[str]");
    c.def_property("actual_column_type", actual_column_type, (const char *)nullptr, "Optional[str]");
    c.def_property("name_for_users", param_name_for_users, (const char *)nullptr, "str");
    c.def_property("label_text", label_text, (const char *)nullptr, "str");
    c.def("_get_user_friendly_column_name_and_type", "(self) -> tuple[Optional[str], Optional[str]]",
          friendly_name_and_type);
    // friendly_name_and_type reaches this method by its private name form, so the two names have
    // to change together.
    c.def("__get_col_name_and_type",
          "(self, col_name: str, suffix: str, col_type: str) -> tuple[bool, str, Optional[str]]", col_name_and_type);
    c.def("to_pydantic_obj", "(self) -> SnippetParamJS", param_to_pydantic);
    c.finish();
}

}  // namespace clipkit
