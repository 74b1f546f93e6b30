#!/usr/bin/env bash
# Builds the third-party libraries of the Windows product for mingw-w64, from
# source, once: static Qt 5.15.8 (qtbase + QtSerialPort), libcurl 7.88.1 with
# Schannel and nghttp2 1.52.0 (HTTP/2), libnfc 1.8.0 with its serial (UART)
# drivers and SQLite 3.40.1.
# libnfc's USB drivers need libusb, which Debian does not build for mingw:
# USB readers of the ACR122 class are reached through PC/SC on Windows.
#
#   windows-deps.sh [--paths] [--sources DIR] [qt|curl|libnfc|sqlite ...]
#
# Each library lands in its own folder of a cache outside the work tree
# (ORVANE_CACHE, default ~/.cache/orvane), named by a key of its version,
# source checksum, flags and compiler version (curl's also of its build steps
# and our patches), so a fresh clone on the same machine reuses it. --paths
# only prints the folders (CMake's prefix path).
# Sources: Debian's source packages (apt-get source), else tarballs from DIR
# (default ORVANE_THIRD_PARTY, else the project's third_party/) checked
# against DIR/SHA256SUMS.
#
# Clones may share a cache: one build at a time holds its lock (a second one
# waits and says so), and a library's folder appears, by a rename, only once
# it is complete.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
CACHE="${ORVANE_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/orvane}/mingw"
case "$CACHE" in /*) ;; *) CACHE="$PWD/$CACHE" ;; esac   # the staging paths append it
SOURCES="${ORVANE_THIRD_PARTY:-}"
JOBS="${ORVANE_DEPS_JOBS:-${ORVANE_JOBS:-$(nproc 2>/dev/null || echo 2)}}"
TRIPLE=x86_64-w64-mingw32
RECIPE=1   # bump when a build step below changes in a way the flags do not show

QT_VERSION=5.15.8
CURL_VERSION=7.88.1
NGHTTP2_VERSION=1.52.0
LIBNFC_VERSION=1.8.0
SQLITE_VERSION=3.40.1

QT_FLAGS=(-xplatform win32-g++ -device-option CROSS_COMPILE=$TRIPLE-
  -static -static-runtime -release -opensource -confirm-license -nomake examples -nomake tests
  -no-opengl -no-dbus -no-icu -no-openssl -no-vulkan -no-direct2d
  -qt-zlib -qt-libpng -qt-libjpeg -qt-pcre -qt-freetype -qt-harfbuzz
  -no-feature-sql -no-feature-concurrent -no-feature-xml -no-feature-printer -no-feature-sqlmodel
  -no-feature-testlib
  # Debian's dfsg tarball has no src/3rdparty/wintab.
  -no-feature-tabletevent
  # Parts of Qt the program never uses: less to build on a cold cache.
  -no-feature-graphicsview -no-feature-mdiarea -no-feature-dockwidget -no-feature-calendarwidget
  -no-feature-colordialog -no-feature-fontdialog -no-feature-filedialog -no-feature-wizard
  -no-feature-errormessage -no-feature-undocommand -no-feature-columnview -no-feature-fontcombobox
  -no-feature-lcdnumber -no-feature-dial -no-feature-splashscreen -no-feature-keysequenceedit
  -no-feature-syntaxhighlighter -no-feature-datawidgetmapper -no-feature-commandlinkbutton
  -no-feature-pdf -no-feature-textmarkdownreader -no-feature-textmarkdownwriter -no-feature-movie
  -no-feature-bearermanagement -no-feature-networkdiskcache -no-feature-ftp -no-feature-http
  -no-feature-dnslookup)
CURL_FLAGS=(-DCURL_USE_SCHANNEL=ON -DBUILD_SHARED_LIBS=OFF -DCURL_STATICLIB=ON -DBUILD_CURL_EXE=OFF
  -DBUILD_TESTING=OFF -DCURL_USE_LIBSSH2=OFF -DUSE_LIBIDN2=OFF -DCURL_ZLIB=OFF -DCURL_USE_LIBPSL=OFF
  -DENABLE_UNICODE=ON -DCURL_CA_BUNDLE=none -DCURL_CA_PATH=none -DCURL_DISABLE_LDAP=ON
  -DENABLE_MANUAL=OFF -DUSE_NGHTTP2=ON)
# Debian's patches that choose another TLS library.
CURL_SKIP_PATCHES=(90_gnutls.patch 99_nss.patch)
# Ours, after Debian's: Schannel's ALPN under mingw-w64 (curl 7.88 offers h2 with
# MSVC only), and under wine, where the HTTP/2 checks run.
CURL_PATCHES=("$ROOT/cmake/patches/curl-schannel-alpn-mingw.patch"
  "$ROOT/cmake/patches/curl-schannel-alpn-wine.patch")
# The library only, static, linked into libcurl.a's users through curl's CMake files.
NGHTTP2_FLAGS=(-DENABLE_LIB_ONLY=ON -DENABLE_STATIC_LIB=ON -DENABLE_SHARED_LIB=OFF -DENABLE_DOC=OFF
  -DENABLE_FAILMALLOC=OFF -DBUILD_TESTING=OFF
  # Its clock from GetTickCount64: with winpthreads' clock_gettime found as well,
  # Debian's nghttp2_time.c calls a fallback it then leaves out.
  -DHAVE_CLOCK_GETTIME=OFF)
# Configuration files stay on: without them libnfc ignores LIBNFC_DEFAULT_DEVICE,
# the one way to name a front-end on a COM port; their folder is the
# install folder, which only administrators can write.
LIBNFC_FLAGS=(-DBUILD_SHARED_LIBS=OFF -DBUILD_EXAMPLES=OFF -DBUILD_UTILS=OFF
  -DLIBNFC_CONFFILES_MODE=ON "-DLIBNFC_SYSCONFDIR=C:/Program Files/Orvane/libnfc"
  -DLIBNFC_DRIVER_PN532_UART=ON -DLIBNFC_DRIVER_ARYGON=ON -DLIBNFC_DRIVER_ACR122S=ON
  -DLIBNFC_DRIVER_ACR122_USB=OFF -DLIBNFC_DRIVER_PN53X_USB=OFF -DLIBNFC_DRIVER_PCSC=OFF
  -DLIBNFC_DRIVER_ACR122_PCSC=OFF -DLIBNFC_DRIVER_PN532_I2C=OFF -DLIBNFC_DRIVER_PN532_SPI=OFF)
# The amalgamation, compiled as one file; the program loads no extensions.
SQLITE_FLAGS=(-O2 -DSQLITE_THREADSAFE=1 -DSQLITE_OMIT_LOAD_EXTENSION=1)

say() { echo "windows-deps: $*" >&2; }
die() { say "$*"; exit 1; }

paths_only=0
only=()
while [ $# -gt 0 ]; do
  case "$1" in
    --paths) paths_only=1 ;;
    --sources) SOURCES="$2"; shift ;;
    qt|curl|libnfc|sqlite) only+=("$1") ;;
    *) die "unknown argument $1" ;;
  esac
  shift
done
[ -n "$SOURCES" ] || SOURCES="$ROOT/third_party"

# Qt's CROSS_COMPILE prefix and CMake need the posix thread model under the
# plain names: a private folder of wrappers first on PATH, the system's
# alternatives untouched.
WRAPPERS="$CACHE/bin"
make_wrappers() {
  mkdir -p "$WRAPPERS"
  local t
  for t in gcc g++ c++ cpp gcc-ar gcc-nm gcc-ranlib; do
    local real="/usr/bin/$TRIPLE-$t-posix"
    [ -x "$real" ] || continue
    printf '#!/bin/sh\nexec %s "$@"\n' "$real" >"$WRAPPERS/$TRIPLE-$t.tmp"
    chmod +x "$WRAPPERS/$TRIPLE-$t.tmp"
    mv "$WRAPPERS/$TRIPLE-$t.tmp" "$WRAPPERS/$TRIPLE-$t"
  done
}

compiler_id() {
  "$TRIPLE-g++-posix" --version | head -n1
  dpkg-query -W -f='${Version}\n' mingw-w64-x86-64-dev g++-mingw-w64-x86-64-posix 2>/dev/null || true
}

key_of() { { echo "$RECIPE"; printf '%s\n' "$@"; compiler_id; } | sha256sum | cut -c1-12; }

# --- sources -------------------------------------------------------------

DOWNLOADS="$CACHE/downloads"

# Adds a deb-src entry (a copy of debian.sources' first stanza) when apt has none.
ensure_deb_src() {
  grep -rqs '^Types:.*deb-src\|^deb-src ' /etc/apt/sources.list /etc/apt/sources.list.d/ && return 0
  [ -f /etc/apt/sources.list.d/debian.sources ] || return 1
  [ "$(id -u)" -eq 0 ] || return 1
  say "adding a deb-src entry to apt"
  awk 'BEGIN{RS=""} NR==1{sub(/Types:[^\n]*/, "Types: deb-src"); print; exit}' \
    /etc/apt/sources.list.d/debian.sources >/etc/apt/sources.list.d/orvane-deb-src.sources
  apt-get -o DPkg::Lock::Timeout=600 update -qq
}

