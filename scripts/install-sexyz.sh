#!/usr/bin/env bash
# Builds sexyz (tools/sexyz, the ZMODEM program bbs runs for file transfers)
# and installs it into $PREFIX/bin (default /usr/local/bin), where bbs finds
# it on its search path. Needs lrzsz (scripts/install-deps.sh installs it).
set -euo pipefail
cd "$(dirname "$0")/.."
prefix=${PREFIX:-/usr/local}
cmake --preset release >/dev/null
cmake --build --preset release --target sexyz
sudo_cmd=()
if [ ! -w "$prefix/bin" ] && [ "$(id -u)" -ne 0 ]; then
  sudo_cmd=(sudo)
fi
"${sudo_cmd[@]}" install -D -m 0755 build/release/tools/sexyz/sexyz "$prefix/bin/sexyz"
echo "installed $prefix/bin/sexyz"
