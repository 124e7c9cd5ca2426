#!/usr/bin/env bash
# Builds the fuzz targets with clang (ASan + UBSan + libFuzzer) and runs each one for
# FUZZ_SECONDS (default 25) from its seed corpus, up to JOBS at once. Prints executions and
# edges reached per target; on any finding prints the fuzzer's report and the input (base64)
# and exits non-zero. New inputs go to build/fuzz/work/, never into the checked-in corpus.
#   fuzz/run.sh                    every target
#   fuzz/run.sh crush log_compressor
#   FUZZ_FLAGS="-max_len=65536" FUZZ_SECONDS=600 fuzz/run.sh text_crusher   (extra libFuzzer flags)
set -euo pipefail
cd "$(dirname "$0")/.."
SECS=${FUZZ_SECONDS:-25}
JOBS=${JOBS:-$(nproc)}
CC=${FUZZ_CC:-clang-16}
CXX=${FUZZ_CXX:-clang++-16}
OUT=build/fuzz

build_start=$(date +%s)
CC=$CC CXX=$CXX cmake -S . -B "$OUT" -G Ninja -DCMAKE_BUILD_TYPE=Release -DWISP_BUILD_MODULE=OFF \
  -DWISP_BUILD_TESTS=OFF -DWISP_SANITIZE=address,undefined -DWISP_BUILD_FUZZ=ON >/dev/null
cmake --build "$OUT" -j "$JOBS" --target fuzz_all
echo "fuzz: targets built in $(( $(date +%s) - build_start ))s"

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  targets=(json_roundtrip crush crush_rows compact_document text_crusher log_compressor diff_compressor
           search_compressor content_type token_count secret_rail)
fi

dict_for() {
  case "$1" in
    json_roundtrip|crush|compact_document) echo "-dict=fuzz/dicts/json.dict" ;;
    text_crusher|log_compressor|diff_compressor|search_compressor|content_type|secret_rail)
      echo "-dict=fuzz/dicts/text.dict" ;;
  esac
}

rm -rf "$OUT/logs" "$OUT/findings"
mkdir -p "$OUT/logs" "$OUT/findings"
export ASAN_OPTIONS=detect_leaks=1
export LSAN_OPTIONS=suppressions=$PWD/.ci/lsan.supp
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

run_one() {
  local t=$1 rc=0
  mkdir -p "$OUT/work/$t"
  # shellcheck disable=SC2046
  "$OUT/fuzz/fuzz_$t" -max_total_time="$SECS" -timeout=10 -rss_limit_mb=2560 \
    -print_final_stats=1 -artifact_prefix="$OUT/findings/$t-" $(dict_for "$t") ${FUZZ_FLAGS:-} \
    "$OUT/work/$t" "fuzz/corpus/$t" >"$OUT/logs/$t.log" 2>&1 || rc=$?
  echo "$rc" >"$OUT/logs/$t.rc"
}

start=$(date +%s)
running=0
for t in "${targets[@]}"; do
  [ -x "$OUT/fuzz/fuzz_$t" ] || { echo "fuzz: no target $t" >&2; exit 2; }
  run_one "$t" &
  running=$((running + 1))
  if [ "$running" -ge "$JOBS" ]; then
    wait -n || true
    running=$((running - 1))
  fi
done
wait || true
elapsed=$(( $(date +%s) - start ))

failed=0
passed=0
for t in "${targets[@]}"; do
  log="$OUT/logs/$t.log"
  rc=$(cat "$OUT/logs/$t.rc" 2>/dev/null || echo 99)
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  edges=$(grep -o 'cov: [0-9]*' "$log" | tail -1 | cut -d' ' -f2)
  printf 'fuzz %-18s %10s executions %6s edges  exit %s\n' "$t" "${execs:-?}" "${edges:-?}" "$rc"
  if [ "$rc" = 0 ]; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    echo "---- fuzz_$t report (last 80 lines of $log)"
    tail -n 80 "$log"
    for f in "$OUT/findings/$t"-*; do
      [ -f "$f" ] || continue
      echo "---- finding $f ($(wc -c <"$f") bytes), base64:"
      base64 -w 0 "$f"; echo
    done
  fi
done
echo "fuzz: ${#targets[@]} targets, ${SECS}s each, ${elapsed}s wall"
echo "fuzz: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
