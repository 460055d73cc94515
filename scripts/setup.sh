#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, and any named on the command line;
# quiet when all are present.
set -euo pipefail

packages=(
  g++ cmake make pkg-config ccache lld
  libgtest-dev libgmock-dev libbenchmark-dev
  libboost1.81-dev libsqlite3-dev nlohmann-json3-dev libfmt-dev
  libcli11-dev libtomlplusplus-dev libyaml-cpp-dev libssl-dev
  python3-dev python3-pytest python3-requests python3-msgpack
  curl jq
  "$@"
)

missing=()
for p in "${packages[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
echo "installing: ${missing[*]}"
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
