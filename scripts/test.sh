#!/usr/bin/env bash
# Set-up, build, and every test: the C++ tests (ctest) and the Python tests (pytest).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh
PY=${PYTHON:-python3}
JOBS=${JOBS:-$(nproc)}

cmake -S . -B build/cpp -G Ninja -DCMAKE_BUILD_TYPE=Release -DWISP_BUILD_TESTS=ON \
  -DWISP_BUILD_MODULE=OFF -DPython3_EXECUTABLE="$(command -v "$PY")" >/dev/null
cmake --build build/cpp -j "$JOBS"
ctest --test-dir build/cpp -j "$JOBS" --output-on-failure

# pytest's exit code 5 (no tests collected) is a failure here, as any other non-zero code; so
# is a probe tool that was not built (the tests would otherwise skip).
export WISP_REQUIRE_PROBES=1
export WISP_COUNT_TOKENS="$PWD/build/cpp/count_tokens"
export WISP_UNICODE_DUMP="$PWD/build/cpp/unicode_dump"
export WISP_TEXT_PROBE="$PWD/build/cpp/text_probe"
export WISP_FRAME_PROBE_DIR="$PWD/build/cpp/frame_probe"
"$PY" -m pytest -q tests
