#!/usr/bin/env bash
# Installs the build into a temporary prefix and checks it as a host would
# use it. The environment comes from package.cmake.
set -euo pipefail

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
fail() {
  echo "FAIL: $*" >&2
  exit 1
}

"$CMAKE" --install "$BUILD_DIR" --prefix "$prefix" > "$work/install.log"

# Exactly these files: no test, benchmark, internal header or static library.
real=libmorvat_prover.so.$VERSION
cat > "$work/expected" <<LIST
$INCLUDEDIR/morvat_prover.h
$LIBDIR/cmake/morvat_prover/morvat_prover-config-version.cmake
$LIBDIR/cmake/morvat_prover/morvat_prover-config.cmake
$LIBDIR/cmake/morvat_prover/morvat_prover-targets-$BUILD_TYPE.cmake
$LIBDIR/cmake/morvat_prover/morvat_prover-targets.cmake
$LIBDIR/libmorvat_prover.so
$LIBDIR/libmorvat_prover.so.$SOVERSION
$LIBDIR/$real
$LIBDIR/pkgconfig/morvat_prover.pc
LIST
(cd "$prefix" && find . -not -type d | sed 's|^\./||' | LC_ALL=C sort) > "$work/actual"
LC_ALL=C sort -o "$work/expected" "$work/expected"
diff -u "$work/expected" "$work/actual" || fail "installed files differ from the expected list"

lib=$prefix/$LIBDIR
[ -f "$lib/$real" ] && [ ! -L "$lib/$real" ] || fail "$real is not a regular file"
[ "$(readlink "$lib/libmorvat_prover.so.$SOVERSION")" = "$real" ] || fail "libmorvat_prover.so.$SOVERSION does not link to $real"
[ "$(readlink "$lib/libmorvat_prover.so")" = "libmorvat_prover.so.$SOVERSION" ] || fail "libmorvat_prover.so does not link to the soname"

# The soname, and no run path into the build tree.
"$READELF" -d "$lib/$real" > "$work/dynamic"
grep -q "(SONAME).*\[libmorvat_prover.so.$SOVERSION\]" "$work/dynamic" || fail "soname is not libmorvat_prover.so.$SOVERSION"
if grep -Eq '\((RPATH|RUNPATH)\)' "$work/dynamic"; then
  fail "the installed library carries a run path"
fi

# The exports are exactly the functions the installed header declares.
sed -n -E 's/^MORVAT_API .*[ *](morvat_[a-z0-9_]+)\(.*/\1 T/p' "$prefix/$INCLUDEDIR/morvat_prover.h" |
  LC_ALL=C sort > "$work/declared"
[ -s "$work/declared" ] || fail "no function found in the header"
"$NM" -D --defined-only --format=posix "$lib/$real" | awk '{print $1, $2}' | LC_ALL=C sort > "$work/exported"
diff -u "$work/declared" "$work/exported" || fail "the library's exports differ from the header's functions"

# Runs a host beside the build tree's one: the same status, the same report
# (timings aside) and the same messages, with the installed library loaded.
check_host() {
  local name=$1 host=$2
  local readelf_needed
  readelf_needed=$("$READELF" -d "$host" | grep '(NEEDED).*libmorvat_prover' || true)
  [[ $readelf_needed == *"[libmorvat_prover.so.$SOVERSION]"* ]] || fail "$name host does not need the soname"
  # ldd's whole output first: grep -q stops reading at its match, and a
  # writer cut off by that pipe fails the pipeline under pipefail.
  local loaded
  loaded=$(ldd "$host")
  grep -q "libmorvat_prover.so.$SOVERSION => $lib/" <<< "$loaded" || fail "$name host does not load the installed library"
  local code=0 build_code=0
  "$host" "$BUNDLE_DIR" 8 keccak:1 > "$work/$name.out" 2> "$work/$name.err" || code=$?
  "$BUILD_HOST" "$BUNDLE_DIR" 8 keccak:1 > "$work/build.out" 2> "$work/build.err" || build_code=$?
  [ "$code" -eq "$build_code" ] || fail "$name host exits $code, the build tree's host $build_code"
  [ "$code" -le 1 ] || fail "$name host exits $code"
  # Each run's line ends in its time.
  local strip='s/ +[0-9]+\.[0-9]+$//'
  diff -u <(sed -E "$strip" "$work/build.out") <(sed -E "$strip" "$work/$name.out") ||
    fail "$name host reports otherwise than the build tree's"
  diff -u "$work/build.err" "$work/$name.err" || fail "$name host's messages differ from the build tree's"
  grep -q "^libmorvat_prover $VERSION," "$work/$name.out" || fail "$name host does not report version $VERSION"
  grep -Eq '^keccak +8 +1 +32 +[0-9]+ ' "$work/$name.out" || fail "$name host does not report the Keccak proof"
}

# Through pkg-config.
export PKG_CONFIG_PATH=$lib/pkgconfig
[ "$("$PKG_CONFIG" --modversion morvat_prover)" = "$VERSION" ] || fail "pkg-config version is not $VERSION"
[ "$("$PKG_CONFIG" --variable=libdir morvat_prover)" = "$lib" ] || fail "pkg-config libdir is not $lib"
read -r -a pc_flags <<< "$("$PKG_CONFIG" --cflags --libs morvat_prover)"
"$CC" -std=c99 -Wall -Wextra -Werror -pedantic-errors "$SOURCE_DIR/examples/example_host.c" \
  "$SOURCE_DIR/examples/example_witness.c" "$SOURCE_DIR/examples/keccak_witness.c" "${pc_flags[@]}" -Wl,-rpath,"$lib" -o "$work/host_pc"
check_host pkg-config "$work/host_pc"

# Through the CMake package.
"$CMAKE" -S "$SOURCE_DIR/tests/package/consumer" -B "$work/consumer" -G "$GENERATOR" \
  -DCMAKE_MAKE_PROGRAM="$MAKE_PROGRAM" -DCMAKE_C_COMPILER="$CC" -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF -DMORVAT_EXAMPLES_DIR="$SOURCE_DIR/examples" > "$work/consumer.log" ||
  { cat "$work/consumer.log"; fail "the CMake consumer does not configure"; }
found=$(sed -n 's/^morvat_prover_DIR:PATH=//p' "$work/consumer/CMakeCache.txt")
[ "$found" = "$lib/cmake/morvat_prover" ] || fail "the CMake consumer found the package at $found"
"$CMAKE" --build "$work/consumer" > "$work/consumer-build.log" ||
  { cat "$work/consumer-build.log"; fail "the CMake consumer does not build"; }
check_host cmake "$work/consumer/example_host"
echo "installed files, soname, exports, pkg-config and CMake consumers: ok"
