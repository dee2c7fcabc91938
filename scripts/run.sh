#!/usr/bin/env bash
# Runs the board: installs what is missing, builds the programs it runs (not
# the tests and benchmarks), prepares the working directory (data/ next to
# configs/) and starts bbs and mailer in the foreground on configs/bbs.yaml.
# Ctrl-C stops both.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake --preset release >/dev/null
cmake --build --preset release --target bbs mailer bbsctl sexyz
# The ZMODEM program for file transfers, installed where bbs looks for it.
bash scripts/install-sexyz.sh >/dev/null
mkdir -p data
chmod 700 data

config=${QUORVALIS_CONFIG:-configs/bbs.yaml}
echo "Sysop commands: build/release/apps/bbsctl/bbsctl -config $config --help"
build/release/apps/bbs/bbs -config "$config" &
bbs_pid=$!
build/release/apps/mailer/mailer -config "$config" &
mailer_pid=$!

stop() {
  kill -TERM "$bbs_pid" "$mailer_pid" 2>/dev/null || true
  wait "$bbs_pid" "$mailer_pid" 2>/dev/null || true
}
trap 'stop; exit 130' INT TERM
# Either daemon ending (a fatal error, a restart request) ends the pair, as a
# service manager would see it.
wait -n "$bbs_pid" "$mailer_pid" || true
stop
