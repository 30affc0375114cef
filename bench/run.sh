#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Start-up and library benchmarks: builds the launcher three ways (musl
# static, glibc static, glibc dynamic), each in its own build directory, and
# prints Markdown tables of what a user pays for each, with the conditions
# they were measured in. Figures are printed, never judged against a limit
# here: the targets are printed beside them for the reader.
#
#   bench/run.sh                  everything (about 5 minutes on 2 idle CPUs)
#   BENCH_RUNS=5 bench/run.sh     more runs; see the settings below
#
# Settings (environment): BENCH_RUNS (3) runs of each timing; BENCH_ROUNDS (21)
# rotating rounds of BENCH_LAUNCHES (200) launches per shell loop;
# BENCH_PINNED_ROUNDS (51) rounds of BENCH_BATCH (10) launches from the pinned
# parent; BENCH_EXTRA_VARS (1000) padding variables; BENCH_LIBRARY_ROUNDS (301);
# BENCH_BUILD_ROOT (build/) where the build directories go; BENCH_PROFILE=1
# adds the instructions of each static build by function;
# LAUNCHER_BENCH_TOOLS a directory that already holds the built tools;
# BENCH_COMMIT names the source when it is not a git checkout.
set -euo pipefail
source_dir=$(cd "$(dirname "$0")/.." && pwd)
build_root=${BENCH_BUILD_ROOT:-$source_dir/build}
runs=${BENCH_RUNS:-3}
rounds=${BENCH_ROUNDS:-21}
launches=${BENCH_LAUNCHES:-200}
pinned_rounds=${BENCH_PINNED_ROUNDS:-51}
batch=${BENCH_BATCH:-10}
extra=${BENCH_EXTRA_VARS:-1000}
library_rounds=${BENCH_LIBRARY_ROUNDS:-301}
jobs=2 # the machine is shared; more would slow everyone else's work

note() { printf '%s\n' "$*" >&2; }

# configure_and_build DIR CACHE-ARGS...: a Release build of the program alone.
configure_and_build() {
  local dir=$1
  shift
  cmake -S "$source_dir" -B "$dir" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF "$@" \
    >"$dir.configure.log" 2>&1 || {
    note "configuring $dir failed:"
    cat "$dir.configure.log" >&2
    return 1
  }
  cmake --build "$dir" -j "$jobs" --target "${targets[@]}" >"$dir.build.log" 2>&1 || {
    note "building $dir failed:"
    tail -n 30 "$dir.build.log" >&2
    return 1
  }
}

# ---- builds ---------------------------------------------------------------
mkdir -p "$build_root"
labels=()
programs=()
targets=(launcher)
if configure_and_build "$build_root/bench-musl" -DLAUNCHER_LIBC=musl -DLAUNCHER_STATIC=ON; then
  labels+=("musl, static")
  programs+=("$build_root/bench-musl/launcher")
else
  note "no musl row: the musl build failed (see above)"
fi
# The same program as a fixed-address static executable, as it was linked
# before it became a static PIE: the price of address randomisation, side
# by side in the same run.
if configure_and_build "$build_root/bench-musl-no-pie" -DLAUNCHER_LIBC=musl -DLAUNCHER_STATIC=ON \
  -DLAUNCHER_PIE=OFF; then
  labels+=("musl, static, not PIE")
  programs+=("$build_root/bench-musl-no-pie/launcher")
else
  note "no musl row without PIE: that build failed (see above)"
fi
configure_and_build "$build_root/bench-glibc-static" -DLAUNCHER_LIBC=glibc -DLAUNCHER_STATIC=ON
labels+=("glibc, static")
programs+=("$build_root/bench-glibc-static/launcher")
tools=${LAUNCHER_BENCH_TOOLS:-}
if [ -n "$tools" ]; then
  targets=(launcher)
else
  targets=(launcher loop_bench pinned_bench count_instructions library_bench concurrent_bench)
  if [ "$(uname -m)" = x86_64 ]; then targets+=(launcher_floor launcher_floor_vfork); fi
  tools=$build_root/bench-glibc-dynamic/bench
