#!/usr/bin/env bash
# Builds the libFuzzer targets (the `fuzz` preset: clang-14, AddressSanitizer
# and UndefinedBehaviorSanitizer) and runs each for the given number of
# seconds (default 10). Seeds come from fuzz/corpus/<target>; what a run
# learns is kept in build/fuzz/corpus/<target> for the next run. A crash
# leaves its input in build/fuzz/artifacts/ and fails the script.
#   scripts/fuzz.sh          short run, part of scripts/test.sh
#   scripts/fuzz.sh 600      longer run on demand
# QUORVALIS_FUZZ_SEED fixes libFuzzer's random seed (the test command uses a
# fixed one, so a run there repeats what ran here; on-demand runs explore).
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-10}
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz --target fuzz_all
out=build/fuzz
mkdir -p "$out/artifacts"
for target in telnet_reader_fuzz grid_fuzz layout_fuzz cp437_fuzz packet_reader_fuzz binkp_frame_fuzz \
  binkp_session_fuzz utf8_input_fuzz; do
  bin=$(find "$out/fuzz" -maxdepth 1 -type f -name "$target" -perm -u+x | head -n 1)
  corpus="$out/corpus/$target"
  mkdir -p "$corpus"
  echo "fuzz: $target for ${seconds}s"
  "$bin" -max_total_time="$seconds" ${QUORVALIS_FUZZ_SEED:+-seed="$QUORVALIS_FUZZ_SEED"} -timeout=10 -rss_limit_mb=2048 -print_final_stats=0 \
    -artifact_prefix="$out/artifacts/$target-" "$corpus" "fuzz/corpus/$target" 2>"$out/$target.log" ||
    { tail -n 40 "$out/$target.log"; echo "fuzz: $target failed"; exit 1; }
  tail -n 1 "$out/$target.log"
done
