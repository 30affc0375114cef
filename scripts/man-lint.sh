#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Every manual page must format without a single warning under groff and
# mandoc. The pages are checked as they are installed: with the project's
# version and contact put in, as cmake/manpages.cmake does.
set -euo pipefail
cd "$(dirname "$0")/.."
version=$(sed -n 's/^project(launcher VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
contact=$(sed -n 's/^set(launcher_contact "\(.*\)")$/\1/p' cmake/manpages.cmake)
[ -n "$version" ] && [ -n "$contact" ] || { echo "man-lint: version or contact not found"; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for source in man/*.in; do
  page="$work/$(basename "$source" .in)"
  sed -e "s|@PROJECT_VERSION@|$version|g" -e "s|@launcher_contact@|$contact|g" "$source" >"$page"
  if grep -n '@[A-Za-z_]*@' "$page"; then
    echo "$source: a placeholder that cmake/manpages.cmake does not fill"; exit 1
  fi
  out=$(groff -ww -z -man "$page" 2>&1)
  [ -z "$out" ] || { printf '%s: groff:\n%s\n' "$source" "$out"; exit 1; }
  (cd "$work" && mandoc -Tlint -Wstyle "$(basename "$page")") || { echo "$source: mandoc"; exit 1; }
done
echo "manual pages: groff and mandoc clean"
