#!/usr/bin/env bash
# Builds the browser page into web/dist/: index.html, its style and scripts,
# and huevat.wasm with its loader. Everything comes from Debian: the
# emscripten compiler, and the codecs (zlib, libspng, libjpeg-turbo) built
# for wasm from the release's own source packages, of the same versions the
# program links natively, so a picture decodes and a PNG compresses to the
# same bytes in the browser as on the command line.
#
# The codecs are built once per version and kept under $HUEVAT_WEB_CACHE
# (default ~/.cache/huevat-web), so a fresh clone only compiles the library.
# Objects of the library go to web/build/ (not committed).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=$root/web/build
dist=$root/web/dist
cache=${HUEVAT_WEB_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/huevat-web}
jobs=$(nproc)
started=$SECONDS

SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO=sudo
lock=(-o DPkg::Lock::Timeout=600)

# --- Tools -----------------------------------------------------------------
packages=(emscripten node-acorn dpkg-dev)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  $SUDO apt-get "${lock[@]}" update -q
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get "${lock[@]}" install -y -q "${missing[@]}"
fi
# emscripten's optimizer loads Debian's acorn; a Node from elsewhere does not
# look in Debian's module folder by itself.
export NODE_PATH=/usr/share/nodejs${NODE_PATH:+:$NODE_PATH}
# emcc is Python: Debian's own, whatever python3 comes first on PATH.
export EMSDK_PYTHON=${EMSDK_PYTHON:-/usr/bin/python3}
# emcc needs a writable cache when it builds a system library it lacks.
export EM_CACHE=${EM_CACHE:-/usr/share/emscripten/cache}
[ -w "$EM_CACHE" ] || export EM_CACHE=$cache/emscripten

# --- Codec sources: the release's main archive ------------------------------
. /etc/os-release
codename=${VERSION_CODENAME:?no release codename in /etc/os-release}
sources=(zlib libspng libjpeg-turbo)
if ! apt-cache showsrc "${sources[0]}" 2>/dev/null | grep -q '^Version:'; then
  # Only the release's main archive serves sources (its security archive's
  # are not mirrored), which is what the binaries here are built from too.
  echo "Adding the source archive of Debian $codename"
  $SUDO tee /etc/apt/sources.list.d/huevat-web-src.sources >/dev/null <<EOF
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: $codename
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
EOF
  $SUDO apt-get "${lock[@]}" update -q
