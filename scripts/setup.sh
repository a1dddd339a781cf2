#!/usr/bin/env bash
# Installs what the build and the tests need, where it is missing.
set -euo pipefail
packages=(cmake g++ make libgtest-dev zlib1g-dev libdivsufsort-dev dosbox mtools dosfstools qemu-system-x86 clang libclang-rt-14-dev
          clang-format  # the layout of .clang-format (HACKING.md)
          nlohmann-json3-dev  # the JSON of vorn list and vorn make (header only)
          python3  # the tests that read vorn's JSON, and the FreeDOS tier's disk tool
          # the Windows stub and vorn.exe (libdivsufsort's source comes from
          # Debian's archive at build time), and wine for their tests
          g++-mingw-w64-x86-64-posix libz-mingw-w64-dev patch wine64
          # Debian's checks of the package (scripts/test-install.sh); groff
          # lays out the manual as text for the Windows zip
          lintian groff-base
          # a signed Windows patch: a throwaway certificate, Authenticode
          osslsigncode openssl)
missing=()
for p in "${packages[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  if [ "$(id -u)" = 0 ]; then sudo=; else sudo=sudo; fi
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}"
fi