# Fetches Debian's source package $1 into DOWNLOADS (once); fails quietly.
apt_source() {
  local pkg="$1"
  compgen -G "$DOWNLOADS/${pkg}_*.dsc" >/dev/null && return 0
  ensure_deb_src || return 1
  mkdir -p "$DOWNLOADS"
  (cd "$DOWNLOADS" && apt-get source --download-only "$pkg" >/dev/null 2>&1) || return 1
}

# Prints the path of tarball $1 from the sources folder, verified.
from_folder() {
  local name="$1"
  [ -n "$SOURCES" ] && [ -f "$SOURCES/$name" ] || return 1
  (cd "$SOURCES" && grep " $name\$" SHA256SUMS | sha256sum -c --quiet -) >&2 ||
    die "$SOURCES/$name does not match SHA256SUMS"
  echo "$SOURCES/$name"
}

# Unpacks into $2 the source of Debian package $1 (orig tarball, and patches
# into $2/debian when $3 = with-debian), else tarball $4 from the folder.
unpack() {
  local pkg="$1" dest="$2" debian="$3" tarball="${4:-}" orig
  mkdir -p "$dest"
  if apt_source "$pkg"; then
    orig=$(compgen -G "$DOWNLOADS/${pkg}_*.orig.tar.*" | grep -v '\.asc$' | head -n1)
    tar xf "$orig" -C "$dest" --strip-components=1
    if [ "$debian" = with-debian ]; then
      tar xf "$(compgen -G "$DOWNLOADS/${pkg}_*.debian.tar.*" | head -n1)" -C "$dest"
    fi
    say "$pkg from Debian's source package $(basename "$orig")"
  elif [ -n "$tarball" ] && orig=$(from_folder "$tarball"); then
    tar xf "$orig" -C "$dest" --strip-components=1
    say "$pkg from $orig"
  else
    die "no source for $pkg: neither apt-get source nor ${tarball:-a tarball} in ${SOURCES:-no folder}"
  fi
}

