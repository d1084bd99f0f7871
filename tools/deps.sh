#!/usr/bin/env bash
# Installs the build and test dependencies that are missing (Debian), when
# run as root; otherwise only reports what is missing.
set -euo pipefail
pkgs=(cmake ninja-build g++ gcc-multilib clang clang-format libgtest-dev libgmock-dev
      libbenchmark-dev zlib1g-dev lldb libxml2-utils unzip zip
      python3 binutils coreutils openssl acl)
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
if [ "$(id -u)" -eq 0 ]; then
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
else
  echo "missing packages (install them as root): ${missing[*]}" >&2
fi