fi
version_of() { apt-cache showsrc "$1" | sed -n 's/^Version: //p' | sort -V | tail -1; }
zlib_version=$(version_of zlib)
spng_version=$(version_of libspng)
jpeg_version=$(version_of libjpeg-turbo)
flags=(-O2)
key="zlib-${zlib_version#*:}_spng-${spng_version#*:}_jpeg-${jpeg_version#*:}_$(emcc --version | md5sum | cut -c1-8)_${flags[*]// /}"
codecs=$cache/codecs/$key
if [ ! -f "$codecs/done" ]; then
  echo "Building the codecs for wasm ($key)"
  rm -rf "$codecs"
  mkdir -p "$codecs/src" "$codecs/include" "$codecs/obj"
  # Their output (unsigned-key notes from gpgv among it) only when they fail.
  if ! (cd "$codecs/src" && apt-get source -q --download-only "zlib=$zlib_version" "libspng=$spng_version" \
          "libjpeg-turbo=$jpeg_version" && for dsc in *.dsc; do dpkg-source -x "$dsc"; done) >"$codecs/fetch.log" 2>&1
  then
    cat "$codecs/fetch.log" >&2
    echo "web/build.sh: fetching the codecs' sources failed" >&2
    exit 1
  fi
  z=$(echo "$codecs"/src/zlib-*/)
  s=$(echo "$codecs"/src/libspng-*/)
  j=$(echo "$codecs"/src/libjpeg-turbo-*/)
  cp "$z"/zlib.h "$z"/zconf.h "$s"/spng/spng.h "$codecs/include/"

  # libjpeg-turbo's configuration headers, as its CMake would write them for
  # a 32-bit target without SIMD (its CMake misreads type sizes under emcc).
  jv=${jpeg_version#*:}; jv=${jv%%-*}
  IFS=. read -r ja jb jc <<<"$jv"
  sed -e "s/@JPEG_LIB_VERSION@/62/;s/@VERSION@/$jv/;s/@BITS_IN_JSAMPLE@/8/" \
      -e "s/@LIBJPEG_TURBO_VERSION_NUMBER@/$((ja * 1000000 + jb * 1000 + jc))/" \
      -e 's/#cmakedefine \(C_ARITH_CODING_SUPPORTED\|D_ARITH_CODING_SUPPORTED\|MEM_SRCDST_SUPPORTED\) 1/#define \1 1/' \
      -e 's/#cmakedefine \(.*\)/\/* #undef \1 *\//' "$j/jconfig.h.in" >"$codecs/include/jconfig.h"
  sed -e 's/@BUILD@/huevat-web/;s/@INLINE@/__inline__ __attribute__((always_inline))/;s/@THREAD_LOCAL@//' \
      -e "s/@CMAKE_PROJECT_NAME@/libjpeg-turbo/;s/@VERSION@/$jv/;s/@SIZE_T@/4/" \
      -e 's/#cmakedefine HAVE_BUILTIN_CTZL/#define HAVE_BUILTIN_CTZL/' \
      -e 's/#cmakedefine \(.*\)/\/* #undef \1 *\//' "$j/jconfigint.h.in" >"$codecs/include/jconfigint.h"
  sed -e "s/@COPYRIGHT_YEAR@/2022/" "$j/jversion.h.in" >"$codecs/include/jversion.h"
  cp "$j"/jpeglib.h "$j"/jmorecfg.h "$j"/jerror.h "$codecs/include/"
  jpeg_files=$(sed -n '/^set(JPEG_SOURCES/,/)/p' "$j/CMakeLists.txt" | tr -d '()' | tr ' ' '\n' |
               grep '\.c$' | grep -v '^set')

  # Only the decoding half of libjpeg-turbo: JPEG is read, never written.
  jpeg_files=$(echo "$jpeg_files" | grep -v '^jc\|^jfdct\|^jdatadst' || true)
  jpeg_files+=" jcomapi.c jaricom.c jdarith.c jsimd_none.c"
  # Several files to a call (emcc's own start-up is a good part of a small
  # file's time), $jobs calls at a time.
  {
    for f in adler32 crc32 deflate inffast inflate inftrees trees zutil compress uncompr; do echo "$z/$f.c"; done
    echo "$s/spng/spng.c"
    for f in $jpeg_files; do echo "$j/$f"; done
  } | (cd "$codecs/obj" && xargs -P "$jobs" -n 8 emcc "${flags[@]}" -w -DSPNG_STATIC -I"$codecs/include" -c)
  emar rcs "$codecs/libcodecs.a" "$codecs"/obj/*.o
  touch "$codecs/done"
  echo "Codecs built in $((SECONDS - started)) s"
fi

# --- The library and the glue ----------------------------------------------
mkdir -p "$build" "$dist"
launcher=""
command -v ccache >/dev/null && launcher=ccache
make -s -j"$jobs" -f web/wasm.mk OBJ=web/build/obj CODECS="$codecs" OUT=web/build \
  CXX_LAUNCHER="$launcher"
echo "Library compiled and linked ($((SECONDS - started)) s)"

# --- The page ---------------------------------------------------------------
rm -rf "$dist"
mkdir -p "$dist"
cp "$build/huevat.js" "$build/huevat.wasm" "$dist/"
cp web/page/* "$dist/"
echo "web/dist/ ready in $((SECONDS - started)) s:"
(cd "$dist" && ls -l | awk 'NR > 1 { printf "  %8d  %s\n", $5, $9 }')