fi
configure_and_build "$build_root/bench-glibc-dynamic" -DLAUNCHER_LIBC=glibc -DLAUNCHER_STATIC=OFF \
  -DLAUNCHER_BENCHMARKS=ON
labels+=("glibc, dynamic")
programs+=("$build_root/bench-glibc-dynamic/launcher")

# The vfork floor (bench/floor_vfork.S): the same system calls with no C
# library, a reference for how much of the cost is the design itself.
if [ -x "$tools/launcher_floor_vfork" ]; then
  labels+=("floor, vfork: system calls only")
  programs+=("$tools/launcher_floor_vfork")
fi

candidates=()
for i in "${!labels[@]}"; do
  candidates+=("${labels[$i]}=${programs[$i]}")
done

# ---- conditions -----------------------------------------------------------
# The native package's: with another architecture's libc6 installed too (the
# cross checks add i386), a bare name would list both versions run together.
version_of() {
  dpkg-query -W -f '${Version}' "$1:$(dpkg --print-architecture)" 2>/dev/null ||
    dpkg-query -W -f '${Version}' "$1" 2>/dev/null || echo unknown
}
echo "# Launcher benchmarks"
echo
if commit=$(git -C "$source_dir" rev-parse --short HEAD 2>/dev/null); then
  git -C "$source_dir" diff --quiet HEAD -- src include CMakeLists.txt cmake ||
    commit="$commit with uncommitted changes to the program"
else
  commit=${BENCH_COMMIT:-unknown (not a git checkout)}
fi
echo "Measured $(date -u '+%Y-%m-%d %H:%M UTC'), source at $commit."
echo
echo "- CPU: $(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n1), $(nproc) CPUs online to this process"
echo "- kernel: $(uname -sr); transparent huge pages: $(cat /sys/kernel/mm/transparent_hugepage/enabled 2>/dev/null || echo unknown)"
echo "- C libraries: glibc $(version_of libc6), musl $(version_of musl); compiler: $(${CXX:-c++} --version | head -n1)"
echo "- peers: /bin/sh is dash $(version_of dash); env is coreutils $(version_of coreutils)"
echo "- load before: $(uptime)"
for i in "${!labels[@]}"; do
  kind=$(file -b "${programs[$i]}" | grep -o 'static-pie linked\|statically linked\|dynamically linked' || true)
  echo "- ${labels[$i]}: ${programs[$i]#"$source_dir"/} ($(stat -c %s "${programs[$i]}") bytes, ${kind:-?})"
done
echo

# ---- instructions and memory ---------------------------------------------
# field NAME LINE: the value of NAME=VALUE in a line of count_instructions.
field() { sed -n "s/.*\\b$1=\\([0-9]*\\).*/\\1/p" <<<"$2"; }

base=$("$tools/count_instructions" 0 /bin/true)
padded=$("$tools/count_instructions" "$extra" /bin/true)
echo "## Instructions and memory"
echo
echo "User-space instructions, single-stepped under ptrace: the launcher from its first"
echo "instruction to its exit, its child from its creation to its execve of /bin/sh."
echo "Environment: $(field env_vars "$base") variables, $(field env_bytes "$base") bytes;"
echo "padded: $(field env_vars "$padded") variables, $(field env_bytes "$padded") bytes."
echo "callgrind counts the launcher alone (children not traced), as a cross-check."
echo "RssAnon is the launcher's, read by its command while the launcher waits (median of 11, range)."
echo "Targets: both processes ≤ 5,000, ≤ 10,000 padded; RssAnon ≤ 16 kB."
echo
echo "| build | launcher | child | both | padded: launcher | child | both | callgrind, launcher | RssAnon |"
echo "|---|---|---|---|---|---|---|---|---|"
for i in "${!labels[@]}"; do
  p=${programs[$i]}
  n=$("$tools/count_instructions" 0 "$p" true)
  x=$("$tools/count_instructions" "$extra" "$p" true)
  np=$(field parent "$n") nc=$(field child "$n")
  xp=$(field parent "$x") xc=$(field child "$x")
  cg=n/a
  if command -v valgrind >/dev/null; then
    cg=$(valgrind --tool=callgrind --trace-children=no --callgrind-out-file=/dev/null "$p" true \
      2>&1 >/dev/null | sed -n 's/.*Collected : //p')
  fi
  # The stack's pages move with address randomisation: median and range of 11.
  rss=$(for _ in $(seq 11); do
    "$p" 'grep ^RssAnon: /proc/$PPID/status' | sed -n 's/^RssAnon:[[:space:]]*\([0-9]*\).*/\1/p'
  done | sort -n | awk '{ v[NR] = $1 } END { printf "%d kB (%d–%d)", v[int((NR + 1) / 2)], v[1], v[NR] }')
  printf '| %s | %d | %d | %d | %d | %d | %d | %s | %s |\n' "${labels[$i]}" \
    "$np" "$nc" $((np + nc)) "$xp" "$xc" $((xp + xc)) "$cg" "$rss"
