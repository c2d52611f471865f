#!/usr/bin/env bash
# Compiles the usage example that opens every public header: C headers as C99 and as C++17, C++
# headers as C++20. The example is the indented block of the header's opening comment that starts
# with "#include <qv/" and runs until the comment's prose resumes. What the example takes from its
# host (an audio source, a frame sink) is declared in <header>_host.h beside this script; the
# standard C headers a host includes anyway come first.
set -euo pipefail
src=$1 cc=$2 cxx=$3 ort_include=$4 work=$5
here=$(dirname "$0")
mkdir -p "$work"
failed=0
for header in "$src"/qv/*.h; do
  name=$(basename "$header" .h)
  [ "$name" = qv_api ] && continue   # the export macro alone, nothing to use
  example=$(awk '
    NR == 1 { c = /^\/\*/ }
    c && NR > 1 && /^ *\*\// { exit }
    !c && !/^\/\// { exit }
    { line = $0; sub(c ? "^(/\\*| \\*) ?" : "^// ?", "", line) }
    !on && line ~ /^ *#include <qv\// { on = 1; match(line, /^ */); indent = RLENGTH }
    on {
      if (line ~ /^ *$/) { print ""; next }
      match(line, /^ */); if (RLENGTH < indent) exit
      print substr(line, indent + 1)
    }' "$header")
  if ! grep -q "^#include <qv/$name.h>" <<<"$example"; then
    echo "$name.h: no example including <qv/$name.h>"; failed=1; continue
  fi
  if head -n1 "$header" | grep -q '^/\*'; then
    host=$'#include <stdio.h>\n#include <stdlib.h>\n#include <stdint.h>\n#include <string.h>'
    builds=("c:$cc:-std=c99" "cc:$cxx:-std=c++17")
  else
    host=$'#include <cstdio>\n#include <cstdlib>\n#include <cstdint>\n#include <cstring>'
    builds=("cc:$cxx:-std=c++20")
  fi
  [ -e "$here/${name}_host.h" ] && host+=$'\n'"#include \"${name}_host.h\""
  for b in "${builds[@]}"; do
    IFS=: read -r ext compiler std <<<"$b"
    unit="$work/$name.$std.$ext"
    printf '%s\n%s\n' "$host" "$example" >"$unit"
    if ! "$compiler" "$std" -pedantic -Werror -fsyntax-only -I"$src" -I"$here" -I"$ort_include" "$unit"; then
      echo "$name.h: its example does not compile as ${std#-std=} ($unit)"; failed=1
    fi
  done
done
exit "$failed"
