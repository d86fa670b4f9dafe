# make demo  - run the package's main road locally (no server)
# make test  - install everything the tests need, build, run the tests
#
# make check - the interpreter check, for an interpreter other than the
#              one the whole suite runs on (make check PY=python3.12)
#
# Both install into a project-local virtual environment (.venv), made from
# $(PY), unless the caller already is in a virtual environment: then they
# install there. PY picks the interpreter the environment is made from;
# VENV=<dir> another environment (make check has one per interpreter). The
# versions installed are those locked in constraints.txt.
PY     ?= python3
JOBS   ?= $(shell nproc)
# `make build T="baseglyphs steps"` builds only those modules.
T      ?=
# BUILD=<dir> overrides the build folder (by default one per interpreter).
export BUILD
# OPT=<flag>: the modules' optimisation level (the release build's -O2 by
# default; the interpreter check builds at CHECK_OPT, which compiles much
# sooner: it tests what differs by interpreter, not speed).
OPT       ?= -O2
CHECK_OPT ?= -O0
# COMPILER=<C++ compiler>: the modules' compiler (by default CMake's choice,
# g++ here). The interpreter check builds with CHECK_COMPILER, clang++ where
# it is installed (make deps-check installs it as root): at -O0 it compiles
# the modules in about three fifths of g++'s processor time, and the modules
# are then built and tested under a second compiler; the release build stays
# with the default.
COMPILER       ?=
CHECK_COMPILER ?= $(shell command -v clang++ 2>/dev/null)
# `make test TESTS=tests/worksheet` runs only those tests (pytest arguments);
# the whole suite runs in LANES parallel pytest processes (tools/run-suite.sh).
TESTS  ?=
LANES  ?=

ifeq ($(VIRTUAL_ENV),)
VENV   ?= .venv
ENVPY  := $(VENV)/bin/python
RUN     = PATH="$(abspath $(VENV))/bin:$$PATH"
else
VENV   :=
ENVPY  := $(PY)
RUN    :=
endif
# make build uses the environment when there is one, else $(PY) itself.
BUILDPY = $$([ -x $(ENVPY) ] && echo $(ENVPY) || echo $(PY))

.PHONY: deps deps-run deps-check build test test-alone check check-build check-alone demo bench bench-quick clean

# Everything the tests need (runtime dependencies, build tools, test extra).
deps:
	bash tools/install-deps.sh $(PY) test $(VENV)

# What running the package needs: runtime dependencies and build tools.
deps-run:
	bash tools/install-deps.sh $(PY) run $(VENV)

# Incremental native build; modules land in src/kelvaracore.
build:
	KVR_OPT=$(OPT) KVR_CXX=$(COMPILER) bash tools/build.sh "$(BUILDPY)" $(JOBS) $(T)

# SUITE_ALONE=no leaves the suite's tests marked `alone` out (tools/run-suite.sh
# runs them after its lanes, on a quiet machine), for a caller that runs them
# later with `make test-alone` (CI: once the steps beside the suite have ended).
SUITE_ALONE ?= yes
# DEPS=no: make test and make check leave the environment as it is, for a
# caller that has just installed it (CI, in a step of its own): installing
# again costs half a minute of processor time, and the tops set, resolved
# again from the package index, would be another set than the one built
# against once a release came out in between (and a resolution made while
# the index changes can fail).
DEPS ?= yes
test: $(if $(filter no,$(DEPS)),,deps)
	@$(MAKE) --no-print-directory build
ifeq ($(strip $(TESTS)),)
	$(RUN) KVR_SUITE_ALONE=$(SUITE_ALONE) bash tools/run-suite.sh $(ENVPY) $(LANES)
else
	$(RUN) $(ENVPY) -m pytest -q $(TESTS)
endif

test-alone:
	$(RUN) KVR_SUITE_ALONE=only bash tools/run-suite.sh $(ENVPY)

# The interpreter check: what differs between interpreters, for those the
# whole suite does not run on. It runs in an environment of the interpreter's
# own (build/venv-<version>), with a build folder of its own; its modules lie
# beside the other interpreters' in src/kelvaracore, each file named for its
# interpreter. The tests: the toolkit's (the interpreter's C API as the
# modules use it, threads, forks, exits, interrupts, the HTTP gateway over
# the standard library's client, and the native sweep, which imports every
# module in a fresh interpreter and calls every native callable), the
# package root and its constants and kinds (enum behaviour differs by
# version), logging (its locks and handlers differ by version), and the
# settings file across processes (locks held through forks). The toolkit's
# source guards read the sources alone, the same on every interpreter: the
# whole suite runs them.
CHECK_TESTS ?= tests/toolkit tests/core tests/logging tests/config/test_basetuning_processes.py \
  --ignore=tests/toolkit/test_toolkit_guard.py
