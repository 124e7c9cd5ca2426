#!/usr/bin/env bash
# Installs what is missing on a fresh machine: Debian build packages, then Python packages.
set -euo pipefail

# unicode-data: the 15.0 character database the Unicode tests compare with; locales: the
# decimal-comma locale the marker tests generate; clang-16 with its runtimes: libFuzzer, ASan
# and UBSan for the fuzz targets (Debian's default clang-14 cannot compile std::source_location).
debs=(build-essential pkg-config libssl-dev zlib1g-dev libgtest-dev libgmock-dev libbenchmark-dev
      unicode-data locales clang-16 libclang-rt-16-dev)
missing=()
for p in "${debs[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}"
fi

PY=${PYTHON:-python3}
pips=()
for entry in "scikit-build-core:scikit_build_core" "cmake:cmake" "ninja:ninja" "pytest:pytest" \
            "tiktoken:tiktoken" "regex:regex" "numpy:numpy"; do
  pkg=${entry%%:*}; mod=${entry##*:}
  "$PY" -c "import $mod" >/dev/null 2>&1 || pips+=("$pkg")
done
if [ ${#pips[@]} -gt 0 ]; then
  "$PY" -m pip install -q "${pips[@]}"
fi
