#!/usr/bin/env bash
# Installs the build into a temporary prefix, checks what landed there, builds the example client
# against that install in every way a user may (C and C++, shared and static, pkg-config and the
# CMake package), each with functions named like the platform's services beside it, and runs each
# build against the installed morvad in a private VDC and runtime directory.  Leaves nothing
# behind.
#   install_test.sh BUILD_DIR SOURCE_DIR [EXTRA_CFLAGS]
# EXTRA_CFLAGS carries the sanitizer flags of a sanitizer build, whose installed library needs them.
set -euo pipefail
. "$(dirname "$0")/example_run.sh"

prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null

for f in bin/morva sbin/morvad include/morva/morva.h include/morva/layout.h include/morva/records.h \
         include/morva/transport.h include/morva/catalogue.h include/morva/api.h \
         lib/systemd/system/morvad.service share/man/man1/morva.1 share/man/man8/morvad.8; do
  [ -e "$prefix/$f" ] || fail "$f was not installed"
done
pc=$(find "$prefix" -name morva.pc | head -1)
[ -n "$pc" ] || fail "no morva.pc"
libdir=$(dirname "$(dirname "$pc")")
for f in libmorva.so libmorva.a cmake/morva/morvaConfig.cmake; do
  [ -e "$libdir/$f" ] || fail "no $f in $libdir"
done
# One library: the platform is inside libmorva, so a client finds everything it needs through the
# one rpath or path entry that finds libmorva itself.
[ -z "$(find "$prefix" -name 'libmorva_platform*')" ] || fail "a separate platform library was installed"
needed=$(readelf -d "$libdir/libmorva.so" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
grep -q morva <<<"$needed" && fail "libmorva.so needs another library of ours: $needed"
unit=$prefix/lib/systemd/system/morvad.service
grep -q "ExecStart=$prefix/sbin/morvad " "$unit" || fail "the unit does not start the installed morvad"
# The unit is sound and sandboxed, where this host can judge it.
if command -v systemd-analyze >/dev/null && systemd-analyze security --help 2>/dev/null | grep -q -- --offline; then
  exposure=$(systemd-analyze security --offline=yes "$unit" 2>&1 | sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\).*/\1/p')
  [ -n "$exposure" ] || fail "systemd-analyze gave no exposure for the unit"
  awk -v e="$exposure" 'BEGIN { exit !(e < 3) }' || fail "the unit's exposure is $exposure, not below 3"
  verify=$(systemd-analyze verify --man=no "$unit" 2>&1) || fail "the unit does not verify: $verify"
else
  echo "systemd-analyze security --offline is not available here: the unit's exposure is not checked"
fi

# The builds, as a user makes them: nothing from the source tree but the example's sources.
export PKG_CONFIG_PATH=$(dirname "$pc")
c_sources=("$src/examples/client.c" "$here/clashing_names.c")
cxx_sources=("${c_sources[@]}" "$here/cxx_runtime_user.cc")
cflags=(-Wall -Wextra -Werror -pedantic $extra)
built=()
pkg_config_build() {  # LANGUAGE KIND
  local lang=$1 kind=$2 out=$work/client-$1-$2-pkgconfig compiler libs
  if [ "$kind" = shared ]; then
    libs=($(pkg-config --libs morva) -Wl,-rpath,"$libdir")
  elif [ -z "$extra" ]; then
    libs=($(pkg-config --static --libs morva) -static)
  else
    # The sanitizers' runtimes do not link statically: the library static, the rest shared.
    libs=($(pkg-config --libs-only-L morva) -Wl,-Bstatic -lmorva -Wl,-Bdynamic
          $(pkg-config --static --libs-only-l morva | sed 's/-lmorva\b//'))
  fi
  if [ "$lang" = c ]; then
    cc -std=c11 "${cflags[@]}" $(pkg-config --cflags morva) "${c_sources[@]}" "${libs[@]}" -o "$out" \
      || fail "$lang $kind build with pkg-config"
  else
    c++ -std=c++17 "${cflags[@]}" $(pkg-config --cflags morva) -x c++ "${cxx_sources[@]}" "${libs[@]}" -o "$out" \
      || fail "$lang $kind build with pkg-config"
  fi
  built+=("$out")
}
cmake_build() {  # LANGUAGE KIND
  local lang=$1 kind=$2 dir=$work/cmake-$1-$2 language target sources
  if [ "$lang" = c ]; then language=C; sources="${c_sources[*]}"; else language=CXX; sources="${cxx_sources[*]}"; fi
  if [ "$kind" = shared ]; then target=morva; else target=morva_static; fi
  cmake -S "$here/consumer" -B "$dir" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" -DCONSUMER_LANGUAGE=$language \
    -DMORVA_TARGET=$target -DCLIENT_SOURCES="${sources// /;}" -DCMAKE_BUILD_RPATH="$libdir" \
    -DCMAKE_${language}_FLAGS="${cflags[*]}" >"$dir.log" 2>&1 || fail "$lang $kind configure with CMake: $(tail -5 "$dir.log")"
  cmake --build "$dir" >>"$dir.log" 2>&1 || fail "$lang $kind build with CMake: $(tail -5 "$dir.log")"
  built+=("$dir/client")
}
for lang in c c++; do
  for kind in shared static; do
    pkg_config_build $lang $kind
    cmake_build $lang $kind
  done
done
file -L "${built[@]}" | grep -q 'statically linked' || [ -n "$extra" ] || fail "no fully static build"

# Run each against the installed server.
start_server "$prefix/sbin/morvad" "$prefix/bin/morva" "$work" 600
expect_example "${built[@]}"
stop_server
echo "install; C and C++ clients, shared and static, through pkg-config and CMake (${#built[@]} builds), each run: ok"
