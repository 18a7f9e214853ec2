#!/usr/bin/env bash
# Installs what is missing, then builds and runs every test in the dev and sanitizer builds.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh

# The documents in docs/ name files that must exist.
scripts/check-docs.sh

# Every test talks to loopback servers only; a proxy of this machine must not carry that traffic.
export no_proxy=127.0.0.1,localhost NO_PROXY=127.0.0.1,localhost

# The thread sanitizer of this tool chain cannot map its shadow memory with the kernel's full
# address-space randomisation; running without randomisation avoids that. Its build exists for
# the install worker and the other threaded code, which the unit and integration tests drive; the
# end-to-end runs of the whole program are left to the dev and address-sanitizer builds to keep
# the suite's time down.
run_ctest() {
  local preset=$1
  if [ "$preset" = tsan ]; then
    setarch "$(uname -m)" -R ctest --preset "$preset" -j2 -LE e2e
  else
    ctest --preset "$preset" -j2
  fi
}

for preset in dev asan tsan; do
  echo "=== $preset"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset"
  run_ctest "$preset"
done

# The Windows product build and the Windows back-end's tests under wine64.
scripts/test-windows.sh
scripts/test-windows-i686.sh  # the i686 tests and product under 32-bit Wine (qemu-user)

# The release path: a second product build in another folder must give the same bytes, and the
# product signed with a throw-away key must pass velmo-verify and differ only by its signature.
scripts/check-release.sh

if [ -x scripts/fuzz.sh ]; then
  scripts/fuzz.sh
fi
