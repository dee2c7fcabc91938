#!/usr/bin/env bash
# Installs every Debian package that building, testing and running the board needs.
# Idempotent: packages already present are left alone. Works as root, uses sudo otherwise.
set -euo pipefail

packages=(
  # toolchain
  build-essential g++ cmake ninja-build ccache pkg-config git
  clang-14 libclang-rt-14-dev clang-format
  # libraries
  libsqlite3-dev libyaml-cpp-dev libssh-dev libcrypt-dev libcctz-dev tzdata
  libzip-dev libssl-dev zlib1g-dev nlohmann-json3-dev libre2-dev libutf8proc-dev
  libexpected-dev libcli11-dev libgtest-dev libgmock-dev googletest libbenchmark-dev
  # peers and tools used by the tests
  binkd crashmail lrzsz unzip telnet openssh-client sshpass expect tmux sqlite3 procps iproute2
  # the web page's browser test: Debian's chromium, driven by node
  chromium nodejs
)
# Debian's npm, unless node came with its own.
if ! command -v npm >/dev/null 2>&1; then
  packages+=(npm)
fi

# The browser test's DevTools driver (puppeteer-core, which downloads no
# browser), pinned by tests/web/package-lock.json. Runs once npm is there.
web_tests="$(cd "$(dirname "$0")/.." && pwd)/tests/web"
install_npm_packages() {
  if [ ! -f "$web_tests/node_modules/.package-lock.json" ] ||
    [ "$web_tests/package-lock.json" -nt "$web_tests/node_modules/.package-lock.json" ]; then
    PUPPETEER_SKIP_DOWNLOAD=1 npm ci --prefix "$web_tests" --no-audit --no-fund --loglevel=error >/dev/null
  fi
}

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q '^install ok installed$'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  install_npm_packages
  exit 0
fi

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then
  sudo_cmd=(sudo)
fi

# binkd's package starts a system-wide answerer on 0.0.0.0:24554 with a sample
# config; the tests run their own instances, so keep service starts off while
# installing and mask the unit afterwards.
policy=/usr/sbin/policy-rc.d
created_policy=0
if [ ! -e "$policy" ]; then
  printf '#!/bin/sh\nexit 101\n' | "${sudo_cmd[@]}" tee "$policy" >/dev/null
  "${sudo_cmd[@]}" chmod 755 "$policy"
  created_policy=1
fi
cleanup() {
  if [ "$created_policy" -eq 1 ]; then "${sudo_cmd[@]}" rm -f "$policy"; fi
}
trap cleanup EXIT

export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -qq || true
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"

if command -v systemctl >/dev/null 2>&1 && [ -d /run/systemd/system ]; then
  "${sudo_cmd[@]}" systemctl disable --now binkd >/dev/null 2>&1 || true
  "${sudo_cmd[@]}" systemctl mask binkd >/dev/null 2>&1 || true
fi
# Without systemd the init script may still have started it.
if pgrep -x binkd >/dev/null 2>&1 && [ -x /etc/init.d/binkd ]; then
  "${sudo_cmd[@]}" /etc/init.d/binkd stop >/dev/null 2>&1 || true
fi
install_npm_packages
