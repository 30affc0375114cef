#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Start-up, memory and library benchmarks: builds the launcher from this tree
# four ways (musl static PIE, which is the release program; musl static at a
# fixed address; glibc static; glibc dynamic, with the benchmark's tools),
# each in its own build directory, the program of an earlier commit
# configured as the release program is and that commit's runner as a shared
# library (which the library benchmarks load beside this tree's, runners.h),
# and the two floors (bench/floor.S, bench/floor_vfork.S). It prints Markdown tables of what a user pays for
# each, with the conditions they were measured in. Figures are printed,
# never judged against a limit here: the targets are printed beside them for
# the reader.
#
#   bench/run.sh                  everything (about 8 minutes on 15 CPUs)
#   BENCH_QUICK=1 bench/run.sh    the same tables from fewer rounds (about 1.5 minutes)
#
# Settings (environment), with their defaults (full; quick):
#   BENCH_QUICK (0) 1 for the quick defaults below;
#   BENCH_EARLIER (f735f96) the commit whose program and library are the
#     earlier design's columns; empty for none;
#   BENCH_RUNS (3; 1) runs of each timing;
#   BENCH_ROUNDS (21; 7) rotating rounds of BENCH_LAUNCHES (200; 100) launches
#     per shell loop;
#   BENCH_PINNED_ROUNDS (51; 11) rounds of BENCH_BATCH (10; 5) launches from
#     the pinned parent; BENCH_EXTRA_VARS (1000) padding variables;
#   BENCH_MEMORY_RUNS (15) runs of each launcher for its RssAnon;
#   BENCH_LIBRARY_ROUNDS (301; 51) rounds of the library from one thread;
#   BENCH_CONCURRENT_ROUNDS (9; 3) rounds of BENCH_CONCURRENT_CALLS (60; 30)
#     calls a thread, at 15, 30 and 60 threads and 1, 2 and 4 times the
#     online CPUs (and 1, 4 and 8 threads, full only);
#   BENCH_BUILD_ROOT (build/) where the build directories go, and this run's
#     temporary one (the earlier commit's source and builds, the regular file
#     and the FIFO the candidates write to), removed at the end;
#   BENCH_PROFILE=1 adds the instructions of each static build by function;
#   LAUNCHER_BENCH_TOOLS a directory that already holds the built tools;
#   BENCH_COMMIT names the source when it is not a git checkout.
set -euo pipefail
source_dir=$(cd "$(dirname "$0")/.." && pwd)
build_root=${BENCH_BUILD_ROOT:-$source_dir/build}
quick=${BENCH_QUICK:-0}
if [ "$quick" = 1 ]; then
  runs=${BENCH_RUNS:-1} rounds=${BENCH_ROUNDS:-7} launches=${BENCH_LAUNCHES:-100}
  pinned_rounds=${BENCH_PINNED_ROUNDS:-11} batch=${BENCH_BATCH:-5}
  library_rounds=${BENCH_LIBRARY_ROUNDS:-51}
  concurrent_rounds=${BENCH_CONCURRENT_ROUNDS:-3} concurrent_calls=${BENCH_CONCURRENT_CALLS:-30}
  thread_counts=(1 15 30 60)
else
  runs=${BENCH_RUNS:-3} rounds=${BENCH_ROUNDS:-21} launches=${BENCH_LAUNCHES:-200}
  pinned_rounds=${BENCH_PINNED_ROUNDS:-51} batch=${BENCH_BATCH:-10}
  library_rounds=${BENCH_LIBRARY_ROUNDS:-301}
  concurrent_rounds=${BENCH_CONCURRENT_ROUNDS:-9} concurrent_calls=${BENCH_CONCURRENT_CALLS:-60}
  thread_counts=(1 4 8 15 30 60)
fi
extra=${BENCH_EXTRA_VARS:-1000}
memory_runs=${BENCH_MEMORY_RUNS:-15}
earlier=${BENCH_EARLIER-f735f96}
jobs=2 # the machine is shared; more would slow everyone else's work

note() { printf '%s\n' "$*" >&2; }

# A section whose tool failed is said so in the tables and in the exit
# status, and the other sections still run.
failures=0
failed() {
  note "$1 failed (see above)"
  printf '\n**Not measured to the end: %s failed (see its messages).**\n' "$1"
  failures=$((failures + 1))
}

