#!/usr/bin/env bash
# The manual page must format without a single warning under groff and mandoc.
set -euo pipefail
cd "$(dirname "$0")/.."
page=man/launcher.1
out=$(groff -ww -z -man "$page" 2>&1)
[ -z "$out" ] || { printf 'groff:\n%s\n' "$out"; exit 1; }
mandoc -Tlint -Wstyle "$page"
echo "manual page: groff and mandoc clean"