# --- builds --------------------------------------------------------------

# The lock holder's build trees and staging folders (not work/, which older
# versions of this script used without a lock).
WORK="$CACHE/tmp"

# Builds library $2 (build function) for prefix $1 unless the cache has it.
# The function installs into $3, a staging folder that stands for the prefix
# (DESTDIR/INSTALL_ROOT, so every path inside names the real prefix); the
# staging folder is renamed to the prefix once complete.
cached() {
  local prefix="$1" fn="$2" start=$SECONDS name
  name="$(basename "$prefix")"
  if [ -f "$prefix/.complete" ]; then
    say "cached: $name"
    return 0
  fi
  say "building $name (-j$JOBS)"
  local work="$WORK/$name" stage="$WORK/$name.stage"
  rm -rf "$prefix" "$work" "$stage"
  mkdir -p "$work" "$stage"
  "$fn" "$work" "$prefix" "$stage$prefix"
  touch "$stage$prefix/.complete"
  mv "$stage$prefix" "$prefix"
  rm -rf "$work" "$stage"
  say "built $name in $((SECONDS - start)) s"
}

# True once process $1 has ended, false after $2 seconds of it running.
wait_for_exit() {
  local end=$((SECONDS + $2))
  while kill -0 "$1" 2>/dev/null; do
    [ "$SECONDS" -lt "$end" ] || return 1
    sleep 1
  done
}

build_qtbase() {
  local work="$1" prefix="$2" dest="$3"
  unpack qtbase-opensource-src "$work/src" no-debian "qtbase-everywhere-opensource-src-$QT_VERSION.tar.xz"
  mkdir -p "$work/build"
  say "qtbase: configure"
  # MAKEFLAGS: configure builds qmake first, serially without it.
  (cd "$work/build" && MAKEFLAGS="-j$JOBS" "$work/src/configure" -prefix "$prefix" "${QT_FLAGS[@]}" >configure.log 2>&1) ||
    { tail -n 40 "$work/build/configure.log" >&2; die "qtbase configure failed"; }
  # Only now: the libraries building beside configure would run their jobs on top of these.
  small_libraries_done || die "the libraries built beside Qt failed"
  say "qtbase: make (about 1,300 objects)"
  make -C "$work/build" -j"$JOBS" -s >"$work/build/make.log" 2>&1 &
  local make_pid=$! start=$SECONDS
  # A line a minute, so that a long quiet build is not taken for a hung one.
  while ! wait_for_exit "$make_pid" 60; do
    say "qtbase: $(find "$work/build" -name '*.o' | wc -l) objects after $(((SECONDS - start) / 60)) min"
  done
  wait "$make_pid" || { grep -m 20 -B2 -A8 'rror' "$work/build/make.log" >&2; die "qtbase build failed"; }
  make -C "$work/build" -s install INSTALL_ROOT="${dest%"$prefix"}" >/dev/null
}

