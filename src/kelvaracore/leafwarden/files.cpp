#include "files.hpp"

namespace leafwarden {

void add_file_members(kvr::ClassBuilder &) {}

}  // namespace leafwarden
