#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Every manual page must format without a single warning under groff and
# mandoc. The pages are checked as a build configures and installs them
# (cmake/manpages.cmake puts in the version and contact): those of the build
# tree given, or of a configure of its own in build/man-lint.
# Usage: scripts/man-lint.sh [build-dir]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/man-lint}
if [ $# -eq 0 ]; then
  mkdir -p "$(dirname "$build")"
  cmake -S . -B "$build" -DBUILD_TESTING=OFF >"$build.log" 2>&1 ||
    { cat "$build.log"; echo "man-lint: the configure failed"; exit 1; }
fi
shopt -s nullglob
pages=("$build"/man/*.[1-8])
[ "${#pages[@]}" -gt 0 ] || { echo "man-lint: no configured pages in $build/man"; exit 1; }
sources=(man/*.in)
[ "${#pages[@]}" -eq "${#sources[@]}" ] ||
  { echo "man-lint: ${#sources[@]} pages in man/, ${#pages[@]} configured in $build/man"; exit 1; }
for page in "${pages[@]}"; do
  # -t: the tables go through tbl as man(1) puts them. A table or a word too
  # wide for a terminal warns only when set for one: at man-db's 80 columns
  # and mandoc's 78.
  out=$(groff -t -ww -z -man "$page" 2>&1)
  [ -z "$out" ] || { printf '%s: groff:\n%s\n' "$page" "$out"; exit 1; }
  for columns in 78 80; do
    out=$(groff -t -ww -z -man -Tutf8 -rLL="${columns}n" "$page" 2>&1)
    [ -z "$out" ] || { printf '%s: groff at %s columns:\n%s\n' "$page" "$columns" "$out"; exit 1; }
  done
  (cd "$(dirname "$page")" && mandoc -Tlint -Wstyle "$(basename "$page")") ||
    { echo "$page: mandoc"; exit 1; }
done
# A page is dated no later than the release it describes, the newest entry
# of CHANGELOG.md.
release=$(sed -n 's/^## [^ ]* - \([0-9-]*\)$/\1/p' CHANGELOG.md | head -n 1)
[ -n "$release" ] || { echo "man-lint: no dated entry in CHANGELOG.md"; exit 1; }
for source in "${sources[@]}"; do
  date=$(sed -n 's/^\.TH [^ ]* [^ ]* \([0-9-]*\) .*/\1/p' "$source")
  [ -n "$date" ] || { echo "$source: no date in its .TH line"; exit 1; }
  if [[ "$date" > "$release" ]]; then
    echo "$source: dated $date, after the release it describes ($release, CHANGELOG.md)"
    exit 1
  fi
done
echo "manual pages: groff and mandoc clean (${#pages[@]} pages), dated by the release"
