#!/usr/bin/env bash
# The whole test suite: installs what is missing, builds with AddressSanitizer
# and UndefinedBehaviorSanitizer (warnings as errors) and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake --preset asan -DQUORVALIS_WERROR=ON
cmake --build --preset asan
# The locking rules written on the session's fields, checked by clang
# (-Wthread-safety, warnings as errors): only the code that carries them
# (the BinkP session, and the tosser's exchange with one link).
cmake --preset thread-safety
cmake --build --preset thread-safety --target q_binkp binkp_test q_tosser tosser_test
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
ctest --preset asan --parallel "$(nproc)" "$@"
QUORVALIS_FUZZ_SEED=${QUORVALIS_FUZZ_SEED:-1} bash scripts/fuzz.sh 10
