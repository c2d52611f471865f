#!/usr/bin/env bash
# Fails when libqv_core.so exports a defined symbol outside the qv interface.
set -euo pipefail
lib=$1
leaks=$(nm -D --defined-only "$lib" | awk '{print $3}' | c++filt |
        grep -v -E '^(qv_|qv::|typeinfo for qv::|typeinfo name for qv::|vtable for qv::)' || true)
if [ -n "$leaks" ]; then
  echo "symbols outside the qv interface:"; echo "$leaks"; exit 1
fi
nm -D --defined-only "$lib" | grep -q ' T ' || { echo "no exported functions"; exit 1; }
echo "exports ok"
