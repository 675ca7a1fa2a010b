#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs them.
#   scripts/fuzz.sh TARGET SECONDS   one target (fuzz/TARGET_fuzz.cpp)
#   scripts/fuzz.sh all SECONDS      every target, side by side
#   scripts/fuzz.sh list             the targets
# VORTALY_FUZZ_JOBS (default: the CPUs) caps how many run at once, and the
# build's jobs; extra arguments to the fuzzers (e.g. -print_coverage=1) go
# in VORTALY_FUZZ_ARGS.
# A target's corpus lives in build-fuzz/corpus/TARGET; it starts from the
# seeds that fuzz/seeds/TARGET.sh writes (built from the test fixtures) and
# from fuzz/cases/TARGET/ (inputs of crashes already mended, kept). A
# finding is written to build-fuzz/findings/TARGET/ and fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
dir=build-fuzz

targets() { for f in fuzz/*_fuzz.cpp; do [ -e "$f" ] || continue; basename "$f" _fuzz.cpp; done; }

if [ "${1:-}" = list ]; then targets; exit 0; fi
[ $# -eq 2 ] || { echo "usage: $0 TARGET|all SECONDS | list" >&2; exit 2; }
what=$1 seconds=$2
jobs=${VORTALY_FUZZ_JOBS:-$(nproc)}
read -r -a fuzz_args <<<"${VORTALY_FUZZ_ARGS:-}"

bash scripts/setup-debian.sh
for p in clang libclang-rt-14-dev; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ -n "${missing[*]:-}" ]; then
  as_root=(); [ "$(id -u)" -eq 0 ] || as_root=(sudo)
  DEBIAN_FRONTEND=noninteractive "${as_root[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

CC=clang CXX=clang++ cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVORTALY_FUZZ=ON -DBUILD_TESTING=OFF -DVORTALY_WERROR="${VORTALY_WERROR:-OFF}" >/dev/null
if [ "$what" = all ]; then list=$(targets); else list=$what; fi
cmake --build "$dir" -j "$jobs" --target $(for t in $list; do printf 'fuzz_%s ' "$t"; done)

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

run_one() {
  local t=$1 corpus=$dir/corpus/$1 findings=$dir/findings/$1
  mkdir -p "$corpus" "$findings"
  if [ -f "fuzz/seeds/$t.sh" ] && ! bash "fuzz/seeds/$t.sh" "$corpus" >"$dir/seed-$t.log" 2>&1; then
    echo "$t: seeds not written (see $dir/seed-$t.log)"; tail -20 "$dir/seed-$t.log"; return 1
  fi
  local extra=()
  [ -d "fuzz/cases/$t" ] && extra+=("fuzz/cases/$t")
  # Replay the kept cases first: a regression fails at once.
  if [ ${#extra[@]} -gt 0 ]; then "$dir/fuzz/fuzz_$t" "${extra[@]}"/* >"$dir/replay-$t.log" 2>&1 || { echo "$t: kept case fails again (see $dir/replay-$t.log)"; return 1; }; fi
  if "$dir/fuzz/fuzz_$t" -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=20 \
       -artifact_prefix="$findings/" "${fuzz_args[@]}" "$corpus" "${extra[@]}" >"$dir/fuzz-$t.log" 2>&1; then
    echo "$t: $(grep -E '^Done [0-9]+ runs' "$dir/fuzz-$t.log" | tail -1 || true)"
  else
    echo "$t: FINDING (see $dir/fuzz-$t.log and $findings/)"; tail -40 "$dir/fuzz-$t.log"; return 1
  fi
}

status=0 running=0
for t in $list; do
  if [ "$running" -ge "$jobs" ]; then wait -n || status=1; running=$((running - 1)); fi
  run_one "$t" &
  running=$((running + 1))
done
for _ in $(seq "$running"); do wait -n || status=1; done
exit $status
