# The two entry points: `make run` and `make test`. Both install missing system packages first.
BUILD_DIR ?= build
JOBS ?= $(shell nproc)
LOCAL_DIR ?= local

.PHONY: deps build run test bench clean

deps:
	./scripts/install-deps.sh

$(BUILD_DIR)/build.ninja:
	cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo

build: deps $(BUILD_DIR)/build.ninja
	cmake --build $(BUILD_DIR) -j $(JOBS)

# Console mode on the built-in defaults; configuration file (if you add one) and data live in ./local.
run: build
	mkdir -p $(LOCAL_DIR)
	$(BUILD_DIR)/service/vevuvud --console $(LOCAL_DIR)/vevuvud.json

test: build
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS)

bench: build
	$(BUILD_DIR)/bench/queue_bench

clean:
	rm -rf $(BUILD_DIR)
