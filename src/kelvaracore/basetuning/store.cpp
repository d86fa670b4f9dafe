// ConfBase: an INI configuration in the user's folder over a default file.
// Reading, typed and validated values, lists, numbered sections and the
// whole-file save.
#include "store.hpp"

#include "common.hpp"

#include <kvr/file_lock.hpp>
#include <kvr/files.hpp>

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace basetuning {

static const char *RETIRED_AMI = "Kelvara AI is sunsetting AWS AMI workers. Please use Kubernetes";

static nb::object new_parser() {
    static kvr::Lazy cp("configparser", "ConfigParser");
    return cp();
}

static nb::object home_text() {
    // Looked up in the module namespace at each call, as `Path.home()`.
    return to_str(kvr::g("Path").attr("home")());
}

// Give the folder access for its owner alone; best effort, the save goes on
// when the folder belongs to someone else.
static void tighten_dir(nb::handle dir) {
    if (kvr::is_windows()) return;
    kvr::try_except([&]() { os().attr("chmod")(dir, 0700); }, [](nb::python_error &) {});
}

// Settings objects whose user file existed but could not be read when they
// were made: their working copy lacks the user's saved logins, so no save of
// theirs may replace that file. Kept beside the objects (weakly) rather than
// in their instance dictionaries, which hold the configuration state alone.
static nb::handle unreadable_objects() {
    static kvr::Lazy objects(+[]() { return kvr::import_attr("weakref", "WeakSet")(); });
    return objects.get();
}

// --- saves that keep what other processes saved --------------------------------
//
// Several processes (two notebooks, a worker and the user's shell) keep
// settings objects over the same user file. A save writes what this object
// wrote since it read the file (or last saved it) over the file's current
// content, under a lock between processes, so a login another process saved
// in the meantime survives; for one key the last save wins, and a key this
// object set is written even when it set the value it had read. A numbered
// family this object rewrote (its region logins, its cloud configurations)
// is merged entry by entry, by each entry's identity: an entry it added or
// changed is written, one it removed is removed, and the entries it never
// touched stay as the file has them, in the file's order, beside the ones
// it placed in its own order. The key that names the family's default entry
// (the default region's login, the default cloud configuration) follows that
// entry. A key filled in from the default file on a read is written only
// where the file still lacks it.

// The name that stands for the parser's default section in a raw parser: no
// section line can hold a line break, so a file's [DEFAULT] is a section like
// any other there.
static const char *NO_DEFAULT_SECTION = "\n";

// A parser that holds a file's text as it is written: no interpolation, and
// no section whose keys the others inherit.
static nb::object raw_parser() {
    static kvr::Lazy cp("configparser", "ConfigParser");
    return cp(nb::arg("interpolation") = nb::none(), nb::arg("default_section") = NO_DEFAULT_SECTION);
}

// {section: {key: text as written}} of a raw parser, its sections and keys in
// the order they are written.
static nb::dict raw_content(nb::handle raw) {
    nb::dict out;
    for (nb::handle section : raw.attr("sections")()) {
        nb::dict keys;
        for (nb::handle key : raw.attr("options")(section)) keys[key] = raw.attr("get")(section, key);
        out[section] = keys;
    }
    return out;
}

// The same of a configuration.
static nb::dict snapshot(nb::handle config) {
    static kvr::Lazy string_io("io", "StringIO");
    nb::object buf = string_io();
    nb::borrow(config).attr("write")(buf);
    nb::object raw = raw_parser();
    raw.attr("read_string")(buf.attr("getvalue")());
    return raw_content(raw);
}

// What a settings object changed since its last read or save of the file:
// kept beside the object (weakly), as the objects' dictionaries hold the
// configuration state alone. "config": the parser the base was taken of;
// "base": its snapshot then; "filled": {(section, key): text} filled in
// from the default file; "written": the (section, key) pairs set since;
// "families": prefixes of the rewritten families.
static nb::handle save_states() {
    static kvr::Lazy states(+[]() { return kvr::import_attr("weakref", "WeakKeyDictionary")(); });
    return states.get();
}

static void start_changes(nb::handle self, nb::handle config, nb::handle base) {
    nb::dict state;
    state["config"] = config;
    state["base"] = base;
    state["filled"] = nb::dict();
    state["written"] = nb::set();
    state["families"] = nb::set();
    save_states()[self] = state;
}

// The object's record of changes, or an invalid handle when it has none for
// the parser it holds now (a parser set from outside): then the save writes
// that parser whole.
static nb::object changes_of(nb::handle self, nb::handle config) {
    nb::object state = save_states().attr("get")(self);
    if (state.is_none() || !nb::object(state["config"]).is(config)) return nb::object();
    return state;
}

// The key as the parser names it (in lower case, by default).
static nb::object option_name(nb::handle config, nb::handle key) {
    return nb::borrow(config).attr("optionxform")(to_str(key));
}

static void note_filled(nb::handle self, nb::handle section, nb::handle key) {
    nb::object config = nb::borrow(self).attr("config");
    nb::object state = changes_of(self, config);
    if (!state.is_valid()) return;
    nb::object option = option_name(config, key);
    nb::object raw_text = config.attr("get")(section, option, nb::arg("raw") = true);
    nb::object filled = state["filled"];
    filled[nb::make_tuple(section, option)] = raw_text;
}

void note_written(nb::handle self, nb::handle section, nb::handle key) {
    nb::object config = nb::borrow(self).attr("config");
    nb::object state = changes_of(self, config);
    if (state.is_valid())
        nb::object(state["written"]).attr("add")(nb::make_tuple(section, option_name(config, key)));
}

static void note_family(nb::handle self, nb::handle prefix) {
    nb::object state = changes_of(self, nb::borrow(self).attr("config"));
    if (state.is_valid()) nb::object(state["families"]).attr("add")(prefix);
}

static bool in_families(nb::handle section, nb::handle families) {
    for (nb::handle prefix : families)
        if (truthy(section.attr("startswith")(prefix))) return true;
    return false;
}

// --- numbered families, merged by identity --------------------------------------

static std::vector<std::pair<std::string, FamilyRule>> &family_rules() {
    static std::vector<std::pair<std::string, FamilyRule>> rules;
    return rules;
}

void add_family_rule(const char *prefix, FamilyRule rule) { family_rules().emplace_back(prefix, rule); }

static FamilyRule rule_of(nb::handle prefix) {
    std::string p = nb::cast<std::string>(to_str(prefix));
    for (auto &[name, rule] : family_rules())
        if (name == p) return rule;
    return FamilyRule{};
}

// An entry with no identity of its own is its whole content.
static nb::object whole_entry(nb::handle entry) {
    static kvr::Lazy sorted("builtins", "sorted");
    return nb::tuple(sorted(nb::borrow(entry).attr("items")()));
}

// A short digest of an entry's text ({key: text}), whatever the order of
// its keys: what the stored identity of an entry is checked against.
static nb::object fingerprint(nb::handle entry) {
    static kvr::Lazy sorted("builtins", "sorted");
    static kvr::Lazy blake("hashlib", "blake2s");
    nb::list lines;
    for (nb::handle kv : sorted(nb::borrow(entry).attr("items")()))
        lines.append(fcat({nb::object(kv[0]), nb::str("="), nb::object(kv[1])}));
    nb::object data = nb::str("\n").attr("join")(lines).attr("encode")("utf-8", "surrogatepass");
    return blake(data, nb::arg("digest_size") = 8).attr("hexdigest")();
}

// The stored identities of a family in `content`: [(id, fingerprint)].
static nb::list stored_ids(nb::dict content, const FamilyRule &rule) {
    nb::list out;
    nb::str section(rule.ids_section), key(rule.ids_key);
    if (!content.contains(section)) return out;
    nb::dict keys = nb::borrow<nb::dict>(content[section]);
    if (!keys.contains(key)) return out;
    for (nb::handle token : nb::object(keys[key]).attr("split")()) {
        nb::object parts = token.attr("split")(":");
        if (length(parts) == 2) out.append(nb::make_tuple(nb::object(parts[0]), nb::object(parts[1])));
    }
    return out;
}

// [(identity, entry, number)] of the family's sections of `content`
// ({section: {key: text}}), in file order; `number` is the text after the
// prefix. A family that keeps ids gives each entry its stored id when the
// entry still has the text it was stored with (in its place, else anywhere:
// a writer that kept no ids may have moved it), else an id made of its text
// (the same in every process). Otherwise entries of one identity are told
// apart by their count, so a family that holds one twice keeps both.
static nb::list family_entries(nb::dict content, nb::handle prefix, const FamilyRule &rule) {
    nb::list found;
    Py_ssize_t skip = length(prefix);
    for (auto [section, keys] : content)
        if (truthy(section.attr("startswith")(prefix)))
            found.append(nb::make_tuple(keys, slice(section, skip, length(section))));
    nb::list out;
    nb::dict seen;
    if (rule.ids_key) {
        nb::list tokens = stored_ids(content, rule), fps, ids;
        nb::set used;
        Py_ssize_t n = length(found), t = length(tokens);
        for (Py_ssize_t k = 0; k < n; ++k) {
            fps.append(fingerprint(found[k][0]));
            ids.append(nb::none());
        }
        auto take = [&](Py_ssize_t k, Py_ssize_t j) {
            nb::object id = tokens[j][0];
            if (contains(used, id) || !eq(tokens[j][1], fps[k])) return false;
            used.add(id);
            ids[k] = id;
            return true;
        };
        for (Py_ssize_t k = 0; k < n && k < t; ++k) take(k, k);
        for (Py_ssize_t k = 0; k < n; ++k)
            for (Py_ssize_t j = 0; j < t && ids[k].is_none(); ++j) take(k, j);
        for (Py_ssize_t k = 0; k < n; ++k) {
            nb::object id = ids[k];
            if (id.is_none()) {
                nb::object fp = fps[k];
                nb::object count = seen.contains(fp) ? nb::object(seen[fp]) : nb::object(nb::int_(0));
                seen[fp] = count + nb::int_(1);
                id = fcat({nb::str("c"), fp, nb::str("."), to_str(count)});
            }
            out.append(nb::make_tuple(id, nb::object(found[k][0]), nb::object(found[k][1])));
        }
        return out;
    }
    for (nb::handle e : found) {
        nb::handle keys = e[0];
        nb::object identity = rule.identity ? rule.identity(keys) : whole_entry(keys);
        nb::object count = seen.contains(identity) ? nb::object(seen[identity]) : nb::object(nb::int_(0));
        seen[identity] = count + nb::int_(1);
        out.append(nb::make_tuple(nb::make_tuple(identity, count), nb::object(e[0]), nb::object(e[1])));
    }
    return out;
}

// Writes the stored identities of the family `ids` (in section order, each
// with its entry {key: text}) into the parser `config`, or removes the key
// when the family is empty.
static void store_ids(nb::handle config, const FamilyRule &rule, nb::handle ids, nb::handle entries) {
    nb::object c = nb::borrow(config);
    nb::str section(rule.ids_section), key(rule.ids_key);
    nb::list tokens;
    Py_ssize_t n = length(ids);
    for (Py_ssize_t k = 0; k < n; ++k)
        tokens.append(fcat({nb::object(ids[k]), nb::str(":"), fingerprint(entries[k])}));
    if (n == 0) {
        if (truthy(c.attr("has_section")(section))) c.attr("remove_option")(section, key);
        return;
    }
    ensure_section(c, section);
    c.attr("set")(section, key, nb::str(" ").attr("join")(tokens));
}

// Whether (section, key) is where some family keeps its ids: only the
// family's merge writes it.
static bool is_ids_key(nb::handle section, nb::handle key) {
    for (auto &[name, rule] : family_rules())
        if (rule.ids_key && eq(section, nb::str(rule.ids_section)) && eq(key, nb::str(rule.ids_key))) return true;
    return false;
}

// Whether (section, key) is the key that names an entry of one of `families`.
static bool follows_a_family(nb::handle section, nb::handle key, nb::handle families) {
    for (auto &[name, rule] : family_rules())
        if (rule.named_by_section && eq(section, nb::str(rule.named_by_section)) &&
            eq(key, nb::str(rule.named_by_key)) && contains(families, nb::str(name.c_str(), name.size())))
            return true;
    return false;
}

static nb::list identities(nb::handle entries) {
    nb::list out;
    for (nb::handle e : entries) out.append(e[0]);
    return out;
}

// The text of the key that names an entry of the family, in `content`; None
// when it is not there.
static nb::object naming_text(nb::dict content, const FamilyRule &rule) {
    nb::str section(rule.named_by_section), key(rule.named_by_key);
    if (!content.contains(section)) return nb::none();
    nb::dict keys = nb::borrow<nb::dict>(content[section]);
    return keys.contains(key) ? nb::object(keys[key]) : nb::object(nb::none());
}

// The identity of the entry of `entries` that `text` names, or None.
static nb::object named_entry(const FamilyRule &rule, nb::handle text, nb::handle entries) {
    if (text.is_none()) return nb::none();
    nb::object wanted = rule.normal_name ? rule.normal_name(text) : nb::borrow(text);
    if (wanted.is_none()) return nb::none();
    for (nb::handle e : entries) {
        auto [id, entry, number] = kvr::unpack<3>(e);
        if (eq(rule.name_of(number, entry), wanted)) return id;
    }
    return nb::none();
}

// What this object did to the family's order, from its identities `before`
// to those `after`: the identities it kept in place (the runs the two share,
// in order), and the entries that took the place of others ({identity
// replaced: identity replacing}; an entry edited in place is another entry
// when the whole entry is its identity). The rest of `after` was added or
// moved here.
static void order_changes(nb::list before, nb::list after, nb::set in_place, nb::dict replaced) {
    static kvr::Lazy matcher("difflib", "SequenceMatcher");
    nb::object ops = matcher(nb::none(), before, after, nb::arg("autojunk") = false).attr("get_opcodes")();
    for (nb::handle op : ops) {
        auto [tag, i1, i2, j1, j2] = kvr::unpack<5>(op);
        long b = nb::cast<long>(i1), a = nb::cast<long>(j1);
        long n = std::min(nb::cast<long>(i2) - b, nb::cast<long>(j2) - a);
        if (eq(tag, S("equal")))
            for (long k = 0; k < n; ++k) in_place.add(after[a + k]);
        if (!eq(tag, S("replace"))) continue;
        for (long k = 0; k < n; ++k) {
            nb::object gone = before[b + k], come = after[a + k];
            if (!contains(after, gone) && !contains(before, come)) replaced[gone] = come;
        }
    }
}

// The family of `prefix` in `file` (a raw parser that held `was` before this
// save) after this object's changes from `base` to `now`. The file's entries
// keep their order; an entry this object changed keeps its place, an entry it
// edited into another takes the place of the one it replaced, one it removed
// is left out. An entry it added goes before the entry that follows it in
// this object's list (at the end when none does); an entry another process
// removed comes back only when it was changed here. An object that set its
// list in a new order has its entries stored in that order, in the places
// they take in the file. The key that names an entry of the family then
// names the same entry (`named_here`: this object set that key).
static void merge_family(nb::handle file, nb::handle prefix, nb::dict base, nb::dict now, nb::dict was,
                         bool named_here) {
    nb::object f = nb::borrow(file);
    FamilyRule rule = rule_of(prefix);
    nb::list before = family_entries(base, prefix, rule), after = family_entries(now, prefix, rule);
    nb::list in_file = family_entries(was, prefix, rule);
    nb::dict old_of, new_of, file_of;
    for (nb::handle e : before) old_of[e[0]] = e[1];
    for (nb::handle e : after) new_of[e[0]] = e[1];
    for (nb::handle e : in_file) file_of[e[0]] = e[1];
    auto changed = [&](nb::handle id) { return !old_of.contains(id) || !eq(old_of[id], new_of[id]); };
    nb::list after_ids = identities(after);
    nb::set in_place;
    nb::dict replaced;
    order_changes(identities(before), after_ids, in_place, replaced);
    if (rule.ids_key) replaced.clear();  // an edited entry kept its id: the ids tell what replaced what

    // Moved here: an entry this object read and keeps is out of its place.
    bool moved = false;
    for (nb::handle id : after_ids)
        if (old_of.contains(id) && !contains(in_place, id)) moved = true;

    nb::list order;     // identities, in the merged order
    nb::dict entries;   // identity -> entry
    auto put = [&](Py_ssize_t at, nb::handle id) {
        order.insert(at, id);
        entries[id] = changed(id) || !file_of.contains(id) ? nb::object(new_of[id]) : nb::object(file_of[id]);
    };
    for (nb::handle e : in_file) {
        nb::object id = e[0];
        if (new_of.contains(id)) {
            // in its place, or (a list set in a new order) in one of the
            // places this object's entries take, refilled below; else added
            // here (and elsewhere too): placed below
            if (contains(in_place, id) || (moved && old_of.contains(id))) put(length(order), id);
        } else if (!old_of.contains(id)) {
            order.append(id);  // another process's: never touched here
            entries[id] = e[1];
        } else if (replaced.contains(id) && !contains(order, replaced[id])) {
            put(length(order), replaced[id]);
        }
    }
    if (moved) {
        // This object's entries fill their places in its own order; the
        // entries of other processes keep theirs.
        nb::list mine;
        for (nb::handle id : after_ids)
            if (contains(order, id)) mine.append(id);
        Py_ssize_t k = 0, total = length(order);
        for (Py_ssize_t i = 0; i < total; ++i)
            if (new_of.contains(order[i])) order[i] = mine[k++];
    }
    Py_ssize_t n = length(after_ids);
    for (Py_ssize_t j = 0; j < n; ++j) {
        nb::object id = after_ids[j];
        if (contains(order, id) || (!file_of.contains(id) && !changed(id))) continue;
        Py_ssize_t at = length(order);
        for (Py_ssize_t k = j + 1; k < n && at == length(order); ++k)
            if (contains(order, after_ids[k])) at = nb::cast<Py_ssize_t>(order.attr("index")(after_ids[k]));
        put(at, id);
    }

    for (nb::handle e : in_file) f.attr("remove_section")(fcat({prefix, e[2]}));
    long number = 0;
    nb::list written;
    for (nb::handle id : order) {
        nb::object section = fcat({prefix, nb::int_(number++)});
        f.attr("add_section")(section);
        for (auto [key, text] : nb::borrow<nb::dict>(entries[id])) f.attr("set")(section, key, text);
        written.append(entries[id]);
    }
    if (rule.ids_key) store_ids(f, rule, order, written);
    if (!rule.named_by_section) return;

    // The entry the key names: the one this object named, else the file's
    // choice, followed through an edit here.
    nb::object file_choice = named_entry(rule, naming_text(was, rule), in_file);
    if (replaced.contains(file_choice)) file_choice = replaced[file_choice];
    nb::object choice = named_here ? named_entry(rule, naming_text(now, rule), after) : file_choice;
    if (named_here && choice.is_none()) {
        // A text that names no entry here: as this object set it, unless the
        // key must name an entry (then the file's choice stands).
        if (!rule.names_an_entry) return;
        choice = file_choice;
    }
    auto place_of = [&](nb::handle id) -> Py_ssize_t {
        return !id.is_none() && contains(order, id) ? nb::cast<Py_ssize_t>(order.attr("index")(id)) : -1;
    };
    Py_ssize_t at = place_of(choice);
    if (at < 0 && named_here && !choice.is_none() && !rule.names_an_entry) {
        // The entry this object named was removed elsewhere meanwhile. Its
        // number here would name another entry in the file (the default
        // would become an entry nobody chose): the file's choice stands.
        at = place_of(file_choice);
        if (at < 0) {
            nb::object kept = naming_text(was, rule);
            nb::str section(rule.named_by_section), key(rule.named_by_key);
            if (!kept.is_none()) {
                ensure_section(f, section);
                f.attr("set")(section, key, kept);
            } else if (truthy(f.attr("has_section")(section))) {
                f.attr("remove_option")(section, key);
            }
            return;
        }
    }
    if (at < 0 && rule.names_an_entry) at = place_of(file_choice);
    if (at < 0 && rule.names_an_entry) at = length(order) - 1;
    if (at < 0 && !rule.names_an_entry) return;  // the entry it named is gone: the text stays
    nb::object text = at < 0 ? nb::object(nb::str("")) : rule.name_of(nb::str(nb::int_(at)), entries[order[at]]);
    nb::str section(rule.named_by_section), key(rule.named_by_key);
    if (truthy(f.attr("has_section")(section)) && truthy(f.attr("has_option")(section, key)) &&
        eq(f.attr("get")(section, key), text))
        return;
    ensure_section(f, section);
    f.attr("set")(section, key, text);
}

// After a save that merged the family `prefix`, the working copy holds the
// family as the file does now (with the entries of other processes) and the
// key that names one of them, so that what it shows and what it saves next
// agree with the file.
static void adopt_family(nb::handle config, nb::handle file, nb::handle prefix) {
    nb::object c = nb::borrow(config), f = nb::borrow(file);
    for (nb::handle section : c.attr("sections")())
        if (truthy(section.attr("startswith")(prefix))) c.attr("remove_section")(section);
    for (auto [section, keys] : raw_content(file)) {
        if (!truthy(section.attr("startswith")(prefix))) continue;
        c.attr("add_section")(section);
        for (auto [key, text] : nb::borrow<nb::dict>(keys)) c.attr("set")(section, key, text);
    }
    FamilyRule rule = rule_of(prefix);
    auto copy_key = [&](const char *sec, const char *k) {
        nb::str section(sec), key(k);
        if (!truthy(f.attr("has_section")(section)) || !truthy(f.attr("has_option")(section, key))) {
            if (truthy(c.attr("has_section")(section))) c.attr("remove_option")(section, key);
            return;
        }
        ensure_section(c, section);
        c.attr("set")(section, key, f.attr("get")(section, key));
    };
    if (rule.ids_key) copy_key(rule.ids_section, rule.ids_key);
    if (rule.named_by_section) copy_key(rule.named_by_section, rule.named_by_key);
}

// A key that must name an entry of its family (the default region's login)
// and names none in `file` after a save that left the family as it was: a
// key set here to an entry of this object's working copy (`now`) that was
// removed elsewhere, or emptied while entries are saved. It then names the
// entry the file named before (`was`) while that is there, else the last
// entry, else nothing. Gives whether it changed.
static bool keep_naming(nb::handle file, nb::handle prefix, const FamilyRule &rule, nb::dict was, nb::dict now) {
    nb::dict content = raw_content(file);
    nb::list entries = family_entries(content, prefix, rule);
    nb::object text = naming_text(content, rule);
    if (!named_entry(rule, text, entries).is_none()) return false;
    // A text that names nothing even in this object's working copy was set
    // so on purpose (a region never saved): it stays as it was set.
    bool empty = !truthy(text);
    if (!empty && named_entry(rule, text, family_entries(now, prefix, rule)).is_none()) return false;
    Py_ssize_t n = length(entries);
    nb::str section(rule.named_by_section), key(rule.named_by_key);
    if (n == 0) {
        if (empty) return false;
        nb::borrow(file).attr("set")(section, key, nb::str(""));  // what it named was removed elsewhere
        return true;
    }
    nb::object before = named_entry(rule, naming_text(was, rule), family_entries(was, prefix, rule));
    nb::object pick = entries[n - 1];
    for (nb::handle e : entries)
        if (eq(e[0], before)) pick = nb::borrow(e);
    nb::object name = rule.name_of(nb::object(pick[2]), nb::object(pick[1]));
    ensure_section(file, section);
    nb::borrow(file).attr("set")(section, key, name);
    return true;
}

// Whether this object set the key that names an entry of the family.
static bool set_naming_key(const FamilyRule &rule, nb::handle written) {
    return rule.named_by_section &&
           contains(written, nb::make_tuple(nb::str(rule.named_by_section), nb::str(rule.named_by_key)));
}

// Whether this object set that key to a text that names one of its entries:
// the family is then merged (with nothing changed here) so that the key
// names that entry in the file.
static bool names_own_entry(nb::handle prefix, const FamilyRule &rule, nb::dict now, nb::handle written) {
    return set_naming_key(rule, written) &&
           !named_entry(rule, naming_text(now, rule), family_entries(now, prefix, rule)).is_none();
}

// Apply the changes from `base` to `now` (snapshots) onto `file` (a raw
// parser with the file's current content).
static void merge_changes(nb::handle file, nb::dict base, nb::dict now, nb::handle state) {
    nb::object f = nb::borrow(file);
    nb::object filled = state["filled"], written = state["written"], families = state["families"];
    nb::dict was = raw_content(file);
    for (auto &[name, rule] : family_rules()) {
        nb::str prefix(name.c_str(), name.size());
        if (names_own_entry(prefix, rule, now, written)) families.attr("add")(prefix);
    }
    for (auto [section, keys] : base)
        if (!now.contains(section) && !in_families(section, families) &&
            truthy(f.attr("has_section")(section)))
            f.attr("remove_section")(section);
    for (auto [section, keys_now] : now) {
        if (in_families(section, families)) continue;
        nb::object old = base.contains(section) ? nb::object(base[section]) : nb::object(nb::none());
        if (old.is_none()) ensure_section(f, section);
        for (auto [key, text_now] : nb::borrow<nb::dict>(keys_now)) {
            if (is_ids_key(section, key)) continue;
            nb::object where = nb::make_tuple(section, key);
            bool set_here = contains(written, where);
            if (!set_here && !old.is_none() && contains(old, key) && eq(old[key], text_now)) continue;
            // A default that followed its entry through a change of the family
            // here: the family's merge names that entry in the file's order.
            if (!set_here && !old.is_none() && contains(old, key) && follows_a_family(section, key, families))
                continue;
            bool present = truthy(f.attr("has_section")(section)) && truthy(f.attr("has_option")(section, key));
            if (!set_here && present && contains(filled, where) && eq(nb::borrow(filled)[where], text_now))
                continue;
            ensure_section(f, section);
            f.attr("set")(section, key, text_now);
        }
        if (old.is_none() || !truthy(f.attr("has_section")(section))) continue;
        for (nb::handle key : old)
            if (!contains(keys_now, key) && !is_ids_key(section, key)) f.attr("remove_option")(section, key);
    }
    for (nb::handle prefix : families)
        merge_family(file, prefix, base, now, was, set_naming_key(rule_of(prefix), written));
    for (auto &[name, rule] : family_rules()) {
        nb::str prefix(name.c_str(), name.size());
        // the working copy then takes on the family and the key, as the file has them
        if (rule.names_an_entry && !contains(families, prefix) && keep_naming(file, prefix, rule, was, now))
            families.attr("add")(prefix);
    }
}

// The lock file beside the user file that orders saves between processes.
static nb::object lock_path(nb::handle path) { return fcat({path, nb::str(".lock")}); }

// Refuse (OSError) a user file that is no regular file once its links are
// followed: opening a FIFO there would wait for ever.
static void refuse_special_file(nb::handle path) {
    if (kvr::not_regular_file(os(), path))
        kvr::raise_obj(PyExc_OSError, fcat({nb::str("Configuration file "), path,
                                            nb::str(" is not a regular file: settings cannot be saved to it")}));
}

// Write `config` as the whole user file through a temporary file beside it,
// renamed into place: an interrupted or failed write never leaves a truncated
// file, and the file is readable and writable by its owner alone. A user file
// kept as a link (say, into a dotfiles folder) stays a link: the new file
// replaces the file it points to. What killed saves left beside it goes first.
static void write_atomically(nb::handle link, nb::handle config) {
    kvr::WholeFile how;
    how.encoding = nb::str("utf-8");
    how.owner_only = true;
    how.sync = true;
    how.follow_link = true;
    how.sweep = true;
    kvr::stream_file_whole(os(), link, [&](nb::handle f) { config.attr("write")(f); }, how);
}

// Section and key names that the INI format cannot carry (empty, holding a
// line break, or read back as a section line, a comment or another key) would
// leave a file that no longer parses, and the library could not load again.
// Lay the staged names out as the writer does and read them back: refuse any
// name that does not come back as itself, before the working copy changes.
static void check_names_read_back(nb::handle staged) {
    nb::object parser = nb::borrow(staged);
    nb::object names = parser.attr("sections")();
    nb::str lines("");
    for (nb::handle name : names) {
        check_storable(name, "Names");
        lines = fcat({lines, nb::str("["), name, nb::str("]\n")});
        for (nb::handle key : parser.attr("options")(name)) {
            check_storable(key, "Names");
            lines = fcat({lines, key, nb::str(" = x\n")});
        }
    }
    nb::object back = new_parser();
    bool same = kvr::try_except(
        [&]() {
            back.attr("read_string")(lines);
            if (!eq(back.attr("sections")(), names)) return false;
            for (nb::handle name : names)
                if (!eq(back.attr("options")(name), parser.attr("options")(name))) return false;
            return true;
        },
        [](nb::python_error &) { return false; });
    if (!same)
        kvr::raise(PyExc_ValueError, "Section or key names " + kvr::repr(names) +
                                         " cannot be stored in the configuration file and read back");
}

// --- construction and paths -------------------------------------------------

static void init(nb::handle self) {
    nb::object s = nb::borrow(self);
    s.attr("default_config") = new_parser();
    nb::object default_path = s.attr("get_default_config_file_path")();
    if (!kvr::path_exists(default_path))
        kvr::raise_obj(PyExc_FileNotFoundError,
                       nb::str(("Configuration file " + text(default_path) + " cannot be found.").c_str()));
    s.attr("default_config").attr("read")(default_path, nb::arg("encoding") = "utf-8");

    s.attr("config") = new_parser();
    nb::object user_path = s.attr("get_config_file_path")();
    bool has_user = kvr::path_exists(user_path);
    // Something other than a file in its place (a FIFO) is never opened: the
    // read would wait for ever. The defaults stand in, and no save replaces it.
    bool special = has_user && kvr::not_regular_file(os(), user_path);
    nb::object chosen = has_user && !special ? user_path : default_path;
    nb::object read = s.attr("config").attr("read")(chosen, nb::arg("encoding") = "utf-8");
    s.attr("write_lock") = kvr::new_lock();
    s.attr("raise_validation_error") = false;
    s.attr("validation_error") = "";
    start_changes(self, s.attr("config"), snapshot(s.attr("config")));
    if (special) {
        unreadable_objects().attr("add")(self);
        kvr::log(self.attr("logger"), "warning",
                 "Core config file " + text(user_path) +
                     " is not a regular file: it is not read, the default settings are used.");
        return;
    }
    // A user file that exists but could not be opened holds the user's saved
    // logins: remember it, so that no save replaces it with defaults only.
    if (has_user && nb::len(read) == 0) {
        unreadable_objects().attr("add")(self);
        kvr::log(self.attr("logger"), "warning", "Could not read core config file " + text(user_path) +
                                 ". Settings will not be saved to it.");
    }
}

static nb::object get_default_config_file_path(nb::handle self) {
    nb::object s = nb::borrow(self);
    return kvr::os_path().attr("join")(s.attr("get_default_config_dir")(), s.attr("get_conf_file_name")());
}

static nb::object get_config_dir(nb::handle self) {
    return kvr::os_path().attr("join")(home_text(), nb::borrow(self).attr("CONFIG_DIR"));
}

static nb::object get_config_file_path(nb::handle self) {
    nb::object s = nb::borrow(self);
    return kvr::os_path().attr("join")(s.attr("get_config_dir")(), s.attr("get_conf_file_name")());
}

static void create_basetuning(nb::handle self) {
    nb::object copyfile = kvr::import_attr("shutil", "copyfile");
    nb::object s = nb::borrow(self);
    nb::object src = s.attr("get_default_config_file_path")();
    nb::object dst = s.attr("get_config_file_path")();
    // Copied onto a private temporary file (created owner-only), then renamed.
    kvr::WholeFile how;
    how.owner_only = true;
    kvr::fill_file_whole(os(), dst, [&](nb::handle tmp) { copyfile(src, tmp); }, how);
}

static void create_config_dir(nb::handle self) {
    nb::object s = nb::borrow(self);
    nb::object dir = s.attr("get_config_dir")();
    if (kvr::path_exists(dir)) return;
    os().attr("makedirs")(dir, nb::arg("mode") = 0700, nb::arg("exist_ok") = true);
    tighten_dir(dir);
    {
        // Another process may have made the folder at the same moment and
        // saved into it already: its file is not replaced by the defaults.
        nb::object path = s.attr("get_config_file_path")();
        kvr::FileLock others(os(), lock_path(path));
        if (!kvr::path_exists(path)) s.attr("create_basetuning")();
    }
    nb::object helper = kvr::g("OSHelper");
    if (truthy(helper.attr("is_windows")())) helper.attr("make_windows_file_hidden")(dir);
}

// --- saving -----------------------------------------------------------------

// A save: one bound of 3 s for its locks together (this object's, then the
// file's); what can be done before the file's lock is (the folder, a copy of
// the working copy), and what can wait is done after it goes (the working
// copy takes on the merged families), so the lock is held for the read, the
// merge and the write alone.
//
// A save that fails, however it fails (the folder or the file cannot be
// written, a lock not had in time, something other than a file in the
// file's place, a signal's handler that raised), leaves the file as it was
// and the working copy as the caller made it: what was set reads back for
// the life of the object, and the record of what changed since the last
// read or save stays, so the next save writes all of it. Nothing of the
// working copy is changed by the failed save itself, so the keys that name
// an entry of a family keep naming the entry they named there.
static void save(nb::handle self) {
    nb::object s = nb::borrow(self);
    kvr::LockDeadline end = kvr::lock_deadline();
    const char *failed = "Could not save to core config file. Setting will not be preserved.";
    nb::object path = kvr::try_except([&]() -> nb::object { return s.attr("get_config_file_path")(); },
                                      [&](nb::python_error &) -> nb::object {
                                          kvr::log(self.attr("logger"), "warning", failed, true);
                                          return nb::object();
                                      });
    if (!path.is_valid()) return;
    std::string mine = "the settings file " + text(path) + ": another save through this settings object holds it";
    kvr::TimedLock guard(s.attr("write_lock"), kvr::seconds_until(end), mine.c_str());

    nb::object config = s.attr("config");
    bool refused = false;
    auto warned = [&](nb::python_error &e) {
        kvr::log(self.attr("logger"), "warning", failed, true);
        if (refused) throw e;  // no file can take the settings: the caller learns it too
    };
    {
        nb::object state, now, lock;
        bool unreadable = contains(unreadable_objects(), self);
        bool go_on = kvr::try_except(
            [&]() {
                refused = true;
                refuse_special_file(path);
                refused = false;
                if (unreadable && kvr::path_exists(path)) {
                    kvr::log(self.attr("logger"), "warning", failed);
                    return false;
                }
                nb::object dir = s.attr("get_config_dir")();
                if (!kvr::path_exists(dir)) s.attr("create_config_dir")();
                tighten_dir(dir);
                state = changes_of(self, config);
                now = snapshot(config);
                lock = lock_path(path);
                return true;
            },
            [&](nb::python_error &e) {
                warned(e);
                return false;
            });
        if (!go_on) return;

        // The file's lock: a time-out, a lock file refused or a signal's
        // handler's error (a program's time limit) reaches the caller as it is.
        std::optional<kvr::FileLock> others;
        go_on = kvr::try_except(
            PyExc_OSError,
            [&]() {
                others.emplace(os(), lock, end, path);
                return true;
            },
            [&](nb::python_error &e) {
                if (e.matches(PyExc_TimeoutError) || kvr::refused_lock_place(os(), lock)) throw e;
                warned(e);
                return false;
            });
        if (!go_on) return;

        nb::object merged;  // the file as written, when it was merged
        go_on = kvr::try_except(
            [&]() {
                refused = true;
                refuse_special_file(path);  // once more: it may have been put there meanwhile
                refused = false;
                if (state.is_valid() && kvr::path_exists(path)) {
                    nb::object file = raw_parser();
                    if (nb::len(file.attr("read")(path, nb::arg("encoding") = "utf-8")) == 0)
                        kvr::raise(PyExc_OSError, "Could not read " + text(path));
                    merge_changes(file, nb::borrow<nb::dict>(state["base"]), nb::borrow<nb::dict>(now), state);
                    write_atomically(path, file);
                    merged = file;
                } else {
                    // No file to keep anything of (or a parser set from outside):
                    // the whole configuration.
                    write_atomically(path, config);
                }
                return true;
            },
            [&](nb::python_error &e) {
                warned(e);
                return false;
            });
        others.reset();
        if (!go_on) return;
        if (unreadable) unreadable_objects().attr("discard")(self);
        if (merged.is_valid()) {
            nb::object families = state["families"];
            for (nb::handle prefix : families) adopt_family(config, merged, prefix);
            start_changes(self, config, nb::len(families) > 0 ? snapshot(config) : now);
        } else {
            start_changes(self, config, snapshot(config));
        }
    }
}

// --- typed values -----------------------------------------------------------

static nb::object convert_key_value(nb::handle key_value, nb::handle key_type) {
    nb::object b = builtins();
    if (eq(key_type, b.attr("str"))) return nb::borrow(key_value);
    if (eq(key_type, b.attr("int"))) return b.attr("int")(key_value);
    if (eq(key_type, b.attr("float"))) return b.attr("float")(key_value);
    if (eq(key_type, b.attr("bool"))) {
        nb::object t = to_str(key_value).attr("lower")().attr("strip")();
        return truthy_obj(eq(t, nb::str("true")));
    }
    kvr::raise(PyExc_SystemError, "Unsupported key_type: " + text(key_type));
}

static nb::object get(const kvr::Call &c) {
    nb::object self = nb::borrow(c[0]);
    nb::handle section = c[1], key = c[2], key_type = c[3];
    nb::tuple validators = nb::borrow<nb::tuple>(c[4]);
    std::string where = "[" + text(section) + "][" + text(key) + "]";
    nb::object config = self.attr("config");
    nb::object default_config = self.attr("default_config");
    nb::object file_name = self.attr("get_conf_file_name")();

    // 1. Read, falling back to (and copying in) the default file's value.
    nb::object value = kvr::try_except(
        [&]() -> nb::object { return config[section][key]; },
        [&](nb::python_error &e) -> nb::object {
            if (!e.matches(PyExc_KeyError)) {
                kvr::log(self.attr("logger"), "debug", where + " could not be read");
                throw e;
            }
            return kvr::try_except(
                [&]() -> nb::object {
                    nb::object dflt = default_config[section][key];
                    kvr::log(self.attr("logger"), "debug", where + " was not found in " + text(file_name) +
                                           " file, using default value = " + text(dflt));
                    ensure_section(config, section);
                    store_text(config, section, key, dflt, true);
                    note_filled(self, section, key);
                    self.attr("_save")();
                    return dflt;
                },
                [&](nb::python_error &err) -> nb::object {
                    kvr::log(self.attr("logger"), "debug", "Could not find default value for " + where);
                    throw err;
                });
        });

    // 2. Convert, falling back to the default file's value.
    nb::object convert = self.attr("_convert_key_value");
    nb::object converted = kvr::try_except(
        [&]() -> nb::object { return convert(value, key_type); },
        [&](nb::python_error &e) -> nb::object {
            nb::object dflt = default_config[section][key];
            kvr::log(self.attr("logger"), "warning",
                "Configuration error occurred while reading [" + text(section) + "] " + text(key) +
                    " = " + text(value) + " from " + text(file_name) + ". Type needs to be " +
                    text(key_type) + ". \nUsing default value " + text(dflt) + ". \nError msg: " +
                    text(e.value()));
            nb::object v = convert(dflt, key_type);
            store_text(config, section, key, to_str(v), true);  // the default, converted
            return v;
        });

    // 3. Validate; a failing value is replaced by the default.
    for (nb::handle pair : validators) {
        nb::object test = pair[0], message = pair[1];
        if (truthy(test(converted))) continue;
        std::string msg = "[" + text(section) + "] " + text(key) + " value " + kvr::fstr(converted) +
                          " is not valid. " + text(message);
        nb::object dflt_text = default_config[section][key];
        nb::object dflt = convert(dflt_text, key_type);
        if (kvr::assertions_enabled() && !truthy(test(dflt)))
            kvr::raise(PyExc_AssertionError,
                       "Default configuration value fails validation: " + msg +
                           ". \nPlease re-install Kelvara AI to ensure configuration file integrity");
        kvr::log(self.attr("logger"), "warning", msg);
        store_text(config, section, key, to_str(dflt), true);
        self.attr("validation_error") = message;
        if (truthy(self.attr("raise_validation_error"))) {
            self.attr("raise_validation_error") = false;
            kvr::raise_obj(PyExc_ValueError, message);
        }
        self.attr("_save")();
        return dflt;
    }
    return converted;
}

// --- lists and numbered sections ----------------------------------------------

// The mappings this object handed out of a family that keeps ids, each with
// its entry's id: a mapping the caller hands back (edited or not, moved or
// not) is that entry. [(mapping, prefix, id)], kept beside the object
// (weakly); a record goes once nobody else holds its mapping.
static nb::list handed_out(nb::handle self) {
    static kvr::Lazy records(+[]() { return kvr::import_attr("weakref", "WeakKeyDictionary")(); });
    nb::handle all = records.get();
    nb::object mine = all.attr("get")(self);
    nb::list kept;
    if (!mine.is_none())
        for (nb::handle r : mine)
            if (Py_REFCNT(PyTuple_GET_ITEM(r.ptr(), 0)) > 1) kept.append(r);
    all[self] = kept;
    return kept;
}

// {key: text as written} of each section of the family in the working copy,
// in order.
static nb::list family_texts(nb::handle config, nb::handle prefix) {
    nb::list out;
    for (auto [section, keys] : snapshot(config))
        if (truthy(section.attr("startswith")(prefix))) out.append(keys);
    return out;
}

// The ids of the mappings `value` about to replace the family in `config`
// (`staged` holds their sections, named `names`): a mapping this object
// handed out is its entry; else one that holds what an entry of the working
// copy holds is that entry; else one standing alone in the place of an
// entry the list no longer has is that entry, edited (its place alone tells
// it: its index goes into `by_place`); else a new entry.
static nb::list ids_of_items(nb::handle self, nb::handle config, nb::handle prefix, const FamilyRule &rule,
                             nb::handle value, nb::handle staged, nb::list names, nb::set by_place) {
    nb::list current = family_entries(snapshot(config), prefix, rule);
    nb::set claimed;
    nb::list ids;
    Py_ssize_t n = length(value);
    for (Py_ssize_t i = 0; i < n; ++i) ids.append(nb::none());
    auto take = [&](Py_ssize_t i, nb::handle id) {
        if (!ids[i].is_none() || contains(claimed, id)) return false;
        claimed.add(id);
        ids[i] = id;
        return true;
    };
    nb::list records = handed_out(self);
    for (Py_ssize_t i = 0; i < n; ++i) {
        nb::object item = value[i];
        for (nb::handle r : records)
            if (nb::handle(PyTuple_GET_ITEM(r.ptr(), 0)).is(item) && eq(r[1], prefix) && take(i, r[2])) break;
    }
    nb::list texts;  // {key: text as written} of each item
    for (Py_ssize_t i = 0; i < n; ++i) {
        nb::dict text;
        nb::object name = names[i];
        for (nb::handle k : nb::borrow(staged).attr("options")(name))
            text[k] = nb::borrow(staged).attr("get")(name, k, nb::arg("raw") = true);
        texts.append(text);
    }
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (!ids[i].is_none()) continue;
        for (nb::handle e : current)
            if (eq(e[1], texts[i]) && take(i, e[0])) break;
    }
    if (rule.name_key) {
        // A copy of a handed-out mapping edited the usual way ({**c}, dict(c,
        // ...), a deep copy, a JSON round trip) is none of the objects handed
        // out and holds other text: where it keeps a name that one entry of
        // the working copy and one item of the list hold, it is that entry.
        nb::str key(rule.name_key);
        auto name_of_text = [&](nb::handle text) -> nb::object {
            return contains(text, key) ? nb::object(nb::borrow(text)[key]) : nb::object();
        };
        nb::dict in_items, in_entries;
        auto count = [](nb::dict counts, nb::handle name) {
            counts[name] = counts.contains(name) ? nb::object(counts[name] + nb::int_(1)) : nb::object(nb::int_(1));
        };
        for (nb::handle t : texts)
            if (nb::object nm = name_of_text(t); nm.is_valid()) count(in_items, nm);
        for (nb::handle e : current)
            if (nb::object nm = name_of_text(e[1]); nm.is_valid()) count(in_entries, nm);
        for (Py_ssize_t i = 0; i < n; ++i) {
            nb::object nm = name_of_text(texts[i]);
            if (!ids[i].is_none() || !nm.is_valid() || !eq(in_items[nm], nb::int_(1)) || !in_entries.contains(nm) ||
                !eq(in_entries[nm], nb::int_(1)))
                continue;
            for (nb::handle e : current) {
                nb::object other = name_of_text(e[1]);
                if (other.is_valid() && eq(other, nm) && take(i, e[0])) break;
            }
        }
    }
    static kvr::Lazy matcher("difflib", "SequenceMatcher");
    nb::list before = identities(current), after;
    for (Py_ssize_t i = 0; i < n; ++i)
        after.append(ids[i].is_none() ? nb::object(nb::make_tuple(nb::str("new"), nb::int_(i))) : nb::object(ids[i]));
    for (nb::handle op : matcher(nb::none(), before, after, nb::arg("autojunk") = false).attr("get_opcodes")()) {
        auto [tag, i1, i2, j1, j2] = kvr::unpack<5>(op);
        if (!eq(tag, S("replace"))) continue;
        long b = nb::cast<long>(i1), a = nb::cast<long>(j1);
        long m = std::min(nb::cast<long>(i2) - b, nb::cast<long>(j2) - a);
        for (long k = 0; k < m; ++k)
            if (take(a + k, before[b + k])) by_place.add(nb::int_(a + k));
    }
    static kvr::Lazy urandom("os", "urandom");
    for (Py_ssize_t i = 0; i < n; ++i)
        if (ids[i].is_none()) take(i, fcat({nb::str("n"), urandom(8).attr("hex")()}));
    return ids;
}