# Built with qtbase's own build tree (its qmake finds the uninstalled Qt and
# installs into the same staging folder), as the prefix does not exist yet.
build_qtserialport() {
  local work="$1" prefix="$2" dest="$3"
  unpack qtserialport-opensource-src "$work/serialport/src" no-debian "qtserialport-everywhere-src-$QT_VERSION.tar.xz"
  mkdir -p "$work/serialport/build"
  # Without .git qmake skips syncqt and the QtSerialPort headers are missing.
  mkdir -p "$work/serialport/src/.git"
  say "qtserialport: qmake + make"
  (cd "$work/serialport/build" && "$work/build/bin/qmake" ../src >/dev/null && make -s -j"$JOBS" >/dev/null &&
   make -s install INSTALL_ROOT="${dest%"$prefix"}" >/dev/null) || die "qtserialport build failed"
  # The .prl files name qtbase's libraries where they were built.
  grep -rlIZ -- "$work/build/lib/" "$dest" | xargs -0 -r sed -i "s|$work/build/lib/|$prefix/lib/|g"
}

qt_all() {
  build_qtbase "$@"
  build_qtserialport "$@"
}

toolchain_args() {
  echo "-DCMAKE_SYSTEM_NAME=Windows -DCMAKE_SYSTEM_PROCESSOR=x86_64 -DCMAKE_BUILD_TYPE=Release
    -DCMAKE_C_COMPILER=$TRIPLE-gcc-posix -DCMAKE_CXX_COMPILER=$TRIPLE-g++-posix
    -DCMAKE_RC_COMPILER=$TRIPLE-windres -DCMAKE_AR=/usr/bin/$TRIPLE-ar -DCMAKE_RANLIB=/usr/bin/$TRIPLE-ranlib
    -DCMAKE_FIND_ROOT_PATH=/usr/$TRIPLE -DCMAKE_FIND_ROOT_PATH_MODE_PROGRAM=NEVER
    -DCMAKE_FIND_ROOT_PATH_MODE_LIBRARY=ONLY -DCMAKE_FIND_ROOT_PATH_MODE_INCLUDE=ONLY
    -DCMAKE_FIND_ROOT_PATH_MODE_PACKAGE=ONLY"
}

# Applies to source tree $1 Debian's patch series of its debian/ folder, less
# the patches named after it.
debian_patches() {
  local src="$1" p
  shift
  [ -f "$src/debian/patches/series" ] || return 0
  while read -r p; do
    case "$p" in ''|'#'*) continue ;; esac
    [ $# -gt 0 ] && printf '%s\n' "$@" | grep -qx "$p" && continue
    patch -d "$src" -p1 -s <"$src/debian/patches/$p" || die "$(basename "$src"): patch $p failed"
  done <"$src/debian/patches/series"
}

# Into curl's own staging folder: libcurl.a's users link it from there.
build_nghttp2() {
  local work="$1/nghttp2" dest="$3"
  unpack nghttp2 "$work/src" with-debian "nghttp2-$NGHTTP2_VERSION.tar.xz"
  debian_patches "$work/src"
  say "nghttp2: configure + build"
  # shellcheck disable=SC2046
  cmake -S "$work/src" -B "$work/build" $(toolchain_args) -DCMAKE_INSTALL_PREFIX="$dest" \
    "${NGHTTP2_FLAGS[@]}" >"$work/configure.log" 2>&1 || { tail -n 30 "$work/configure.log" >&2; die "nghttp2 configure failed"; }
  cmake --build "$work/build" -j "$JOBS" >"$work/build.log" 2>&1 || { tail -n 30 "$work/build.log" >&2; die "nghttp2 build failed"; }
  cmake --install "$work/build" >/dev/null
}

