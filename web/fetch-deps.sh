#!/usr/bin/env bash
# Fetches the sources of the resampler the stream layer links natively
# (zita-resampler), at exactly the version installed, so that the
# WebAssembly build converts rates with the same code as the native library.
# Debian's own source packages through apt, from the Debian archives this
# system already uses (its signed entries, turned into deb-src ones), with
# a private package list in the build tree: the system's apt configuration
# is left as it is. apt checks the archive's signature and dpkg-source the
# hashes of the files. zita-sum-order.patch then spells out the installed
# binary's order of summation (see there).
#   web/fetch-deps.sh DIR     unpacks into DIR/zita-resampler (once)
set -euo pipefail
dir=${1:?usage: web/fetch-deps.sh DIR}
[ -f "$dir/zita-resampler/source/resampler.cc" ] && exit 0

version=$(dpkg-query -W -f='${source:Version}' libzita-resampler1)
mkdir -p "$dir/apt/lists/partial" "$dir/apt/parts" "$dir/download"
dir=$(cd "$dir" && pwd)
# deb822 stanzas signed with the Debian archive key, and one-line entries
# of Debian archives.
shopt -s nullglob
: >"$dir/apt/parts/debian.sources"
for f in /etc/apt/sources.list.d/*.sources; do
  awk 'BEGIN { RS = ""; ORS = "\n\n" }
       /debian-archive-keyring/ { sub(/Types:[^\n]*/, "Types: deb-src"); print }' "$f" >>"$dir/apt/parts/debian.sources"
done
: >"$dir/apt/parts/debian.list"
for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
  [ -f "$f" ] && sed -n 's|^deb \(.*/debian[-a-z]* .*\)|deb-src \1|p' "$f" >>"$dir/apt/parts/debian.list"
done
apt_private=(-o Dir::Etc::SourceList=/dev/null -o Dir::Etc::SourceParts="$dir/apt/parts"
             -o Dir::State::Lists="$dir/apt/lists" -o Debug::NoLocking=1 -o APT::Sandbox::User=root)
apt-get "${apt_private[@]}" update -qq
(cd "$dir/download" && apt-get "${apt_private[@]}" source -qq --download-only "zita-resampler=$version")
rm -rf "$dir/zita-resampler.tmp"
dpkg-source -q -x "$dir/download/zita-resampler_${version}.dsc" "$dir/zita-resampler.tmp" >"$dir/unpack.log" 2>&1
patch -s -d "$dir/zita-resampler.tmp" -p1 <"$(dirname "$0")/zita-sum-order.patch"
mv "$dir/zita-resampler.tmp" "$dir/zita-resampler"
