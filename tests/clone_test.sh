#!/usr/bin/env bash
# The README's two ways to clone without the old model files, run on this
# checkout: a blob-less clone (whole history, files fetched when needed)
# and a one-commit clone both check out a tree that has the model and the
# setup script. Exit status 77: the sources are not a git checkout.
#   tests/clone_test.sh SOURCE_DIR
set -euo pipefail
src=${1:?usage: clone_test.sh SOURCE_DIR}
git -C "$src" rev-parse --verify -q HEAD >/dev/null || { echo "not a git checkout: skipped"; exit 77; }
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
url="file://$(cd "$src" && pwd)"

check_tree() {
  for f in README.md models/quelnix.qxm scripts/setup.sh; do
    [ -f "$1/$f" ] || { echo "$2: $f missing from the checkout"; exit 1; }
  done
}

# A local source serves filters only when allowed (a hosted one does), for
# the clone and for the files the checkout then fetches.
pack="git -c uploadpack.allowFilter=true upload-pack"
git clone -q --no-checkout --filter=blob:none --upload-pack="$pack" "$url" "$tmp/blobless"
git -C "$tmp/blobless" config remote.origin.uploadpack "$pack"
git -C "$tmp/blobless" checkout -q
check_tree "$tmp/blobless" "--filter=blob:none"
# Files of older commits stay behind (unless the source has no older ones).
if [ "$(git -C "$src" rev-parse --is-shallow-repository)" = false ] &&
   [ "$(git -C "$src" rev-list --count HEAD)" -gt 1 ]; then
  missing=$(git -C "$tmp/blobless" rev-list --objects --all --missing=print | grep -c '^?' || true)
  [ "$missing" -gt 0 ] || { echo "--filter=blob:none: the clone fetched every file"; exit 1; }
fi

git clone -q --depth 1 "$url" "$tmp/shallow"
check_tree "$tmp/shallow" "--depth 1"
[ "$(git -C "$tmp/shallow" rev-list --count HEAD)" = 1 ] || { echo "--depth 1: more than one commit"; exit 1; }
echo "clone without old files: --filter=blob:none and --depth 1 check out a complete tree"
