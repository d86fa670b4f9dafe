# make demo  - run the package's main road locally (no server)
# make test  - install everything the tests need, build, run the tests
#
# Both install into a project-local virtual environment (.venv), made from
# $(PY), unless the caller already is in a virtual environment: then they
# install there. PY picks the interpreter the environment is made from.
PY     ?= python3
JOBS   ?= $(shell nproc)
# `make build T="baseglyphs steps"` builds only those modules.
T      ?=
# BUILD=<dir> overrides the build folder (by default one per interpreter).
export BUILD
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

.PHONY: deps deps-run build test test-copy check-copy demo bench bench-quick clean

# Everything the tests need (runtime dependencies, build tools, test extra).
deps:
	bash tools/install-deps.sh $(PY) test $(VENV)

# What running the package needs: runtime dependencies and build tools.
deps-run:
	bash tools/install-deps.sh $(PY) run $(VENV)

# Incremental native build; modules land in src/kelvaracore.
build:
	bash tools/build.sh "$(BUILDPY)" $(JOBS) $(T)

test: deps
	@$(MAKE) --no-print-directory build
ifeq ($(strip $(TESTS)),)
	$(RUN) bash tools/run-suite.sh $(ENVPY) $(LANES)
else
	$(RUN) $(ENVPY) -m pytest -q $(TESTS)
endif

# The suite on another interpreter (make test-copy PY=python3.10), run in a
# copy of the tree under build/ with its own environment and build folder,
# so its modules and shared runtime never replace the in-place ones.
test-copy:
	bash tools/test-copy.sh $(PY) $(TESTS)

# The light check of another interpreter, in the same copy: build, import of
# every module in a fresh interpreter and the native sweep.
check-copy:
	bash tools/test-copy.sh $(PY) tests/toolkit/test_native_sweep.py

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
	rm -rf build src/kelvaracore/*.so