# `make check-build` is its build alone (CI builds it beside the suite).
# CHECK_SET=floors runs it with the runtime dependencies and the optional
# extras at the lowest versions pyproject.toml's ranges allow (the build
# tools and the ranges group, the test extra but for what needs more than
# those floors, at their locked versions), in an environment of its own
# (build/venv-<version>-floors); CHECK_SET=tops at the newest versions the
# ranges allow, the ranges group at the newest versions they admit, from the
# package index (build/venv-<version>-tops: what a plain `pip install` takes
# today). Both run beside the check's tests the module tests of the ranged
# dependencies (MODULE_TESTS): the test folders that import one of them,
# themselves or through a package module whose sources call one that no
# test imports, as tools/floors.py reads them from the tests and sources
# (`python tools/floors.py tests`), so the ends of the ranges are proved,
# not only the lock, and a new user of a ranged dependency is among them.
CHECK_SET ?= check
CHECK_VENV = build/venv-$(shell $(PY) -c 'import sys; print("%d.%d" % sys.version_info[:2])')$(if $(filter floors tops,$(CHECK_SET)),-$(CHECK_SET))
# MODULE_TESTS=<pytest arguments> runs those in their place.
MODULE_TESTS ?=
# A shell command that prints the module tests of the set (none for the others).
CHECK_MODULES = $(if $(filter floors tops,$(CHECK_SET)),$(if $(strip $(MODULE_TESTS)),echo $(MODULE_TESTS),$(CHECK_VENV)/bin/python tools/floors.py tests),true)
# Its tests run in CHECK_LANES pytest processes (pytest-xdist), each given a
# whole test file as it frees up: most of them wait on children, peers and
# time-outs rather than on the processor, so three processes end in well
# under half the time, even on two cores.
CHECK_LANES ?= 3
# Its tests marked `alone` (a peer whose start-up has fixed time limits of
# its own, as in tools/run-suite.sh) run after the others, in one process
# (`make check-alone`); CHECK_ALONE=no leaves them out, for a caller that
# runs them later, once the machine is quiet (CI: after the whole suite).
# Only the module tests of the floors and tops sets hold any.
CHECK_ALONE ?= $(if $(filter floors tops,$(CHECK_SET)),yes,no)
# Its environment holds the runtime dependencies and the check group of
# pyproject.toml alone (the ranges group for the floors and tops sets), not the whole
# test extra (`make deps-check` installs it).
check: $(if $(filter no,$(DEPS)),,deps-check)
	@$(MAKE) --no-print-directory check-build
	modules=$$($(CHECK_MODULES)) || exit; \
	PATH="$(abspath $(CHECK_VENV))/bin:$$PATH" $(CHECK_VENV)/bin/python -m pytest -q \
	  -n $(CHECK_LANES) --dist loadfile -m "not alone" $(CHECK_TESTS) $$modules
ifneq ($(CHECK_ALONE),no)
	@$(MAKE) --no-print-directory check-alone
endif

# The check's tests marked `alone`, by themselves (none is no failure),
# collected from the files that hold them only.
check-alone:
	modules=$$($(CHECK_MODULES)) || exit; \
	alone=$$(bash tools/alone-tests.sh $(CHECK_TESTS) $$modules) || exit; \
	[ -n "$$alone" ] || exit 0; \
	PATH="$(abspath $(CHECK_VENV))/bin:$$PATH" $(CHECK_VENV)/bin/python -m pytest -q -m alone $$alone; \
	  rc=$$?; [ $$rc -eq 0 ] || [ $$rc -eq 5 ]

deps-check:
	bash tools/install-deps.sh $(PY) $(CHECK_SET) $(CHECK_VENV)

check-build:
	@$(MAKE) --no-print-directory build VIRTUAL_ENV= VENV=$(CHECK_VENV) OPT=$(CHECK_OPT) COMPILER=$(CHECK_COMPILER)

demo: deps-run
	@$(MAKE) --no-print-directory build
	PYTHONPATH=src $(RUN) $(ENVPY) examples/demo.py

# Every benchmark in turn, each printing its figure; a failed one is named at
# the end. `make bench-quick` runs each once at small sizes (KVR_BENCH_QUICK=1):
# a few seconds each, to see that they still run, not to quote.
bench:
	@$(MAKE) --no-print-directory build
	@failed=; for b in bench/bench_*.py; do \
	  echo "== $$b"; PYTHONPATH=src $(RUN) $(BUILDPY) $$b || failed="$$failed $$b"; \
	done; \
	if [ -n "$$failed" ]; then echo "benchmarks that failed:$$failed"; exit 1; fi

bench-quick:
	@KVR_BENCH_QUICK=1 $(MAKE) --no-print-directory bench

clean:
	rm -rf build src/kelvaracore/*.so src/kelvaracore/.libs