done
# The references are the timing tools' own: `peer` and `sh` stand for them.
peer=$(LANG=C LC_ALL= LC_CTYPE= "$tools/count_instructions" 0 peer 2>/dev/null)
peer_locale=$("$tools/count_instructions" 0 peer 2>/dev/null)
sh_own=$("$tools/count_instructions" 0 sh)
echo
echo "For comparison: the peer env up to its execve of /bin/sh, $(field parent "$peer") with LANG=C,"
echo "$(field parent "$peer_locale") with ${LANG:+LANG=}${LANG:-no LANG}; \`/bin/sh -c true\` whole, $(field parent "$sh_own")."
echo

# With BENCH_PROFILE=1: where each static build's instructions go, by function.
if [ "${BENCH_PROFILE:-0}" = 1 ] && command -v addr2line >/dev/null; then
  profile=$(mktemp)
  for i in "${!labels[@]}"; do
    file -b "${programs[$i]}" | grep -q 'statically linked' || continue
    "$tools/count_instructions" --profile "$profile" 0 "${programs[$i]}" true >/dev/null
    for who in parent child; do
      printf '%s, %s: ' "${labels[$i]}" "$who"
      awk -v who="$who" '$1 == who { print $2, $3 }' "$profile" | while read -r address count; do
        printf '%s %s\n' "$(addr2line -f -e "${programs[$i]}" "$address" | head -n1)" "$count"
      done | awk '{ n[$1] += $2 } END { for (f in n) print n[f], f }' | sort -rn | head -n 6 |
        awk '{ printf "%s%s %s", (NR > 1 ? ", " : ""), $2, $1 } END { print "" }'
    done
  done
  rm -f "$profile"
  echo
fi

# ---- timings --------------------------------------------------------------
echo "## Start-up from a shell loop"
echo
echo "Targets: launcher / \`sh -c true\` ≤ 1.55; launcher / peer, LANG=C ≤ 0.90."
echo
"$tools/loop_bench" "$runs" "$rounds" "$launches" "${candidates[@]}"
echo
echo "## CPU work: from a forking parent on one CPU (taskset -c 0)"
echo
taskset -c 0 "$tools/pinned_bench" "$runs" "$pinned_rounds" "$batch" "$extra" "${candidates[@]}"
echo "## The library against system(3)"
echo
echo "Target: run_shell_command / system(3) ≤ 1.05 at every size."
echo
"$tools/library_bench" "$library_rounds" "$runs"
echo
echo "## The library from many threads at once"
echo
echo "Targets: at all, 2 × all and 4 × all online CPUs, launches at 90% of the limit or more,"
echo "and at least 1.4 × posix_spawn's launches at all CPUs, 1.8 × at 2 × and 4 × all"
echo "(time ratios of 0.71 and 0.56); at 1 and 4 threads, time ratios of 0.90 or less to"
echo "system(3) and to posix_spawn."
echo
"$tools/concurrent_bench"
echo
echo "Load after: $(uptime)"
