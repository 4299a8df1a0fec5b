#!/bin/sh
# Installs the build into a temporary prefix, then builds the C test with cc
# through pkg-config (and a small project through find_package) against
# that installation alone, and runs it.
#   run.sh BUILD_DIR SOURCE_DIR [CC]
set -eu
build=$1
source=$2
cc=${3:-cc}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null

pc=$(find "$prefix" -name huevat.pc)
libdir=$(dirname "$(dirname "$pc")")
for file in "$prefix/bin/huevat" "$prefix/include/huevat/huevat.h" "$libdir/libhuevat.a" \
            "$libdir/libhuevat.so.1" "$libdir/cmake/huevat/huevatConfig.cmake" \
            "$prefix/share/man/man1/huevat.1"; do
  [ -e "$file" ] || { echo "not installed: $file" >&2; exit 1; }
done
# Only the C API leaves the shared library.
others=$(nm -D --defined-only "$libdir/libhuevat.so.1" | awk '$3 !~ /^hv_/ && $2 != "A"')
[ -z "$others" ] || { echo "exported beside hv_*: $others" >&2; exit 1; }

export PKG_CONFIG_PATH="$(dirname "$pc")"
# The header alone, as strict C and as C++.
printf '#include <huevat/huevat.h>\nint main(void) { return hv_strerror(0) == 0; }\n' > "$work/header.c"
"$cc" -std=c99 -pedantic -Werror -Wall -Wextra $(pkg-config --cflags huevat) -c "$work/header.c" -o "$work/header.o"
c++ -x c++ -std=c++17 -pedantic -Werror -Wall $(pkg-config --cflags huevat) -c "$work/header.c" -o "$work/header_cxx.o"

"$cc" -std=c99 -pedantic -Werror -Wall -Wextra "$source/tests/capi/capi_test.c" \
  $(pkg-config --cflags --libs huevat) -pthread -o "$work/capi_test"
mkdir "$work/files"
LD_LIBRARY_PATH="$libdir" "$work/capi_test" "$prefix/bin/huevat" "$source/samples/astronaut.tga" "$work/files"

cmake -S "$source/tests/capi/find_package" -B "$work/package" -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_C_COMPILER="$cc" >/dev/null
cmake --build "$work/package" >/dev/null
LD_LIBRARY_PATH="$libdir" "$work/package/version_shared"
"$work/package/version_static"

# The example of docs/library.md, as it stands there: a PNG to 64 colours
# with light dithering, the same GIF as the program's.
sed -n '/<!-- example begin -->/,/<!-- example end -->/p' "$source/docs/library.md" | sed '/^```\|^<!--/d' \
  > "$work/example.c"
"$cc" -std=c99 -pedantic -Werror -Wall -Wextra "$work/example.c" $(pkg-config --cflags --libs huevat) \
  -o "$work/example"
"$prefix/bin/huevat" -q -d "-i$source/samples/astronaut.tga" "-o(24)$work/files/example.png"
LD_LIBRARY_PATH="$libdir" "$work/example" "$work/files/example.png" "$work/files/example.gif" > "$work/palette.txt"
"$prefix/bin/huevat" -q -d "-i$work/files/example.png" "-o$work/files/example_cli.gif" -c64 +pl
cmp "$work/files/example.gif" "$work/files/example_cli.gif"
[ "$(wc -l < "$work/palette.txt")" -eq 64 ] || { echo "the example printed no palette of 64" >&2; exit 1; }
echo "example of docs/library.md: same GIF as the program's"