// After the family `prefix` of the working copy changed, its naming key (the
// default) names the entry `named` (an identity) named before, wherever it
// now stands, so the working copy shows the same default and no save of it
// writes a number that names another entry. When that entry is gone, a key
// that must name an entry names the last one (none: ""); another keeps its
// text (the number then names what stands there now, as in the file).
static void follow_named_entry(nb::handle config, nb::handle prefix, const FamilyRule &rule, nb::handle named) {
    nb::dict content = snapshot(config);
    nb::list entries = family_entries(content, prefix, rule);
    nb::object text;
    for (nb::handle e : entries)
        if (eq(e[0], named)) text = rule.name_of(nb::object(e[2]), nb::object(e[1]));
    if (!text.is_valid() && rule.names_an_entry) {
        Py_ssize_t n = length(entries);
        text = n == 0 ? nb::object(nb::str("")) : rule.name_of(nb::object(entries[n - 1][2]), nb::object(entries[n - 1][1]));
    }
    if (!text.is_valid() || eq(naming_text(content, rule), text)) return;
    nb::str section(rule.named_by_section), key(rule.named_by_key);
    ensure_section(config, section);
    nb::borrow(config).attr("set")(section, key, text);
}

// The default's entry `named` (an identity of `current`, the family before
// the change) is told by no item of the new list `ids` when the list was made
// anew from copies: no item has its identity, or only the item that took its
// place has it (`by_place`, the indices of the items told by their place
// alone; copies swapped or one removed beside them put another in that
// place). The items left to read are the new ones and those told by their
// place; the entries left, the ones gone and those whose identity only a
// place gave. With one of each, the only reading is that item being the
// default edited, moved or not: it keeps the entry's identity, and the
// default with it. With more (copies of the same name, several copies beside
// several entries, a copy in the place of one entry beside the removal of
// another) no reading is certain: the key names no entry, rather than the
// one its number or a guess now finds, and a warning names the choice that
// was lost. Gives whether the default was dropped so.
static bool keep_default_through_copies(nb::handle self, nb::handle config, const FamilyRule &rule,
                                        nb::list current, nb::list ids, nb::set by_place, nb::handle named) {
    if (!rule.ids_key || !rule.names_none) return false;
    Py_ssize_t n = length(ids);
    for (Py_ssize_t i = 0; i < n; ++i)
        if (eq(ids[i], named) && !contains(by_place, nb::int_(i))) return false;  // told by itself
    nb::set known, told;
    for (nb::handle e : current) known.add(e[0]);
    std::vector<Py_ssize_t> unread;
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (!contains(known, ids[i]) || contains(by_place, nb::int_(i))) unread.push_back(i);
        else told.add(ids[i]);
    }
    if (unread.empty()) return false;  // the default's entry removed: not an edit
    Py_ssize_t gone = 0;
    nb::object number, name;
    for (nb::handle e : current) {
        if (contains(told, e[0])) continue;
        ++gone;
        if (eq(e[0], named)) {
            number = nb::borrow(e[2]);
            nb::dict entry = nb::borrow<nb::dict>(e[1]);
            if (rule.name_key && entry.contains(rule.name_key)) name = entry[rule.name_key];
        }
    }
    if (unread.size() == 1 && gone == 1) {
        ids[unread[0]] = named;
        return false;
    }
    nb::str section(rule.named_by_section), key(rule.named_by_key);
    ensure_section(config, section);
    nb::borrow(config).attr("set")(section, key, nb::str(rule.names_none));
    note_written(self, section, key);
    nb::object which = name.is_valid() ? fcat({nb::str("'"), name, nb::str("' (number "), number, nb::str(")")})
                                       : fcat({nb::str("number "), number});
    kvr::log(nb::borrow(self).attr("logger"), "warning",
             fcat({nb::str("The default "), nb::str(rule.entry_kind), nb::str(" "), which,
                   nb::str(" cannot be told among the edited copies saved in its place: no "), nb::str(rule.entry_kind),
                   nb::str(" is the default now")}));
    return true;
}

