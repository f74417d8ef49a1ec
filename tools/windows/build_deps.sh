#!/usr/bin/env bash
# Builds the Windows (mingw-w64) dependencies into a prefix and prints the
# prefix's path on its last line:
#   OpenSSL, libjpeg-turbo, libcurl and the WebRTC library (data channels
#   only, with patches/*.patch applied), all static, from Debian's source
#   packages fetched through a private apt directory (the machine's apt
#   configuration is left alone).
# The prefix lives in a machine-local cache keyed by a hash of every input
# (this script, the patches, the toolchain file and the source archives), so a
# second run, a clean clone or CI reuses it. An interrupted build resumes at
# the dependency it stopped in.
#   VELTO_WINDOWS_CACHE  cache folder (default ${XDG_CACHE_HOME:-~/.cache}/velto-windows)
#   VELTO_WINDOWS_JOBS   parallel compile jobs (default: number of cores)
#   VELTO_WINDOWS_WEBRTC_OBJECTS=all  compile every WebRTC object that can be
#                        compiled, not only those in webrtc_objects.txt (a
#                        prefix of its own; see list_webrtc_objects.sh)
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../.." && pwd)"
toolchain="$root/cmake/toolchains/mingw-w64.cmake"
cache="${VELTO_WINDOWS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/velto-windows}"
jobs="${VELTO_WINDOWS_JOBS:-$(nproc)}"
object_list="$here/webrtc_objects.txt"
all_objects="${VELTO_WINDOWS_WEBRTC_OBJECTS:-}"
case "$all_objects" in
  "" | all) ;;
  *)
    echo "VELTO_WINDOWS_WEBRTC_OBJECTS is 'all' or unset" >&2
    exit 2
    ;;
esac
host=x86_64-w64-mingw32
sources="$cache/sources"

log() { echo "[windows deps] $*" >&2; }

# Compiles go through ccache when there is one: a rebuild for a new key (a
# changed patch) then recompiles only what changed. Paths below the work
# folder count as relative, so the key's folder name does not matter.
launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi

# --- Debian source packages -------------------------------------------------
fetch_sources() {
  local apt_dir="$cache/apt"
  mkdir -p "$apt_dir/etc" "$apt_dir/lists/partial" "$sources"
  local f
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    grep -q 'debian' "$f" || continue
    sed 's/^Types:.*/Types: deb-src/' "$f" >"$apt_dir/etc/$(basename "$f")"
  done
  if [ -f /etc/apt/sources.list ]; then
    grep -E '^deb[[:space:]].*debian' /etc/apt/sources.list | sed 's/^deb /deb-src /' \
      >"$apt_dir/etc/debian-src.list" || true
  fi
  local apt=(apt-get -qq -o Dir::Etc::SourceList=/dev/null -o Dir::Etc::SourceParts="$apt_dir/etc"
    -o Dir::State::Lists="$apt_dir/lists" -o APT::Sandbox::User=root)
  local package pattern need_update=1
  for package in libtgowt:libtgowt_*.orig.tar.xz abseil:abseil_*.orig.tar.gz \
    libjpeg-turbo:libjpeg-turbo_*.orig.tar.gz curl:curl_*.orig.tar.gz \
    openssl:openssl_*.orig.tar.gz; do
    pattern="${package#*:}"
    package="${package%%:*}"
    compgen -G "$sources/$pattern" >/dev/null && continue
    if [ "$need_update" = 1 ]; then
      log "reading Debian's source lists"
      "${apt[@]}" update
      need_update=0
    fi
    log "fetching the source of $package"
    # Only the upstream archive is used: a missing Debian diff (security
    # mirrors sometimes lack it) is no reason to stop.
    (cd "$sources" && "${apt[@]}" source --download-only "$package") || true
    compgen -G "$sources/$pattern" >/dev/null || {
      log "no source archive $pattern for $package"
      exit 1
    }
  done
}

