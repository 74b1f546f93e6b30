#!/usr/bin/env bash
# Builds the third-party libraries of the Windows product for mingw-w64, from
# source, once: static Qt 5.15.8 (qtbase + QtSerialPort), libcurl 7.88.1 with
# Schannel and libnfc 1.8.0 with its serial (UART) drivers. libnfc's USB
# drivers need libusb, which Debian does not build for mingw: USB readers of
# the ACR122 class are reached through PC/SC on Windows.
#
#   windows-deps.sh [--paths] [--sources DIR] [qt|curl|libnfc|sqlite ...]
#
# Each library lands in its own folder of a cache outside the work tree
# (ORVANE_CACHE, default ~/.cache/orvane), named by a key of its version,
# source checksum, flags and compiler version, so a fresh clone on the same
# machine reuses it. --paths only prints the folders (CMake's prefix path).
# Sources: Debian's source packages (apt-get source), else tarballs from DIR
# (default ORVANE_THIRD_PARTY, or ../shared/third-party beside the work tree)
# checked against DIR/SHA256SUMS; QtSerialPort only comes from DIR.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
CACHE="${ORVANE_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/orvane}/mingw"
SOURCES="${ORVANE_THIRD_PARTY:-}"
JOBS="${ORVANE_DEPS_JOBS:-${ORVANE_JOBS:-$(nproc 2>/dev/null || echo 2)}}"
TRIPLE=x86_64-w64-mingw32
RECIPE=1   # bump when a build step below changes in a way the flags do not show

QT_VERSION=5.15.8
CURL_VERSION=7.88.1
LIBNFC_VERSION=1.8.0
SQLITE_VERSION=3.40.1

QT_FLAGS=(-xplatform win32-g++ -device-option CROSS_COMPILE=$TRIPLE-
  -static -static-runtime -release -opensource -confirm-license -nomake examples -nomake tests
  -no-opengl -no-dbus -no-icu -no-openssl -no-vulkan -no-direct2d
  -qt-zlib -qt-libpng -qt-libjpeg -qt-pcre -qt-freetype -qt-harfbuzz
  -no-feature-sql -no-feature-concurrent -no-feature-xml -no-feature-printer -no-feature-sqlmodel
  -no-feature-testlib
  # Debian's dfsg tarball has no src/3rdparty/wintab.
  -no-feature-tabletevent)
CURL_FLAGS=(-DCURL_USE_SCHANNEL=ON -DBUILD_SHARED_LIBS=OFF -DCURL_STATICLIB=ON -DBUILD_CURL_EXE=OFF
  -DBUILD_TESTING=OFF -DCURL_USE_LIBSSH2=OFF -DUSE_LIBIDN2=OFF -DCURL_ZLIB=OFF -DCURL_USE_LIBPSL=OFF
  -DENABLE_UNICODE=ON -DCURL_CA_BUNDLE=none -DCURL_CA_PATH=none -DCURL_DISABLE_LDAP=ON
  -DENABLE_MANUAL=OFF)
# Debian's patches that choose another TLS library.
CURL_SKIP_PATCHES=(90_gnutls.patch 99_nss.patch)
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
if [ -z "$SOURCES" ]; then
  for d in "$ROOT/../shared/third-party" /work/shared/third-party; do
    [ -d "$d" ] && { SOURCES="$(cd "$d" && pwd)"; break; }
  done
fi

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

QT_PREFIX="$CACHE/qt-$QT_VERSION-$(key_of qt "$QT_VERSION" "${QT_FLAGS[@]}")"
CURL_PREFIX="$CACHE/curl-$CURL_VERSION-$(key_of curl "$CURL_VERSION" "${CURL_FLAGS[@]}" "${CURL_SKIP_PATCHES[@]}")"
LIBNFC_PREFIX="$CACHE/libnfc-$LIBNFC_VERSION-$(key_of libnfc "$LIBNFC_VERSION" "${LIBNFC_FLAGS[@]}")"
SQLITE_PREFIX="$CACHE/sqlite-$SQLITE_VERSION-$(key_of sqlite "$SQLITE_VERSION" "${SQLITE_FLAGS[@]}")"

if [ "$paths_only" = 1 ]; then
  echo "$QT_PREFIX;$CURL_PREFIX;$LIBNFC_PREFIX;$SQLITE_PREFIX"
  exit 0
fi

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

WORK="$CACHE/work"