static nb::list get_list(nb::handle section_dict, nb::handle key_format) {
    nb::object fmt = nb::borrow(key_format).attr("format");
    // Every item number must give its own key, or the walk would not end.
    if (eq(fmt(0), fmt(1)))
        kvr::raise(PyExc_ValueError, "key_format " + kvr::repr(key_format) +
                                         " needs one replacement field for the item number");
    nb::list out;
    for (long n = 0;; ++n) {
        nb::object k = fmt(n);
        if (!contains(section_dict, k)) break;
        nb::object item = section_dict[k];
        out.append(item);
    }
    return out;
}

static nb::list get_section_list(nb::handle self, nb::handle prefix, nb::handle type_dict) {
    nb::object config = nb::borrow(self).attr("config");
    nb::object convert = nb::borrow(self).attr("_convert_key_value");
    nb::object dict_type = builtins().attr("dict");
    nb::dict types = type_dict.is_none() ? nb::dict() : nb::borrow<nb::dict>(dict_type(type_dict));
    nb::list out;
    for (nb::handle name : config.attr("sections")()) {
        if (!truthy(name.attr("startswith")(prefix))) continue;
        nb::object section = config[name];
        nb::dict record = nb::borrow<nb::dict>(dict_type(section));
        for (auto item : types) {
            nb::handle k = item.first, t = item.second;
            if (!record.contains(k)) continue;
            nb::object raw = record[k];
            kvr::try_except([&]() { record[k] = convert(raw, t); },
                            [&](nb::python_error &) {
                                kvr::log(self.attr("logger"), "warning",
                                    "Unable to convert " + text(raw) + " to type :" + text(t), true);
                            });
        }
        out.append(record);
    }
    FamilyRule rule = rule_of(prefix);
    if (rule.ids_key) {
        nb::list records = handed_out(self);
        nb::list current = family_entries(snapshot(config), prefix, rule);
        Py_ssize_t n = std::min(length(out), length(current));
        for (Py_ssize_t k = 0; k < n; ++k)
            records.append(nb::make_tuple(nb::object(out[k]), to_str(prefix), nb::object(current[k][0])));
    }
    return out;
}