# configure_and_build SOURCE DIR CACHE-ARGS...: a Release build of the
# targets in ${targets[@]} from SOURCE in DIR.
configure_and_build() {
  local source=$1 dir=$2
  shift 2
  cmake -S "$source" -B "$dir" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF "$@" \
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
work=$(mktemp -d "$build_root/bench-run.XXXXXX")
trap 'rm -rf "$work"' EXIT
labels=()
programs=()
targets=(launcher)
# The release program: musl, static, a PIE where musl can start one.
program=
program_args=(-DLAUNCHER_LIBC=musl -DLAUNCHER_STATIC=ON)
if configure_and_build "$source_dir" "$build_root/bench-musl" "${program_args[@]}"; then
  labels+=("musl, static")
  programs+=("$build_root/bench-musl/launcher")
  program=$build_root/bench-musl/launcher
else
  note "no musl row: the musl build failed (see above)"
fi
# The same program as a fixed-address static executable, as it was linked
# before it became a static PIE: the price of address randomisation, side
# by side in the same run.
fixed=
if configure_and_build "$source_dir" "$build_root/bench-musl-no-pie" "${program_args[@]}" \
  -DLAUNCHER_PIE=OFF; then
  labels+=("musl, static, not PIE")
  programs+=("$build_root/bench-musl-no-pie/launcher")
  fixed=$build_root/bench-musl-no-pie/launcher
else
  note "no musl row without PIE: that build failed (see above)"
fi
configure_and_build "$source_dir" "$build_root/bench-glibc-static" -DLAUNCHER_LIBC=glibc \
  -DLAUNCHER_STATIC=ON
labels+=("glibc, static")
programs+=("$build_root/bench-glibc-static/launcher")
if [ -z "$program" ]; then
  note "the program in the comparisons is the glibc static one"
  program=$build_root/bench-glibc-static/launcher
  program_args=(-DLAUNCHER_LIBC=glibc -DLAUNCHER_STATIC=ON)
fi
tools=${LAUNCHER_BENCH_TOOLS:-}
if [ -n "$tools" ]; then
  targets=(launcher)
else
  targets=(launcher loop_bench pinned_bench count_instructions memory_bench library_bench
    concurrent_bench)
  if [ "$(uname -m)" = x86_64 ]; then targets+=(launcher_floor launcher_floor_vfork); fi
  tools=$build_root/bench-glibc-dynamic/bench
fi
configure_and_build "$source_dir" "$build_root/bench-glibc-dynamic" -DLAUNCHER_LIBC=glibc \
  -DLAUNCHER_STATIC=OFF -DLAUNCHER_BENCHMARKS=ON
labels+=("glibc, dynamic")
programs+=("$build_root/bench-glibc-dynamic/launcher")

# The vfork floor (bench/floor_vfork.S): the same system calls with no C
# library, a reference for how much of the cost is the design itself, as
# the older tables below have always had it.
if [ -x "$tools/launcher_floor_vfork" ]; then
  labels+=("floor, vfork: system calls only")
  programs+=("$tools/launcher_floor_vfork")
fi
# The floor the program is measured against (bench/floor.S): its child
# created as the runner creates it.
floor=
if [ -x "$tools/launcher_floor" ]; then floor=$tools/launcher_floor; fi

# The earlier design: the program of that commit, from its own source,
# configured as the release program is, and its runner as a shared library,
# which the library benchmarks load and measure beside this tree's in the
# same rounds. Without them, their columns go.
earlier_program='' earlier_library='' earlier_commit='' earlier_why='' earlier_library_why=''
targets=(launcher)
if [ -z "$earlier" ]; then
  earlier_why="none asked for (BENCH_EARLIER is empty)"
elif ! earlier_commit=$(git -C "$source_dir" rev-parse --verify --quiet "$earlier^{commit}" 2>/dev/null); then
  earlier_why="$earlier is not a commit of this checkout"
else
  mkdir "$work/earlier"
  if git -C "$source_dir" archive "$earlier_commit" | tar -x -C "$work/earlier" &&
    configure_and_build "$work/earlier" "$work/earlier-build" "${program_args[@]}" &&
    [ -x "$work/earlier-build/launcher" ]; then
    earlier_program=$work/earlier-build/launcher
  else
    earlier_why="its program did not build (the messages are on stderr)"
  fi
  targets=(launcher_runner)
  if [ -d "$work/earlier/src" ] &&
    configure_and_build "$work/earlier" "$work/earlier-library" -DLAUNCHER_LIBC=glibc \
      -DLAUNCHER_STATIC=OFF -DBUILD_SHARED_LIBS=ON &&
    [ -f "$work/earlier-library/liblauncher-runner.so" ]; then
    earlier_library=$work/earlier-library/liblauncher-runner.so
  else
    earlier_library_why="its shared runner did not build (the messages are on stderr)"
  fi
  targets=(launcher)
fi
earlier_library_why=${earlier_library_why:-$earlier_why}
if [ -z "$earlier_program" ]; then note "no column for the earlier design: $earlier_why"; fi
if [ -z "$earlier_library" ]; then
  note "no library column for the earlier design: $earlier_library_why"
fi
# The earlier runner for the library benchmarks, when there is one.
other_runners=()
if [ -n "$earlier_library" ]; then other_runners=("--runner=$earlier=$earlier_library"); fi

# The candidates for the older tables, as LABEL=PATH.
candidates=()
for i in "${!labels[@]}"; do
  candidates+=("${labels[$i]}=${programs[$i]}")
done
# The program against the earlier design and the floor.
comparison=("program=$program")
if [ -n "$earlier_program" ]; then comparison+=("$earlier=$earlier_program"); fi
if [ -n "$floor" ]; then comparison+=("floor=$floor"); fi
# Every build there is, for instructions and memory.
every=("${candidates[@]}")
if [ -n "$floor" ]; then every+=("floor: clone3, system calls only=$floor"); fi
if [ -n "$earlier_program" ]; then every+=("$earlier: musl, static=$earlier_program"); fi

# Thread counts: the fixed ones and 1, 2 and 4 times the online CPUs, so
# that a 2-core machine is measured at its own counts too.
cores=$(nproc)
threads=$(printf '%s\n' "${thread_counts[@]}" "$cores" $((2 * cores)) $((4 * cores)) |
  sort -n -u | paste -s -d, -)
output_file=$work/stdout.txt
output_fifo=$work/stdout.fifo

# ---- conditions -----------------------------------------------------------
# The native package's: with another architecture's libc6 installed too (the
# cross checks add i386), a bare name would list both versions run together.
version_of() {
  dpkg-query -W -f '${Version}' "$1:$(dpkg --print-architecture)" 2>/dev/null ||
    dpkg-query -W -f '${Version}' "$1" 2>/dev/null || echo unknown
}
kind_of() {
  local kind
  kind=$(file -b "$1" | grep -o 'static-pie linked\|statically linked\|dynamically linked' || true)
  printf '%s' "${kind:-?}"
}
echo "# Launcher benchmarks"
echo
if commit=$(git -C "$source_dir" rev-parse --short HEAD 2>/dev/null); then
  git -C "$source_dir" diff --quiet HEAD -- src include CMakeLists.txt cmake ||
    commit="$commit with uncommitted changes to the program"
else
  commit=${BENCH_COMMIT:-unknown (not a git checkout)}
fi
mode="full run"
if [ "$quick" = 1 ]; then mode="quick run (BENCH_QUICK=1): few rounds, wide margins of noise"; fi
echo "Measured $(date -u '+%Y-%m-%d %H:%M UTC'), source at $commit; $mode."
echo
echo "- CPU: $(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n1), $cores CPUs online to this process"
echo "- memory: $(free -g | awk '/^Mem:/ { print $2 " GiB" }'); kernel: $(uname -sr); transparent huge pages: $(cat /sys/kernel/mm/transparent_hugepage/enabled 2>/dev/null || echo unknown)"
echo "- system: $(sed -n 's/^PRETTY_NAME="\{0,1\}\([^"]*\)"\{0,1\}$/\1/p' /etc/os-release 2>/dev/null || true)"
echo "- C libraries: glibc $(version_of libc6), musl $(version_of musl); compiler: $(${CXX:-c++} --version | head -n1)"
echo "- peers: /bin/sh is dash $(version_of dash); env is coreutils $(version_of coreutils)"
echo "- stdout kinds: /dev/null; a regular file in $(dirname "$output_file") ($(df --output=fstype "$work" | tail -n1)), truncated for each table; a pipe, a FIFO made with mkfifo beside it and opened for writing once its reader has it open, and a terminal (a pseudo-terminal the benchmark opens, not a controlling one), each read by a process of its own"
echo "- load before: $(uptime)"
for i in "${!labels[@]}"; do
  echo "- ${labels[$i]}: ${programs[$i]#"$source_dir"/} ($(stat -c %s "${programs[$i]}") bytes, $(kind_of "${programs[$i]}"))"
done
if [ -n "$floor" ]; then
  echo "- floor: ${floor#"$source_dir"/} ($(stat -c %s "$floor") bytes, $(kind_of "$floor")), bench/floor.S: clone3 on a static stack"
fi
if [ -n "$earlier_program" ]; then
  echo "- earlier design: $earlier ($(git -C "$source_dir" log -1 --format='%cd, "%s"' --date=short "$earlier_commit")), built from its own source with ${program_args[*]} ($(stat -c %s "$earlier_program") bytes, $(kind_of "$earlier_program"))"
else
  echo "- earlier design: not measured, $earlier_why"
fi
if [ -n "$earlier_library" ]; then
  echo "- earlier design's library: ${earlier_library#"$source_dir"/}, $earlier's runner built from its own source with -DLAUNCHER_LIBC=glibc -DLAUNCHER_STATIC=OFF -DBUILD_SHARED_LIBS=ON, loaded by the library benchmarks beside this tree's (linked in statically)"
else
  echo "- earlier design's library: not measured, $earlier_library_why"
fi
echo "- the program in the comparisons: ${program#"$source_dir"/}"
echo

# ---- the program against the earlier design and the floor -----------------
echo "## The program against the earlier design and the floor, by kind of stdout"
echo
targets_text=
if [ -n "$earlier_program" ]; then targets_text="program / $earlier ≤ 1.02"; fi
if [ -n "$floor" ]; then targets_text="${targets_text:+$targets_text and }program / floor ≤ 1.05"; fi
echo "Targets, for the reader: ${targets_text:-none without the earlier design and the floor}, with /dev/null, a regular file and a pipe."
echo
"$tools/loop_bench" --stdout=null,file,pipe,fifo,terminal --file="$output_file" --fifo="$output_fifo" \
  "$runs" "$rounds" "$launches" "${comparison[@]}" || failed "the shell loops by kind of stdout"
echo

# ---- memory ---------------------------------------------------------------
echo "## Memory while the program waits"
echo
echo "Targets, for the reader: RssAnon ≤ 16 kB for the static PIE, ≤ 12 kB for the fixed-address program."
echo
# The program as released and at a fixed address, and the floor, first;
# then every other build.
memory=("program ($(kind_of "$program"))=$program")
if [ -n "$fixed" ]; then memory+=("program, not PIE ($(kind_of "$fixed"))=$fixed"); fi
if [ -n "$floor" ]; then memory+=("floor ($(kind_of "$floor"))=$floor"); fi
for entry in "${every[@]}"; do
  case ${entry#*=} in "$program" | "$fixed" | "$floor") ;; *) memory+=("$entry") ;; esac
done
"$tools/memory_bench" "$memory_runs" "${memory[@]}" || failed "RssAnon while waiting"
echo

# ---- the library ----------------------------------------------------------
echo "## The library from one thread, by kind of stdout"
echo
if [ -n "$earlier_library" ]; then
  echo "Target, for the reader: run_shell_command / $earlier ≤ 1.02 with every kind of stdout."
else
  echo "Target, for the reader: none without the earlier design's library."
fi
echo
"$tools/library_bench" --stdout=null,file,pipe,fifo --file="$output_file" --fifo="$output_fifo" \
  "${other_runners[@]}" "$library_rounds" "$runs" ||
  failed "the library from one thread"
echo
echo "## The library from every core, by kind of stdout"
echo
if [ -n "$earlier_library" ]; then
  echo "Targets, for the reader: from every core (15 threads and more), run_shell_command / $earlier"
  echo "≤ 1.00 on /dev/null and a regular file; on a FIFO, run_shell_command / posix_spawn + echo"
  echo "≤ 0.71 at 15 threads and ≤ 0.56 at 30."
else
  echo "Targets, for the reader: on a FIFO, run_shell_command / posix_spawn + echo ≤ 0.71 at 15"
  echo "threads and ≤ 0.56 at 30."
fi
echo
"$tools/concurrent_bench" --stdout=null,file,pipe,fifo --file="$output_file" --fifo="$output_fifo" \
  --threads="$threads" "${other_runners[@]}" "$concurrent_rounds" "$concurrent_calls" ||
  failed "the library from every core"
echo

# ---- instructions ---------------------------------------------------------
# field NAME LINE: the value of NAME=VALUE in a line of count_instructions.
field() { sed -n "s/.*\\b$1=\\([0-9]*\\).*/\\1/p" <<<"$2"; }

base=$("$tools/count_instructions" 0 /bin/true)
padded=$("$tools/count_instructions" "$extra" /bin/true)
echo "## Instructions"
echo
echo "User-space instructions, single-stepped under ptrace: the launcher from its first"
echo "instruction to its exit, its child from its creation to its execve of /bin/sh."
echo "Environment: $(field env_vars "$base") variables, $(field env_bytes "$base") bytes;"
echo "padded: $(field env_vars "$padded") variables, $(field env_bytes "$padded") bytes."
echo "callgrind counts the launcher alone (children not traced), as a cross-check."
echo "Targets: both processes ≤ 5,000, ≤ 10,000 padded."
echo
echo "| build | launcher | child | both | padded: launcher | child | both | callgrind, launcher |"
echo "|---|---|---|---|---|---|---|---|"
for entry in "${every[@]}"; do
  label=${entry%%=*} p=${entry#*=}
  n=$("$tools/count_instructions" 0 "$p" true)
  x=$("$tools/count_instructions" "$extra" "$p" true)
  np=$(field parent "$n") nc=$(field child "$n")
  xp=$(field parent "$x") xc=$(field child "$x")
  # A count only from a run that succeeded: valgrind refuses clone3, which
  # the floor has no way around.
  cg=n/a
  if command -v valgrind >/dev/null; then
    if cg_out=$(valgrind --tool=callgrind --trace-children=no --callgrind-out-file=/dev/null \
      "$p" true 2>&1 >/dev/null); then
      cg=$(sed -n 's/.*Collected : //p' <<<"$cg_out")
    else
      cg="n/a: fails under valgrind"
    fi
  fi
  printf '| %s | %d | %d | %d | %d | %d | %d | %s |\n' "$label" \
    "$np" "$nc" $((np + nc)) "$xp" "$xc" $((xp + xc)) "${cg:-n/a}"
done
# The references are the timing tools' own: `peer` and `sh` stand for them.
peer=$(LANG=C LC_ALL='' LC_CTYPE='' "$tools/count_instructions" 0 peer 2>/dev/null)
peer_locale=$("$tools/count_instructions" 0 peer 2>/dev/null)
sh_own=$("$tools/count_instructions" 0 sh)
echo
echo "For comparison: the peer env up to its execve of /bin/sh, $(field parent "$peer") with LANG=C,"
echo "$(field parent "$peer_locale") with ${LANG:+LANG=}${LANG:-no LANG}; \`/bin/sh -c true\` whole, $(field parent "$sh_own")."
echo

# With BENCH_PROFILE=1: where each static build's instructions go, by function.
if [ "${BENCH_PROFILE:-0}" = 1 ] && command -v addr2line >/dev/null; then
  profile=$work/profile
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
  echo
fi

# ---- the older timings ----------------------------------------------------
echo "## Start-up from a shell loop, against the shell and the peer"
echo
echo "Targets: launcher / \`sh -c true\` ≤ 1.55; launcher / peer, LANG=C ≤ 0.90."
echo
"$tools/loop_bench" "$runs" "$rounds" "$launches" "${candidates[@]}" ||
  failed "the shell loops against the references"
echo
echo "## CPU work: from a forking parent on one CPU (taskset -c 0)"
echo
taskset -c 0 "$tools/pinned_bench" "$runs" "$pinned_rounds" "$batch" "$extra" "${candidates[@]}" ||
  failed "the pinned parent"
echo "## The library against system(3), by memory the caller holds"
echo
echo "Target: run_shell_command / system(3) ≤ 1.05 at every size."
echo
"$tools/library_bench" "$library_rounds" "$runs" || failed "the library by memory held"
echo
echo "Load after: $(uptime)"
exit $((failures > 0))
