#!/usr/bin/env bash
# Lays the sample's two releases out in DIR/old and DIR/new with the times
# they were released at (a checkout gives every file the time of the
# checkout): release 1.1 on 2000-01-01, release 1.2 on 2001-02-03, and the
# files 1.2 left alone keep their old times.  DATA/LEVEL1.DAT kept its
# content but was re-released, so the patch touches it.
set -euo pipefail
here=$(dirname "$0")
dir=$1
cp -r "$here/old" "$dir/old"
cp -r "$here/new" "$dir/new"
find "$dir/old" -type f -exec touch -d '2000-01-01 00:00:00 UTC' {} +
find "$dir/new" -type f -exec touch -d '2001-02-03 04:05:06 UTC' {} +
touch -d '2000-01-01 00:00:00 UTC' "$dir/new/DATA/LEVEL2.DAT" "$dir/new/TEMP/SAVEGAME.VOR"