archive() {  # <glob> -> newest matching source archive
  local matches
  mapfile -t matches < <(compgen -G "$sources/$1" | sort -V)
  echo "${matches[-1]}"
}

# --- the cache key ----------------------------------------------------------
inputs_key() {
  {
    sha256sum "$here/build_deps.sh" "$toolchain" "$here"/patches/*.patch "$object_list" |
      awk '{print $1}'
    echo "objects:${all_objects:-listed}"
    local a
    for a in libtgowt_*.orig.tar.xz abseil_*.orig.tar.gz libjpeg-turbo_*.orig.tar.gz \
      curl_*.orig.tar.gz openssl_*.orig.tar.gz; do
      basename "$(archive "$a")"
    done
    dpkg-query -W -f='${Version}\n' g++-mingw-w64-x86-64-posix mingw-w64-x86-64-dev libz-mingw-w64-dev
  } | sha256sum | cut -c1-16
}

# --- one dependency each ----------------------------------------------------
unpack() {  # <archive> <dir>
  rm -rf "$2"
  mkdir -p "$2"
  tar -C "$2" --strip-components=1 -xf "$1"
}

build_openssl() {
  local src="$work/openssl"
  unpack "$(archive 'openssl_*.orig.tar.gz')" "$src"
  (
    cd "$src"
    ./Configure mingw64 --cross-compile-prefix="$host-" --prefix="$prefix" --libdir=lib \
      no-shared no-tests no-module no-legacy >"$work/openssl.log" 2>&1
    make -j"$jobs" build_libs >>"$work/openssl.log" 2>&1
    make install_dev >>"$work/openssl.log" 2>&1
  )
}

cmake_dep() {  # <source dir> <build dir> [cmake options...]
  local src="$1" bld="$2"
  shift 2
  rm -rf "$bld"
  cmake -S "$src" -B "$bld" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" "${launcher[@]}" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_PREFIX_PATH="$prefix" \
    -DCMAKE_POSITION_INDEPENDENT_CODE=OFF "$@"
  cmake --build "$bld" -j "$jobs"
  cmake --install "$bld"
}

build_libjpeg_turbo() {
  local src="$work/libjpeg-turbo"
  unpack "$(archive 'libjpeg-turbo_*.orig.tar.gz')" "$src"
  cmake_dep "$src" "$work/libjpeg-turbo-build" -DENABLE_SHARED=OFF -DENABLE_STATIC=ON \
    -DWITH_TURBOJPEG=ON -DWITH_JAVA=OFF -DCMAKE_INSTALL_LIBDIR="$prefix/lib" \
    -DCMAKE_INSTALL_BINDIR="$work/libjpeg-turbo-tools" >"$work/libjpeg-turbo.log" 2>&1
}

build_curl() {
  local src="$work/curl"
  unpack "$(archive 'curl_*.orig.tar.gz')" "$src"
  cmake_dep "$src" "$work/curl-build" -DBUILD_SHARED_LIBS=OFF -DBUILD_CURL_EXE=OFF \
    -DBUILD_TESTING=OFF -DCURL_USE_OPENSSL=ON -DOPENSSL_ROOT_DIR="$prefix" -DCURL_USE_LIBSSH2=OFF \
    -DCURL_USE_LIBPSL=OFF -DUSE_LIBIDN2=OFF -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF -DUSE_NGHTTP2=OFF \
    -DENABLE_UNICODE=ON -DCURL_DISABLE_LDAP=ON -DCMAKE_INSTALL_LIBDIR=lib \
    -DZLIB_INCLUDE_DIR=/usr/$host/include -DZLIB_LIBRARY_RELEASE=/usr/$host/lib/libz.a \
    -DCMAKE_C_STANDARD_LIBRARIES="-lws2_32 -lcrypt32 -lbcrypt -ladvapi32 -luser32" \
    >"$work/curl.log" 2>&1
}

# The WebRTC library: its own CMake build, split for MinGW by our patch. Of
# its ~1,000 objects a data-channel program takes about half; webrtc_objects.txt
# names them (the archive members our executables' links pull in), so only
# those compile. With VELTO_WINDOWS_WEBRTC_OBJECTS=all every object that
# compiles goes in instead: video codec sources that need headers of libraries
# not built here may fail (ninja -k 0), and list_webrtc_objects.sh then reads
# the new list off the executables linked against that archive.
build_tgowt() {
  local src="$work/tgowt" bld="$work/tgowt-build"
  unpack "$(archive 'libtgowt_*.orig.tar.xz')" "$src"
  # Debian removed the bundled Abseil from its source; its own Abseil source
  # takes that place.
  unpack "$(archive 'abseil_*.orig.tar.gz')" "$src/src/third_party/abseil-cpp"
  local p
  for p in "$here"/patches/*.patch; do
    patch -d "$src" -p1 --quiet <"$p"
  done
  local none="$work/no-headers"
  mkdir -p "$none"
  rm -rf "$bld"
  cmake -S "$src" -B "$bld" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" "${launcher[@]}" \
    -DCMAKE_BUILD_TYPE=Release -DTG_OWT_SPECIAL_TARGET=mingw \
    -DTG_OWT_USE_PIPEWIRE=OFF -DTG_OWT_USE_X11=OFF -DTG_OWT_USE_PROTOBUF=OFF \
    -DTG_OWT_OPENSSL_INCLUDE_PATH="$prefix/include" -DTG_OWT_LIBJPEG_INCLUDE_PATH="$prefix/include" \
    -DTG_OWT_OPUS_INCLUDE_PATH="$none" -DTG_OWT_FFMPEG_INCLUDE_PATH="$none" \
    -DTG_OWT_LIBVPX_INCLUDE_PATH="$none" >"$work/tgowt.log" 2>&1
  local targets objects
  if [ "$all_objects" = all ]; then
    # Audio codecs and processing (but for its statistics record, which the
    # statistics collector copies), audio devices and screen and camera
    # capture are never reached from a peer connection without a media
    # engine: about 550 objects not even tried.
    mapfile -t targets < <(ninja -C "$bld" -t targets all | cut -d: -f1 |
      grep -E '^CMakeFiles/(tg_owt|tg_owt_sse2|tg_owt_avx2|libabsl|libsrtp|libyuv|libpffft|libcrc32c)\.dir/.*\.obj$' |
      grep -vE '/modules/(audio_coding|audio_device|desktop_capture|video_capture|third_party)/' |
      awk '!/\/modules\/audio_processing\// || /\/modules\/audio_processing\/include\//')
    log "compiling ${#targets[@]} WebRTC objects, those that fail left out"
    ninja -C "$bld" -k 0 -j "$jobs" "${targets[@]}" >>"$work/tgowt.log" 2>&1 || true
    mapfile -t objects < <(cd "$bld" && printf '%s\n' "${targets[@]}" | while read -r o; do
      [ -f "$o" ] && echo "$o"
    done)
  else
    mapfile -t objects < <(grep -vE '^[[:space:]]*(#|$)' "$object_list")
    log "compiling ${#objects[@]} WebRTC objects (log in $work/tgowt.log)"
    ninja -C "$bld" -j "$jobs" "${objects[@]}" >>"$work/tgowt.log" 2>&1 || {
      tail -n 40 "$work/tgowt.log" >&2
      log "a listed WebRTC object did not compile"
      exit 1
    }
  fi
  log "${#objects[@]} WebRTC objects compiled"
  mkdir -p "$prefix/share/tg_owt"
  printf '%s\n' "${objects[@]}" >"$prefix/share/tg_owt/objects.txt"
  mkdir -p "$prefix/lib"
  rm -f "$prefix/lib/libtg_owt.a"
  (cd "$bld" && printf '%s\n' "${objects[@]}" | xargs "$host-ar" qc "$prefix/lib/libtg_owt.a")
  "$host-ranlib" "$prefix/lib/libtg_owt.a"
  # Headers as the Debian package lays them out, Abseil's beside them.
  mkdir -p "$prefix/include/tg_owt"
  (cd "$src/src" && find . -name '*.h' -print0 | tar -cf - --null -T -) | tar -C "$prefix/include/tg_owt" -xf -
  mkdir -p "$prefix/lib/cmake/tg_owt"
  cat >"$prefix/lib/cmake/tg_owt/tg_owtConfig.cmake" <<'CONFIG'
# The WebRTC library built for Windows by tools/windows/build_deps.sh.
get_filename_component(_tg_owt_prefix "${CMAKE_CURRENT_LIST_DIR}/../../.." ABSOLUTE)
if(NOT TARGET tg_owt::tg_owt)
  add_library(tg_owt::tg_owt STATIC IMPORTED)
  set_target_properties(tg_owt::tg_owt PROPERTIES
    IMPORTED_LOCATION "${_tg_owt_prefix}/lib/libtg_owt.a"
    INTERFACE_INCLUDE_DIRECTORIES
      "${_tg_owt_prefix}/include/tg_owt;${_tg_owt_prefix}/include/tg_owt/third_party/abseil-cpp;${_tg_owt_prefix}/include/tg_owt/third_party/libyuv/include"
    INTERFACE_COMPILE_DEFINITIONS
      "WEBRTC_WIN;WEBRTC_ENABLE_PROTOBUF=0;WEBRTC_APM_DEBUG_DUMP=0;WEBRTC_USE_BUILTIN_ISAC_FLOAT;WEBRTC_OPUS_VARIABLE_COMPLEXITY=0;WEBRTC_OPUS_SUPPORT_120MS_PTIME=1;WEBRTC_INCLUDE_INTERNAL_AUDIO_DEVICE;WEBRTC_USE_H264;WEBRTC_LIBRARY_IMPL;WEBRTC_NON_STATIC_TRACE_EVENT_HANDLERS=1;WEBRTC_HAVE_DCSCTP;WEBRTC_HAVE_SCTP;NO_MAIN_THREAD_WRAPPING;HAVE_WEBRTC_VIDEO;RTC_ENABLE_VP9;RTC_DISABLE_TRACE_EVENTS;BWE_TEST_LOGGING_COMPILE_TIME_ENABLE=0;WEBRTC_DUMMY_AUDIO_BUILD;WIN32_LEAN_AND_MEAN;NOMINMAX"
    INTERFACE_LINK_LIBRARIES
      "${_tg_owt_prefix}/lib/libssl.a;${_tg_owt_prefix}/lib/libcrypto.a;ws2_32;iphlpapi;secur32;winmm;crypt32;ole32;advapi32;user32;gdi32;strmiids;dmoguids;wmcodecdspuuid;msdmo;bcrypt"
    IMPORTED_LINK_INTERFACE_LANGUAGES "C;CXX")
endif()
set(tg_owt_FOUND TRUE)
CONFIG
}

# --- main -------------------------------------------------------------------
fetch_sources
key="$(inputs_key)"
prefix="$cache/deps-$key"
work="$cache/work-$key"
export CCACHE_BASEDIR="$work"
if [ ! -f "$prefix/.complete" ]; then
  mkdir -p "$prefix" "$work"
  for dep in openssl libjpeg_turbo curl tgowt; do
    [ -f "$prefix/.built-$dep" ] && continue
    log "building $dep (log in $work)"
    start=$SECONDS
    "build_$dep"
    touch "$prefix/.built-$dep"
    log "$dep built in $((SECONDS - start)) s"
  done
  touch "$prefix/.complete"
  # The sources and objects are not needed again (ccache keeps the compiles).
  rm -rf "$work"
fi
echo "$prefix"