void stage_section_list(nb::handle self, nb::handle prefix, nb::handle value) {
    kvr::check(PyList_Check(value.ptr()));
    nb::object s = nb::borrow(self);
    nb::object config = s.attr("config");
    std::string pfx = nb::cast<std::string>(to_str(prefix));

    // Stage every record first: a record the store refuses (a value of None,
    // two keys that differ only in case) fails here, before the family in
    // `config` is touched.
    nb::object staged = new_parser();
    nb::list names;
    long i = 0;
    for (nb::handle item : value) {
        nb::str name((pfx + std::to_string(i++)).c_str());
        nb::dict entries;
        nb::object items = nb::borrow(item).attr("items")();
        for (nb::handle kv : items) {
            nb::object v = kv[1];
            entries[to_str(kv[0])] = v.is_none() ? v : escape_value(to_str(v));
        }
        nb::dict one;
        one[name] = entries;
        staged.attr("read_dict")(one);
        names.append(name);
    }
    check_names_read_back(staged);
    FamilyRule rule = rule_of(prefix);
    nb::set by_place;  // the items whose entry only their place tells
    nb::list ids = rule.ids_key ? ids_of_items(self, config, prefix, rule, value, staged, names, by_place) : nb::list();
    nb::object named;  // the entry the family's naming key names before the change
    nb::list current;
    if (rule.named_by_section) {
        nb::dict content = snapshot(config);
        current = family_entries(content, prefix, rule);
        named = named_entry(rule, naming_text(content, rule), current);
    }

    note_family(self, prefix);
    for (nb::handle name : config.attr("sections")())
        if (truthy(name.attr("startswith")(prefix))) config.attr("remove_section")(name);
    for (nb::handle name : names) {
        config.attr("add_section")(name);
        for (nb::handle k : staged.attr("options")(name))
            config.attr("set")(name, k, staged.attr("get")(name, k, nb::arg("raw") = true));
    }
    bool dropped = false;
    if (named.is_valid() && !named.is_none())
        dropped = keep_default_through_copies(self, config, rule, current, ids, by_place, named);
    if (rule.ids_key) store_ids(config, rule, ids, family_texts(config, prefix));
    if (named.is_valid() && !named.is_none() && !dropped) follow_named_entry(config, prefix, rule, named);
}

