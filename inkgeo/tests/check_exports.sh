#!/usr/bin/env bash
# Lists the dynamic symbols that libInkGeo.so defines and fails when one of
# them is not a GEO_ export. The type descriptions and template instances
# of the standard library (vague linkage, visible by its headers' choice)
# are not ours.
set -euo pipefail
lib=$1
bad=$(nm -D --defined-only --demangle "$lib" | awk '{ $1 = ""; $2 = ""; sub(/^  /, ""); print }' |
  grep -v -E '^((typeinfo (name )?for |vtable for )?std::|typeinfo (name )?for (unsigned )?(long|int|char|void|bool)[ (*)]*\(?\)?$)' |
  grep -v -E '^(GEO_[A-Za-z]+|_init|_fini|_edata|_end|__bss_start)$' || true)
if [ -n "$bad" ]; then
  echo "unexpected exports of $lib:"
  echo "$bad"
  exit 1
fi
count=$(nm -D --defined-only "$lib" | grep -c ' T GEO_' || true)
if [ "$count" -ne 21 ]; then
  echo "expected 21 GEO_ exports, found $count"
  exit 1
fi
echo "exports of $lib: ok"
