#!/usr/bin/env bash
# Every installed header compiles on its own, as C11 and as C++11 to C++20, under the strictest
# warnings a client may build with.  Usage: check_headers.sh CC CXX include/
set -euo pipefail
cc=$1
cxx=$2
include=$3
flags=(-Wall -Wextra -Werror -pedantic -fsyntax-only -I"$include")
status=0
headers=("$include"/morva/*.h)
[ ${#headers[@]} -gt 0 ] && [ -e "${headers[0]}" ] || { echo "no headers in $include/morva"; exit 1; }
for header in "${headers[@]}"; do
  name=morva/$(basename "$header")
  for std in c11 c17; do
    out=$(printf '#include <%s>\nint main(void) { return 0; }\n' "$name" | "$cc" -std=$std "${flags[@]}" -x c - 2>&1) \
      || { echo "$name as $std:"; echo "$out"; status=1; }
  done
  for std in c++11 c++14 c++17 c++20; do
    out=$(printf '#include <%s>\nint main() { return 0; }\n' "$name" | "$cxx" -std=$std "${flags[@]}" -x c++ - 2>&1) \
      || { echo "$name as $std:"; echo "$out"; status=1; }
  done
done
[ $status = 0 ] && echo "${#headers[@]} headers clean as C11, C17 and C++11 to C++20"
exit $status
