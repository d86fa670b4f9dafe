#pragma once
#include "common.hpp"

namespace clipkit {
// SnippetHelper, assembled from its three concerns.
void add_helper(kvr::Module &m);

// Reading a snippet's source into its metadata (snippet_parse.cpp).
void add_parsing(kvr::ClassBuilder &c);
// Walking a snippet folder tree by category (snippet_tree.cpp).
void add_discovery(kvr::ClassBuilder &c);
// Writing the parameter assignment code of a snippet call (snippet_assign.cpp).
void add_assignment(kvr::ClassBuilder &c);
}
