#!/usr/bin/env bash
# Installs the build into a temporary prefix and uses it from there: vorn
# finds its stubs, makes the sample's patch, and the patch brings a copy of
# sample/old to sample/new.  Then builds the Debian package and checks its
# file list, its declared dependencies and lintian's verdict, and the
# Windows users' zip and its file list.  Last, builds what the two
# packages hold once more in a second tree, from a copy of the sources in
# another folder, and checks that it gives the same packages byte for byte.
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
[ -f "$prefix/share/man/man1/vorn.1.gz" ] ||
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
./usr/share/doc/vorn/changelog.gz
./usr/share/doc/vorn/copyright
./usr/share/lintian/overrides/vorn
./usr/share/man/man1/vorn.1.gz"
[ "$listed" = "$expected" ] || fail "the package holds:
$listed"
depends=$(dpkg-deb -f "$deb" Depends)
for library in libc6 libgcc-s1 libstdc++6 zlib1g libdivsufsort3; do
  [[ $depends == *"$library "* ]] || fail "the package does not declare $library: $depends"
done
# Every error and warning fails, but those the package's own overrides
# explain (the native stub's missing PIE and RELRO).
lintian --fail-on error,warning "$deb" >"$work/lintian.txt" 2>&1 ||
  fail "lintian finds fault with the package:
$(cat "$work/lintian.txt")"

(cd "$build/windows" && cpack -G ZIP >/dev/null)
zip=$(ls "$build"/windows/vorn-*-win64.zip)
folder=$(basename "$zip" .zip)
listed=$(cmake -E tar tf "$zip" | LC_ALL=C sort)
expected="$folder/README.txt
$folder/vorn.exe
$folder/vorn.txt
$folder/vornpatch
$folder/vornpatch-win.exe
$folder/vornpatch.exe"
[ "$listed" = "$expected" ] || fail "the Windows zip holds:
$listed"

# The second tree: the sources as they are now (committed or not) in
# another folder, without git, so the packages' time comes from
# SOURCE_DATE_EPOCH, the last commit's, as the first tree takes it.  It
# builds only what the packages hold, and takes libdivsufsort's source
# from the first tree's download.
second=$work/again
mkdir -p "$second/src" "$second/build/windows/divsufsort"
git ls-files -z --cached --others --exclude-standard | xargs -0 cp -P --parents -t "$second/src"
cp "$build"/windows/divsufsort/*.tar.* "$second/build/windows/divsufsort/"
export SOURCE_DATE_EPOCH
SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$(git log -1 --format=%ct)}
cmake -S "$second/src" -B "$second/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF \
  -DVORN_WERROR="${VORN_WERROR:-OFF}" >/dev/null
cmake --build "$second/build" -j "$(nproc)" \
  --target stub dos_stub windows_build vorn vorn-sim man_page changelog windows_texts >/dev/null
(cd "$second/build" && cpack -G DEB >/dev/null && cd windows && cpack -G ZIP >/dev/null)
for file in vornpatch vornpatch.exe vornpatch-win.exe "$(basename "$deb")" "windows/$folder.zip"; do
  cmp "$build/$file" "$second/build/$file" ||
    fail "$file differs between two builds of the same sources"
done
echo "test-install: the prefix and the package hold vorn, its stubs, its manual page and its completion; lintian passes the package; two builds give the same package, zip and stubs"
