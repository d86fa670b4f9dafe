// Read first by every source of the toolkit's library (CMakeLists.txt):
// what the toolkit declares is visible, so that the library's version
// script (src/kvr/exports.map) can export it. Without this, a declaration
// whose signature names one of the binding library's types (hidden by that
// library's own attribute) would stay hidden, whatever the version script.
// Inline member functions stay hidden (every module compiles its own).
#pragma once
#pragma GCC visibility push(default)
