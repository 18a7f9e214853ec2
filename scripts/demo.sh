#!/usr/bin/env bash
# The demonstration: builds the updater and makes one run on a scratch registry store.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
cmake --preset dev >/dev/null
cmake --build --preset dev

bin=build/dev/bin
work=$(mktemp -d /tmp/velmo-demo.XXXXXX)
export VELMO_REGISTRY_DIR=$work/registry
export VELMO_DEV_START_DELAY_MS=0
mkdir -p "$VELMO_REGISTRY_DIR"
token=$(sed -n 's/^set(VELMO_LAUNCH_TOKEN "\([^"]*\)".*/\1/p' cmake/Settings.cmake)

echo "Running velmo_update on the beta channel against an empty store in $work"
"$bin/velmo_update" "$token" --zurevi-beta
echo "velmo_update ended with exit status $?"
echo "Files of this run: $work"
