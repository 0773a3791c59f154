#!/bin/sh
# Links objects into the one object of the installed static library:
#   link_static_object.sh LD OBJCOPY READELF OUTPUT OBJECT...
# The objects are linked together (ld -r), sections that no exported name reaches are dropped,
# and every strong hidden symbol is made local, so that the library's calls bind to its own
# definitions and no client symbol can clash with them or stand in for them.  Weak hidden
# symbols (inline functions and template instantiations) stay as they are: they live in COMDAT
# groups that the final link merges with the client's copies, and a local name for a copy the
# linker discards would leave the library's references dangling.
set -eu
ld=$1 objcopy=$2 readelf=$3 out=$4
shift 4
"$ld" -r --gc-sections --gc-keep-exported -o "$out.whole" "$@"
"$readelf" -sW "$out.whole" | awk '$5 == "GLOBAL" && $6 == "HIDDEN" && $7 != "UND" { print $8 }' \
  | sort -u >"$out.local"
"$objcopy" --localize-symbols="$out.local" "$out.whole" "$out"
rm -f "$out.whole" "$out.local"
