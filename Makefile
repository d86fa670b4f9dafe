# make demo  - run the package's main road locally (no server)
# make test  - install everything the tests need, build, run the tests
PY     ?= python3
BUILD  ?= build/dev
JOBS   ?= $(shell nproc)
# `make build T="baseglyphs steps"` builds only those modules.
T      ?=

.PHONY: deps build test demo bench clean

deps:
	bash tools/install-deps.sh $(PY)

# Incremental native build; modules land in src/kelvaracore. The lock lets
# several shells build at once without stepping on each other.
build:
	@mkdir -p build
	flock build/.lock sh -c '\
	  [ -f $(BUILD)/build.ninja ] || cmake -S . -B $(BUILD) -G Ninja \
	    -DKVR_INPLACE=ON -DKVR_TEST_MODULES=ON -DPython_EXECUTABLE=$$(command -v $(PY)) >/dev/null; \
	  cmake --build $(BUILD) -j $(JOBS) $(if $(T),--target $(T))'

test: deps build
	$(PY) -m pytest -q

demo: build
	PYTHONPATH=src $(PY) examples/demo.py

bench: build
	@for b in bench/bench_*.py; do echo "== $$b"; PYTHONPATH=src $(PY) $$b || exit 1; done

clean:
	rm -rf build src/kelvaracore/*.so
