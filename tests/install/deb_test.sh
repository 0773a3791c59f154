#!/usr/bin/env bash
# Builds the Debian packages with cpack, unpacks them into a scratch root (dpkg -x), checks their
# names, contents and dependencies, builds the example client against the unpacked libmorva-dev
# and runs it against the unpacked morvad.  Leaves nothing behind.
#   deb_test.sh BUILD_DIR SOURCE_DIR [EXTRA_CFLAGS]
set -euo pipefail
. "$(dirname "$0")/example_run.sh"

command -v dpkg-deb >/dev/null || fail "dpkg-deb is missing (scripts/deps package)"
(cd "$build" && cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/debs") >"$work/cpack.log" 2>&1 \
  || fail "cpack: $(tail -5 "$work/cpack.log")"
version=$(sed -n 's/^set(CPACK_PACKAGE_VERSION "\(.*\)")$/\1/p' "$build/CPackConfig.cmake")
root=$work/root
for package in libmorva0 libmorva-dev morvad; do
  deb=$(ls "$work/debs/${package}_${version}_"*.deb 2>/dev/null | head -1)
  [ -n "$deb" ] || fail "no package $package: $(ls "$work/debs")"
  depends=$(dpkg-deb -f "$deb" Depends)
  case $package in
    libmorva0) contents=(usr/lib/libmorva.so.0) ;;
    libmorva-dev) contents=(usr/include/morva/morva.h usr/lib/libmorva.so usr/lib/libmorva.a
                            usr/lib/pkgconfig/morva.pc usr/lib/cmake/morva/morvaConfig.cmake) ;;
    morvad) contents=(usr/sbin/morvad usr/bin/morva usr/lib/systemd/system/morvad.service
                      usr/lib/sysusers.d/morva.conf usr/share/man/man8/morvad.8) ;;
  esac
  if [ "$package" != libmorva0 ]; then
    grep -qF "libmorva0 (= $version)" <<<"$depends" || fail "$package does not depend on its libmorva0: $depends"
  fi
  dpkg -x "$deb" "$root"
  for f in "${contents[@]}"; do
    [ -e "$root/$f" ] || fail "$f is not in $package"
  done
done
# Each file belongs to exactly one package.
dups=$(for deb in "$work"/debs/*.deb; do dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $6}'; done | sort | uniq -d)
[ -z "$dups" ] || fail "files in more than one package: $dups"
# The packaged (stripped) libraries export what the built ones do: only the public headers' names.
"$src/tests/symbols/check_exports.sh" "$root/usr/include/morva" "$root/usr/lib/libmorva.so.0" \
  "$root/usr/lib/libmorva.a" || fail "the packaged libraries export more than their headers declare"
grep -q '^ExecStart=/usr/sbin/morvad ' "$root/usr/lib/systemd/system/morvad.service" \
  || fail "the packaged unit does not start /usr/sbin/morvad"

# The example as a user of the unpacked -dev package builds it, run against the unpacked server.
export PKG_CONFIG_PATH=$root/usr/lib/pkgconfig
cc -std=c11 -Wall -Werror $extra "$src/examples/client.c" $(pkg-config --cflags --libs morva) \
   -Wl,-rpath,"$root/usr/lib" -o "$work/client" || fail "the example does not build against libmorva-dev"
start_server "$root/usr/sbin/morvad" "$root/usr/bin/morva" "$work" 750
expect_example "$work/client"
stop_server
echo "libmorva0, libmorva-dev and morvad $version built, unpacked, and the example run against them: ok"
