#!/usr/bin/env bash
# Set-up, build, and a short demonstration of the module.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh
PY=${PYTHON:-python3}
"$PY" scripts/demo.py
