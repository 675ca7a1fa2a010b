#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs them.
#   scripts/fuzz.sh TARGET SECONDS   one target (fuzz/TARGET_fuzz.cpp)
#   scripts/fuzz.sh all SECONDS      every target, side by side
#   scripts/fuzz.sh list             the targets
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

bash scripts/setup-debian.sh
for p in clang libclang-rt-14-dev; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ -n "${missing[*]:-}" ]; then
  as_root=(); [ "$(id -u)" -eq 0 ] || as_root=(sudo)
  DEBIAN_FRONTEND=noninteractive "${as_root[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

CC=clang CXX=clang++ cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVORTALY_FUZZ=ON -DBUILD_TESTING=OFF >/dev/null
if [ "$what" = all ]; then list=$(targets); else list=$what; fi
cmake --build "$dir" --target $(for t in $list; do printf 'fuzz_%s ' "$t"; done)

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

run_one() {
  local t=$1 corpus=$dir/corpus/$1 findings=$dir/findings/$1
  mkdir -p "$corpus" "$findings"
  if [ -f "fuzz/seeds/$t.sh" ]; then bash "fuzz/seeds/$t.sh" "$corpus" >"$dir/seed-$t.log" 2>&1; fi
  local extra=()
  [ -d "fuzz/cases/$t" ] && extra+=("fuzz/cases/$t")
  # Replay the kept cases first: a regression fails at once.
  if [ ${#extra[@]} -gt 0 ]; then "$dir/fuzz/fuzz_$t" "${extra[@]}"/* >"$dir/replay-$t.log" 2>&1 || { echo "$t: kept case fails again (see $dir/replay-$t.log)"; return 1; }; fi
  if "$dir/fuzz/fuzz_$t" -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=20 \
       -artifact_prefix="$findings/" "$corpus" "${extra[@]}" >"$dir/fuzz-$t.log" 2>&1; then
    echo "$t: $(grep -E '^Done [0-9]+ runs' "$dir/fuzz-$t.log" | tail -1 || true)"
  else
    echo "$t: FINDING (see $dir/fuzz-$t.log and $findings/)"; tail -40 "$dir/fuzz-$t.log"; return 1
  fi
}

status=0 pids=()
for t in $list; do run_one "$t" & pids+=($!); done
for p in "${pids[@]}"; do wait "$p" || status=1; done
exit $status
