#!/usr/bin/env bash
# Installs the build into a temporary prefix and uses it from there: vorn
# finds its stubs, makes the sample's patch, and the patch brings a copy of
# sample/old to sample/new.  Then builds the Debian package and checks its
# file list and its declared dependencies.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build}
bash scripts/build.sh >/dev/null
work=$(mktemp -d "${TMPDIR:-/tmp}/vorn-install-XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() { echo "test-install: $*" >&2; exit 1; }

prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null
version=$("$prefix/bin/vorn" --version)
[ "$version" = "vorn 1.0
native stub: $prefix/lib/vorn/vornpatch
dos stub: $prefix/lib/vorn/vornpatch.exe
windows stub: $prefix/lib/vorn/vornpatch-win.exe" ] || fail "vorn --version from the prefix says: $version"

bash sample/prepare.sh "$work"
"$prefix/bin/vorn" make "$work/old" "$work/new" -o "$work/PATCH2.EXE" --number 2 \
  --purge 'TEMP\*.*' --quiet
"$prefix/bin/vorn" make "$work/old" "$work/new" -o "$work/DOS2.EXE" --number 2 --dos --quiet
head -c 2 "$work/DOS2.EXE" | grep -q MZ || fail "--dos from the prefix did not take the DOS stub"
cp -rp "$work/old" "$work/GALAXY"
"$prefix/bin/vorn" apply "$work/PATCH2.EXE" "$work/GALAXY" --dry-run >"$work/dry.txt" ||
  fail "the dry run from the prefix failed: $(cat "$work/dry.txt")"
"$work/PATCH2.EXE" "$work/GALAXY" >"$work/run.txt" || fail "the patch from the prefix failed: $(cat "$work/run.txt")"
diff -r -x VORNPCH0.VER "$work/GALAXY" "$work/new" || fail "the patched copy differs from sample/new"
[ -f "$prefix/share/man/man1/vorn.1" ] ||
  fail "no manual page in the prefix"

(cd "$build" && cpack -G DEB >/dev/null)
deb=$(ls "$build"/vorn_*_amd64.deb)
listed=$(dpkg-deb -c "$deb" | awk '{print $6}' | grep -v '/$' | LC_ALL=C sort)
expected="./usr/bin/vorn
./usr/lib/vorn/vorn-sim
./usr/lib/vorn/vornpatch
./usr/lib/vorn/vornpatch-win.exe
./usr/lib/vorn/vornpatch.exe
./usr/share/bash-completion/completions/vorn
./usr/share/man/man1/vorn.1"
[ "$listed" = "$expected" ] || fail "the package holds:
$listed"
depends=$(dpkg-deb -f "$deb" Depends)
for library in libc6 libgcc-s1 libstdc++6 zlib1g libdivsufsort3; do
  [[ $depends == *"$library "* ]] || fail "the package does not declare $library: $depends"
done
echo "test-install: the prefix and the package hold vorn, its stubs, its manual page and its completion"