# Runs build function $2 for prefix $1 unless the cache has it; the prefix
# appears only once complete, and the build tree is removed either way.
cached() {
  local prefix="$1" fn="$2" start=$SECONDS
  if [ -f "$prefix/.complete" ]; then
    say "cached: $(basename "$prefix")"
    return 0
  fi
  say "building $(basename "$prefix") (-j$JOBS)"
  rm -rf "$prefix" "$WORK/$fn"
  mkdir -p "$WORK/$fn"
  # shellcheck disable=SC2064
  trap "rm -rf '$WORK/$fn'" EXIT
  "$fn" "$WORK/$fn" "$prefix"
  rm -rf "$WORK/$fn"
  trap - EXIT
  touch "$prefix/.complete"
  say "built $(basename "$prefix") in $((SECONDS - start)) s"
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
  local work="$1" prefix="$2"
  unpack qtbase-opensource-src "$work/src" no-debian "qtbase-everywhere-opensource-src-$QT_VERSION.tar.xz"
  mkdir -p "$work/build"
  say "qtbase: configure"
  (cd "$work/build" && "$work/src/configure" -prefix "$prefix" "${QT_FLAGS[@]}" >configure.log 2>&1) ||
    { tail -n 40 "$work/build/configure.log" >&2; die "qtbase configure failed"; }
  say "qtbase: make (about 2,000 objects)"
  make -C "$work/build" -j"$JOBS" -s >"$work/build/make.log" 2>&1 &
  local make_pid=$! start=$SECONDS
  # A line a minute, so that a long quiet build is not taken for a hung one.
  while ! wait_for_exit "$make_pid" 60; do
    say "qtbase: $(find "$work/build" -name '*.o' | wc -l) objects after $(((SECONDS - start) / 60)) min"
  done
  wait "$make_pid" || { grep -m 20 -B2 -A8 'rror' "$work/build/make.log" >&2; die "qtbase build failed"; }
  make -C "$work/build" -s install >/dev/null
  rm -rf "$work/build" "$work/src"
}

build_qtserialport() {
  local work="$1" prefix="$2" tarball
  tarball=$(from_folder "qtserialport-everywhere-src-$QT_VERSION.tar.xz") ||
    die "qtserialport-everywhere-src-$QT_VERSION.tar.xz is not in ${SOURCES:-a sources folder} (Debian's archive serves none)"
  mkdir -p "$work/serialport/src" "$work/serialport/build"
  tar xf "$tarball" -C "$work/serialport/src" --strip-components=1
  # Without .git qmake skips syncqt and the QtSerialPort headers are missing.
  mkdir -p "$work/serialport/src/.git"
  say "qtserialport: qmake + make"
  (cd "$work/serialport/build" && "$prefix/bin/qmake" ../src >/dev/null && make -s -j"$JOBS" >/dev/null &&
   make -s install >/dev/null) || die "qtserialport build failed"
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

build_curl() {
  local work="$1" prefix="$2" p
  unpack curl "$work/src" with-debian "curl-$CURL_VERSION.tar.xz"
  if [ -f "$work/src/debian/patches/series" ]; then
    while read -r p; do
      case "$p" in ''|'#'*) continue ;; esac
      printf '%s\n' "${CURL_SKIP_PATCHES[@]}" | grep -qx "$p" && continue
      patch -d "$work/src" -p1 -s <"$work/src/debian/patches/$p" || die "curl: patch $p failed"
    done <"$work/src/debian/patches/series"
  fi
  say "curl: configure + build"
  # shellcheck disable=SC2046
  cmake -S "$work/src" -B "$work/build" $(toolchain_args) -DCMAKE_INSTALL_PREFIX="$prefix" \
    "${CURL_FLAGS[@]}" >"$work/configure.log" 2>&1 || { tail -n 30 "$work/configure.log" >&2; die "curl configure failed"; }
  cmake --build "$work/build" -j "$JOBS" >"$work/build.log" 2>&1 || { tail -n 30 "$work/build.log" >&2; die "curl build failed"; }
  cmake --install "$work/build" >/dev/null
}

build_libnfc() {
  local work="$1" prefix="$2"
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
  cmake --install "$work/build" >/dev/null
  # Upstream writes no pkg-config file on Windows.
  mkdir -p "$prefix/lib/pkgconfig"
  cat >"$prefix/lib/pkgconfig/libnfc.pc" <<PC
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
  local work="$1" prefix="$2"
  unpack sqlite3 "$work/src" no-debian "sqlite-src-$SQLITE_VERSION.tar.xz"
  mkdir -p "$work/gen" "$prefix/include" "$prefix/lib"
  say "sqlite: amalgamation + build"
  (cd "$work/gen" && "$work/src/configure" --disable-tcl >configure.log 2>&1 && make sqlite3.c >make.log 2>&1) ||
    { tail -n 30 "$work/gen/configure.log" "$work/gen/make.log" >&2 2>/dev/null; die "sqlite amalgamation failed"; }
  (cd "$work/gen" && "$TRIPLE-gcc-posix" "${SQLITE_FLAGS[@]}" -c sqlite3.c -o sqlite3.o &&
   "/usr/bin/$TRIPLE-ar" rcs libsqlite3.a sqlite3.o) || die "sqlite build failed"
  cp "$work/gen/sqlite3.h" "$work/gen/sqlite3ext.h" "$prefix/include/"
  cp "$work/gen/libsqlite3.a" "$prefix/lib/"
}

make_wrappers
export PATH="$WRAPPERS:$PATH"
wanted() { [ ${#only[@]} -eq 0 ] || printf '%s\n' "${only[@]}" | grep -qx "$1"; }
wanted qt && cached "$QT_PREFIX" qt_all
wanted curl && cached "$CURL_PREFIX" build_curl
wanted libnfc && cached "$LIBNFC_PREFIX" build_libnfc
wanted sqlite && cached "$SQLITE_PREFIX" build_sqlite
echo "$QT_PREFIX;$CURL_PREFIX;$LIBNFC_PREFIX;$SQLITE_PREFIX"
