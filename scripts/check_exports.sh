#!/usr/bin/env bash
# Checks the visible names of one of our shared libraries:
#   check_exports.sh LIB OWN_NAMES_REGEX REQUIRED_NAME...
# Fails when LIB defines a dynamic symbol that is neither one of ours
# (matching OWN_NAMES_REGEX, an extended regex over the demangled name) nor
# a type description or template instance of an outside library (the
# standard library, tinyxml2, TBB: vague linkage, visible by their headers'
# choice, more of them in the sanitizer builds; a function template instance
# shows its return type first: "void std::deque<...>::..."), or when one of the
# REQUIRED_NAMEs (demangled names, matched as fixed text) is missing. The
# accessor of the interval settings that every copy of the base helpers
# exports (base/gmhelper/gm_interval.h) is everyone's, and required of a
# library that carries a copy (a version script may hide it).
set -euo pipefail
lib=$1
own=$2
shift 2
names=$(nm -D --defined-only --demangle "$lib" | awk '{ $1 = ""; $2 = ""; sub(/^  /, ""); print }')
bad=$(echo "$names" |
  grep -v -E '^((typeinfo (name )?for |vtable for |[A-Za-z_]+[*&]* )?(std|tinyxml2|tbb)::|typeinfo (name )?for (unsigned )?(long|int|char|void|bool)[ (*)]*\(?\)?$)' |
  grep -v -E "^(_init|_fini|_edata|_end|__bss_start|gm_interval_settings)\$" |
  grep -v -E "$own" || true)
if [ -n "$bad" ]; then
  echo "unexpected exports of $lib:"
  echo "$bad"
  exit 1
fi
for name in "$@"; do
  # A here-string, not a pipe: grep -q leaves early and the writer of a pipe
  # would die of SIGPIPE, which pipefail reports as a missing name.
  grep -q -F -- "$name" <<<"$names" || { echo "$name is not exported by $lib"; exit 1; }
done
# A copy of the interval helpers shows in the full symbol table, which our
# libraries keep (not stripped).
if nm --defined-only "$lib" 2>/dev/null | grep -q ' _ZNK10GMInterval2msEv$'; then
  grep -q -x -F gm_interval_settings <<<"$names" ||
    { echo "$lib has a copy of the interval helpers but hides gm_interval_settings"; exit 1; }
fi
echo "exports of $lib: ok"