build_curl() {
  local work="$1" prefix="$2" dest="$3" p
  unpack curl "$work/src" with-debian "curl-$CURL_VERSION.tar.xz"
  debian_patches "$work/src" "${CURL_SKIP_PATCHES[@]}"
  for p in "${CURL_PATCHES[@]}"; do
    patch -d "$work/src" -p1 -s <"$p" || die "curl: patch $(basename "$p") failed"
  done
  say "curl: configure + build"
  # NGHTTP2_STATICLIB: nghttp2.h declares dllimport symbols without it.
  # shellcheck disable=SC2046
  cmake -S "$work/src" -B "$work/build" $(toolchain_args) -DCMAKE_INSTALL_PREFIX="$prefix" \
    "${CURL_FLAGS[@]}" -DCMAKE_C_FLAGS=-DNGHTTP2_STATICLIB \
    -DNGHTTP2_INCLUDE_DIR="$dest/include" -DNGHTTP2_LIBRARY="$dest/lib/libnghttp2.a" \
    >"$work/configure.log" 2>&1 || { tail -n 30 "$work/configure.log" >&2; die "curl configure failed"; }
  cmake --build "$work/build" -j "$JOBS" >"$work/build.log" 2>&1 || { tail -n 30 "$work/build.log" >&2; die "curl build failed"; }
  DESTDIR="${dest%"$prefix"}" cmake --install "$work/build" >/dev/null
  # curl's CMake and pkg-config files name nghttp2 where it was staged.
  grep -rlIZ -- "$dest" "$dest" | xargs -0 -r sed -i "s|$dest|$prefix|g"
  grep -q HTTP2 "$dest/lib/pkgconfig/libcurl.pc" || die "curl was built without HTTP/2"
}

curl_all() {
  build_nghttp2 "$@"
  build_curl "$@"
}

build_libnfc() {
  local work="$1" prefix="$2" dest="$3"
  unpack libnfc "$work/src" no-debian "libnfc-$LIBNFC_VERSION.tar.gz"
  # A static library (upstream makes only a DLL and its import library):
  # _WINDLL makes nfc.h declare plain symbols instead of dllimport ones.
  sed -i -e 's/ADD_LIBRARY(nfc SHARED /ADD_LIBRARY(nfc STATIC /' \
    -e '/ADD_CUSTOM_COMMAND(/,/ADD_CUSTOM_TARGET(win32lib/d' \
    -e 's/INSTALL(TARGETS nfc RUNTIME DESTINATION bin/INSTALL(TARGETS nfc ARCHIVE DESTINATION lib/' \
    -e '/INSTALL(FILES .*libnfc.lib/d' "$work/src/libnfc/CMakeLists.txt"
  say "libnfc: configure + build"
  # shellcheck disable=SC2046
  cmake -S "$work/src" -B "$work/build" $(toolchain_args) -DCMAKE_INSTALL_PREFIX="$prefix" \
    -DCMAKE_C_FLAGS=-D_WINDLL "${LIBNFC_FLAGS[@]}" >"$work/configure.log" 2>&1 ||
    { tail -n 30 "$work/configure.log" >&2; die "libnfc configure failed"; }
  cmake --build "$work/build" -j "$JOBS" >"$work/build.log" 2>&1 || { tail -n 30 "$work/build.log" >&2; die "libnfc build failed"; }
  DESTDIR="${dest%"$prefix"}" cmake --install "$work/build" >/dev/null
  # Upstream writes no pkg-config file on Windows.
  mkdir -p "$dest/lib/pkgconfig"
  cat >"$dest/lib/pkgconfig/libnfc.pc" <<PC
prefix=$prefix
Name: libnfc
Description: NFC library (static, UART drivers only)
Version: $LIBNFC_VERSION
Cflags: -I\${prefix}/include -D_WINDLL
Libs: -L\${prefix}/lib -lnfc -lws2_32
PC
}

