#!/usr/bin/env bash
# Fails when libqv_core.so exports a defined symbol outside the qv interface.
set -euo pipefail
symbols=$(nm -D --defined-only "$1")
leaks=$(awk '{print $3}' <<<"$symbols" | c++filt |
        grep -v -E '^(qv_|qv::|typeinfo for qv::|typeinfo name for qv::|vtable for qv::)' || true)
if [ -n "$leaks" ]; then
  echo "symbols outside the qv interface:"; echo "$leaks"; exit 1
fi
grep -q ' T ' <<<"$symbols" || { echo "no exported functions"; exit 1; }
# The render context's constructor is part of the interface too. grep reads to the end: a grep -q
# that stops early would break the pipe under pipefail and fail now and then.
awk '{print $3}' <<<"$symbols" | c++filt | grep '^qv_ctx::qv_ctx(' >/dev/null || { echo "qv_ctx::qv_ctx not exported"; exit 1; }
echo "exports ok"
