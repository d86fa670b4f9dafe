// What the parts of repokit share.
#pragma once
#include <kvr/kvr.hpp>

namespace repokit {

using namespace kvr::py;

// A member of the class Repokit, read at each call, so that a member
// replaced on the class (by a caller or a test) takes effect.
nb::object rk(const char *name);

// runner.cpp: Repokit._run_command and Repokit._create_ask_pass_file.
void add_runner(kvr::ClassBuilder &c);
// The environment of a git child: the process's own, with prompts on a
// terminal turned off unless the process says otherwise (None: inherit).
nb::object child_env();

// sync.cpp: clone, pull, sync, push, the helpers, the inner forms that tell
// which git step failed, and the facade `git`.
void add_sync(kvr::ClassBuilder &c);
void add_checked(kvr::ClassBuilder &c);
void add_facade(kvr::Module &m);

}  // namespace repokit