static void save_section_list(nb::handle self, nb::handle prefix, nb::handle value) {
    stage_section_list(self, prefix, value);
    nb::borrow(self).attr("_save")();
}

static void save_value(nb::handle self, nb::handle section, nb::handle key, nb::handle value) {
    nb::object s = nb::borrow(self);
    nb::object config = s.attr("config");
    nb::object text_value = to_str(value);
    nb::object staged = new_parser();
    staged.attr("add_section")(section);
    store_text(staged, section, key, text_value);
    check_names_read_back(staged);
    ensure_section(config, section);
    store_text(config, section, key, text_value);
    note_written(self, section, key);
    s.attr("_save")();
}

// -----------------------------------------------------------------------------

// The folders of workers started from machine images, which are retired.
[[noreturn]] static nb::object retired_dir(nb::handle) { kvr::raise(PyExc_NotImplementedError, RETIRED_AMI); }

nb::object add_conf_base(kvr::Module &mod) {
    nb::object get_logger = kvr::g("get_logger");
    nb::object Log = kvr::g("Log");
    kvr::ClassBuilder c = kvr::abstract_class(mod, "ConfBase", nb::make_tuple(kvr::g("ABC")));
    c.doc("An INI configuration kept in the user's configuration folder over a default file.\n\n"
          "Subclasses name the folder of the default file and the file name; locations,\n"
          "reading, typed values, lists and saving are shared.")
        .attr("CONFIG_DIR", ".kelvara")
        .attr("LOG_DIR", "logs")
        .attr("INSTANCES_DIR", "instances")
        .attr("KEY_PAIRS_DIR", "key_pairs")
        .attr("logger", get_logger(Log.attr("CORE")))
        .def("__init__", "(self)", init,
             "Read the default file, then the user file (or the default file again when the user has none).")
        .def_abstract("get_default_config_dir", "(self) -> str", kvr::nothing,
                      "Folder that holds the default configuration file.")
        .def_abstract("get_conf_file_name", "(self) -> str", kvr::nothing,
                      "File name of the default and the user configuration file.")
        .def("get_default_config_file_path", "(self) -> str", get_default_config_file_path)
        .def("get_config_dir", "(self) -> str", get_config_dir)
        .def("create_basetuning", "(self)", create_basetuning,
             "Copy the default configuration file into the user's folder.")
        .def("create_config_dir", "(self)", create_config_dir,
             "Create the user's configuration folder (owner-only) with a copy of the default file.")
        .def("get_instances_dir", "(self) -> str", retired_dir)
        .def("get_key_pairs_dir", "(self) -> str", retired_dir)
        .def("get_config_file_path", "(self) -> str", get_config_file_path)
        .def("_save", "(self)", save)
        .def_static("_convert_key_value",
                    "(key_value, key_type: type[str] | type[int] | type[float] | type[bool]) -> str | int | float | bool",
                    convert_key_value)
        .def("_get",
             "(self, section: str, key: str, key_type: type[str] | type[int] | type[float] | type[bool] = str, "
             "*validation_tuples) -> str | int | float | bool",
             get)
        .def_static("_get_list", "(section_dict: dict, key_format: str) -> list[str]", get_list)
        .def("_get_section_list", "(self, section_prefix: str, type_dict: dict | None = None) -> list[dict]",
             get_section_list)
        .def("_save_section_list", "(self, section_prefix: str, value: list[dict])", save_section_list)
        .def("_save_value", "(self, section: str, key: str, value: Any)", save_value);
    return c.finish();
}

}  // namespace basetuning