# SQLite's configure cannot cross-build its generators (they get an .exe
# suffix the Tcl script does not expect): the amalgamation is generated with
# the host's compiler and tclsh, then the one file is cross-compiled.
build_sqlite() {
  local work="$1" dest="$3"
  unpack sqlite3 "$work/src" no-debian "sqlite-src-$SQLITE_VERSION.tar.xz"
  mkdir -p "$work/gen" "$dest/include" "$dest/lib"
  say "sqlite: amalgamation + build"
  (cd "$work/gen" && "$work/src/configure" --disable-tcl >configure.log 2>&1 && make sqlite3.c >make.log 2>&1) ||
    { tail -n 30 "$work/gen/configure.log" "$work/gen/make.log" >&2 2>/dev/null; die "sqlite amalgamation failed"; }
  (cd "$work/gen" && "$TRIPLE-gcc-posix" "${SQLITE_FLAGS[@]}" -c sqlite3.c -o sqlite3.o &&
   "/usr/bin/$TRIPLE-ar" rcs libsqlite3.a sqlite3.o) || die "sqlite build failed"
  cp "$work/gen/sqlite3.h" "$work/gen/sqlite3ext.h" "$dest/include/"
  cp "$work/gen/libsqlite3.a" "$dest/lib/"
}

# --- cache keys ----------------------------------------------------------

QT_PREFIX="$CACHE/qt-$QT_VERSION-$(key_of qt "$QT_VERSION" "${QT_FLAGS[@]}")"
# curl's key has its build steps' text and our patches in it: a change to
# either is a new folder, whatever RECIPE says.
CURL_PREFIX="$CACHE/curl-$CURL_VERSION-$(key_of curl "$CURL_VERSION" "${CURL_FLAGS[@]}" "${CURL_SKIP_PATCHES[@]}" \
  nghttp2 "$NGHTTP2_VERSION" "${NGHTTP2_FLAGS[@]}" "$(cat "${CURL_PATCHES[@]}")" \
  "$(declare -f toolchain_args debian_patches build_nghttp2 build_curl curl_all)")"
LIBNFC_PREFIX="$CACHE/libnfc-$LIBNFC_VERSION-$(key_of libnfc "$LIBNFC_VERSION" "${LIBNFC_FLAGS[@]}")"
SQLITE_PREFIX="$CACHE/sqlite-$SQLITE_VERSION-$(key_of sqlite "$SQLITE_VERSION" "${SQLITE_FLAGS[@]}")"

if [ "$paths_only" = 1 ]; then
  echo "$QT_PREFIX;$CURL_PREFIX;$LIBNFC_PREFIX;$SQLITE_PREFIX"
  exit 0
fi

# --- main ----------------------------------------------------------------

# Waits (once) for the libraries built beside Qt; their status, every time asked.
SMALL_PID=""
SMALL_STATUS=0
small_libraries_done() {
  if [ -n "$SMALL_PID" ]; then
    wait "$SMALL_PID" || SMALL_STATUS=$?
    SMALL_PID=""
  fi
  return "$SMALL_STATUS"
}

wanted() { [ ${#only[@]} -eq 0 ] || printf '%s\n' "${only[@]}" | grep -qx "$1"; }
missing() {
  local lib prefix
  for lib in qt curl libnfc sqlite; do
    prefix="${lib^^}_PREFIX"
    wanted "$lib" && [ ! -f "${!prefix}/.complete" ] && return 0
  done
  return 1
}

# One builder per cache: another clone's build of the same cache is waited
# for (it may well build what this one needs), never started again beside it.
take_lock() {
  mkdir -p "$CACHE"
  exec 9>>"$CACHE/.lock"
  if ! flock -n 9; then
    say "another build of $CACHE is running (pid $(cat "$CACHE/.lock" 2>/dev/null || echo '?')); waiting for it"
    flock 9
    say "the other build has ended; going on"
  fi
  echo $$ >"$CACHE/.lock"
  rm -rf "$WORK"
  # A failed build waits for the ones beside it before its tree goes.
  trap 'wait; rm -rf "$WORK"' EXIT
}

if missing; then
  take_lock
  ensure_deb_src || true   # once, before the builds that run side by side
  make_wrappers
  export PATH="$WRAPPERS:$PATH"
  # The small libraries build beside Qt's configure, which runs on one core;
  # Qt's make waits for them, so that no more than JOBS jobs run at once.
  (if wanted curl; then cached "$CURL_PREFIX" curl_all; fi
   if wanted libnfc; then cached "$LIBNFC_PREFIX" build_libnfc; fi
   if wanted sqlite; then cached "$SQLITE_PREFIX" build_sqlite; fi) &
  SMALL_PID=$!
  if wanted qt; then cached "$QT_PREFIX" qt_all; fi
  small_libraries_done
else
  for lib in qt curl libnfc sqlite; do
    prefix="${lib^^}_PREFIX"
    wanted "$lib" && say "cached: $(basename "${!prefix}")"
  done
fi
echo "$QT_PREFIX;$CURL_PREFIX;$LIBNFC_PREFIX;$SQLITE_PREFIX"
