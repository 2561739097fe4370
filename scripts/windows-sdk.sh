#!/usr/bin/env bash
# Builds the Windows SDK the client is cross-built against: Qt (qtbase), OpenSSL, libcurl, QCoro, QtKeychain and
# zlib, from Debian's source packages, with Debian's mingw-w64 (GCC 12, posix threads), into a cache folder outside
# the work tree. The folder's name carries a hash of this recipe, so a changed recipe builds a new SDK and an
# unchanged one is built once.
#
#   scripts/windows-sdk.sh           build when missing; prints the SDK's path on the last line
#   scripts/windows-sdk.sh --path    prints where this recipe's SDK is (built or not)
#   scripts/windows-sdk.sh --check   exit 0 when this recipe's SDK is built, 1 when it is not
#
# ONDREL_WINDOWS_SDK_CACHE overrides the cache folder (default ~/.cache/ondrel).
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
toolchain=$here/cmake/mingw-w64.cmake
cache=${ONDREL_WINDOWS_SDK_CACHE:-$HOME/.cache/ondrel}
recipe_hash=$(cat "$0" "$toolchain" | sha256sum | cut -c1-12)
prefix=$cache/windows-sdk-$recipe_hash

case "${1:-}" in
    --path) echo "$prefix"; exit 0 ;;
    --check) [ -f "$prefix/.complete" ]; exit $? ;;
    "") ;;
    *) echo "usage: $0 [--path | --check]" >&2; exit 2 ;;
esac

if [ -f "$prefix/.complete" ]; then
    echo "Windows SDK already built: $prefix"
    echo "$prefix"
    exit 0
fi

# Debian 12 (bookworm) source packages. QCoro and QtKeychain come from Debian 13 (trixie): the mirror no longer
# serves bookworm's tarballs of those two, and the newer releases still build against Qt 6.4.
sources=(
    "bookworm qt6-base 6.4.2+dfsg-10"
    "bookworm openssl 3.0.20-1~deb12u2"
    "bookworm curl 7.88.1-10+deb12u15"
    "bookworm zlib 1:1.2.13.dfsg-1"
    "trixie qcoro 0.12.0-1+deb13u1"
    "trixie qtkeychain 0.15.0-1"
)

jobs=$(nproc)
triple=x86_64-w64-mingw32
work=$cache/windows-sdk-build-$recipe_hash
log_dir=$work/logs
stamps=$work/stamps
# SDKs and build folders of earlier recipes are of no further use.
for stale in "$cache"/windows-sdk-*; do
    [ -L "$stale" ] || [ "$stale" = "$work" ] || [ "$stale" = "$prefix" ] || rm -rf "$stale"
done
mkdir -p "$work/src" "$log_dir" "$stamps"
started=$(date +%s)

step() { printf '[windows-sdk %4ds] %s\n' $(($(date +%s) - started)) "$*"; }

# Runs a build step with its output in a log of its own; on failure the log's tail is shown.
logged() {
    local name=$1
    shift
    if ! "$@" >"$log_dir/$name.log" 2>&1; then
        echo "windows-sdk: $name failed; the end of $log_dir/$name.log:" >&2
        tail -n 40 "$log_dir/$name.log" >&2
        exit 1
    fi
}

tarball() {
    local ext
    for ext in gz xz bz2; do
        [ -f "$work/src/${1}_${2}.orig.tar.$ext" ] && echo "$work/src/${1}_${2}.orig.tar.$ext"
    done
    return 0
}

fetch_sources() {
    local apt_dir=$work/apt
    mkdir -p "$apt_dir/lists/partial" "$apt_dir/archives/partial"
    local suite
    for suite in bookworm trixie; do
        mkdir -p "$apt_dir/lists-$suite/partial"
        echo "deb-src http://deb.debian.org/debian $suite main" >"$apt_dir/sources-$suite.list"
    done
    local entry suite name version
    for entry in "${sources[@]}"; do
        read -r suite name version <<<"$entry"
        local opts=(-o "Dir::Etc::SourceList=$apt_dir/sources-$suite.list" -o Dir::Etc::SourceParts=/dev/null
            -o "Dir::State::Lists=$apt_dir/lists-$suite" -o "Dir::Cache=$apt_dir/cache")
        if [ ! -f "$apt_dir/lists-$suite/.updated" ]; then
            step "reading Debian's $suite source index"
            apt-get "${opts[@]}" update >"$log_dir/apt-$suite.log" 2>&1
            touch "$apt_dir/lists-$suite/.updated"
        fi
        local upstream=${version#*:}
        upstream=${upstream%-*}
        if [ -z "$(tarball "$name" "$upstream")" ]; then
            step "downloading $name $version"
            # Only the upstream tarball is used; the Debian packaging around it is for Linux builds.
            # The stanza of the pinned version: its directory in the pool and its upstream tarball.
            local stanza
            stanza=$(apt-cache "${opts[@]}" showsrc "$name" |
                awk -v v="$version" '/^Package:/{keep=0} /^Version:/{keep=($2==v)} keep')
            [ -n "$stanza" ] || { echo "windows-sdk: Debian's $suite has no $name $version" >&2; exit 1; }
            local dsc_files directory
            dsc_files=$(awk '/^Files:/{f=1;next} /^[^ ]/{f=0} f&&$3~/orig\.tar\.(gz|xz|bz2)$/{print $1" "$3}' <<<"$stanza" | sort -u)
            directory=$(awk '/^Directory:/{print $2; exit}' <<<"$stanza")
            local md5 file
            while read -r md5 file; do
                curl -fsS --retry 3 -o "$work/src/$file.part" "http://deb.debian.org/debian/$directory/$file"
                echo "$md5  $work/src/$file.part" | md5sum -c --quiet -
                mv "$work/src/$file.part" "$work/src/$file"
            done <<<"$dsc_files"
        fi
    done
}

unpack() {
    local name=$1 upstream=$2
    local dir=$work/src/$name
    if [ ! -d "$dir" ]; then
        mkdir -p "$dir.tmp"
        tar -xf "$(tarball "$name" "$upstream")" -C "$dir.tmp" --strip-components=1
        mv "$dir.tmp" "$dir"
    fi
    echo "$dir"
}

cmake_build() {
    local name=$1 source=$2
    shift 2
    local build=$work/build/$name
    rm -rf "$build"
    logged "$name-configure" cmake -S "$source" -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
        -DONDREL_WINDOWS_SDK="$prefix" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" "$@"
    logged "$name-build" cmake --build "$build" --parallel "$jobs"
    logged "$name-install" cmake --install "$build"
}

build_zlib() {
    step "zlib"
    # Debian's repacked zlib has no win32/ folder (the resource file that zlib's CMake wants), so the DLL is
    # linked directly from the library's sources, named and exported as upstream's Makefile.gcc does.
    local source
    source=$(unpack zlib 1.2.13.dfsg)
    local build=$work/build/zlib
    mkdir -p "$build" "$prefix/include" "$prefix/lib"
    local unit units=()
    for unit in adler32 compress crc32 deflate gzclose gzlib gzread gzwrite infback inffast inflate inftrees trees \
        uncompr zutil; do
        units+=("$source/$unit.c")
    done
    logged zlib-build $triple-gcc-posix -O2 -shared -o "$build/zlib1.dll" "${units[@]}" \
        -Wl,--out-implib,"$build/libz.dll.a"
    cp -f "$build/zlib1.dll" "$prefix/bin/"
    cp -f "$build/libz.dll.a" "$prefix/lib/"
    cp -f "$source/zlib.h" "$source/zconf.h" "$prefix/include/"
}

build_openssl() {
    step "OpenSSL"
    local source
    source=$(unpack openssl 3.0.20)
    local build=$work/build/openssl
    rm -rf "$build"
    mkdir -p "$build"
    (
        cd "$build"
        logged openssl-configure env CC=gcc-posix CXX=g++-posix "$source/Configure" mingw64 \
            --cross-compile-prefix=$triple- --prefix="$prefix" --libdir=lib --openssldir="$prefix/ssl" \
            shared no-tests no-engine no-legacy no-module
        logged openssl-build make -j"$jobs" build_sw
        logged openssl-install make install_sw
    )
}

build_curl() {
    step "libcurl (Schannel)"
    cmake_build curl "$(unpack curl 7.88.1)" -DBUILD_SHARED_LIBS=ON -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF \
        -DCURL_USE_SCHANNEL=ON -DCURL_USE_OPENSSL=OFF -DCURL_USE_LIBSSH2=OFF -DUSE_LIBIDN2=OFF -DUSE_NGHTTP2=OFF \
        -DCURL_ZLIB=ON -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF -DCURL_DISABLE_LDAP=ON -DENABLE_MANUAL=OFF \
        -DCURL_CA_BUNDLE=none -DCURL_CA_PATH=none
}

build_qtbase() {
    step "qtbase (the longest step; about a thousand compile steps)"
    local source
    source=$(unpack qt6-base 6.4.2+dfsg)
    # A stopped build goes on where ninja left it.
    local build=$work/build/qtbase
    logged qtbase-configure cmake -S "$source" -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
        -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" \
        -DQT_HOST_PATH=/usr -DQT_HOST_PATH_CMAKE_DIR=/usr/lib/x86_64-linux-gnu/cmake \
        -DQT_BUILD_EXAMPLES=OFF -DQT_BUILD_TESTS=OFF -DQT_BUILD_BENCHMARKS=OFF \
        -DFEATURE_sql=OFF -DFEATURE_dbus=OFF -DFEATURE_printsupport=OFF -DFEATURE_xml=ON \
        -DFEATURE_openssl=OFF -DFEATURE_schannel=ON -DINPUT_opengl=desktop -DFEATURE_tabletevent=OFF \
        -DFEATURE_icu=OFF -DFEATURE_system_zlib=OFF -DFEATURE_qmake=OFF
    # The build's log is read every minute for ninja's progress, so a long build shows that it moves.
    cmake --build "$build" --parallel "$jobs" >"$log_dir/qtbase-build.log" 2>&1 &
    local builder=$!
    while kill -0 "$builder" 2>/dev/null; do
        sleep 60
        step "qtbase $(grep -o '^\[[0-9]*/[0-9]*\]' "$log_dir/qtbase-build.log" | tail -n 1)"
    done
    if ! wait "$builder"; then
        echo "windows-sdk: qtbase build failed; the end of $log_dir/qtbase-build.log:" >&2
        grep -m 20 -B 2 -A 10 'error' "$log_dir/qtbase-build.log" | tail -n 40 >&2
        exit 1
    fi
    logged qtbase-install cmake --install "$build"
}

qt_args=(-DQT_HOST_PATH=/usr -DQT_HOST_PATH_CMAKE_DIR=/usr/lib/x86_64-linux-gnu/cmake)

build_qcoro() {
    step "QCoro"
    # Static: its DLLs leave some awaiter members of inline classes unexported, which MinGW's linker then misses.
    cmake_build qcoro "$(unpack qcoro 0.12.0)" "${qt_args[@]}" -DBUILD_SHARED_LIBS=OFF -DUSE_QT_VERSION=6 -DQCORO_BUILD_EXAMPLES=OFF \
        -DBUILD_TESTING=OFF -DQCORO_BUILD_TESTING=OFF -DQCORO_WITH_QTDBUS=OFF -DQCORO_WITH_QML=OFF \
        -DQCORO_WITH_QTQUICK=OFF -DQCORO_WITH_QTWEBSOCKETS=OFF -DQCORO_WITH_QTTEST=OFF
}

build_qtkeychain() {
    step "QtKeychain (Windows Credential Manager)"
    local source
    source=$(unpack qtkeychain 0.15.0)
    # Its Windows branch passes MSVC's /utf-8 to every compiler; GCC reads UTF-8 sources anyway and takes the flag
    # for a file name.
    sed -i 's|add_definitions( /utf-8 -DUNICODE )|add_definitions( -DUNICODE )|' "$source/qtkeychain/CMakeLists.txt"
    cmake_build qtkeychain "$source" "${qt_args[@]}" -DBUILD_SHARED_LIBS=ON -DBUILD_WITH_QT6=ON \
        -DBUILD_TRANSLATIONS=OFF -DBUILD_TEST_APPLICATION=OFF -DUSE_CREDENTIAL_STORE=ON
}

# The compiler's runtime DLLs, which every program and DLL of the SDK and the client share.
copy_runtime() {
    local gcc_dir
    gcc_dir=$(dirname "$($triple-gcc-posix -print-libgcc-file-name)")
    cp -f "$gcc_dir/libgcc_s_seh-1.dll" "$gcc_dir/libstdc++-6.dll" "$prefix/bin/"
    cp -f "/usr/$triple/lib/libwinpthread-1.dll" "$prefix/bin/"
}

# Each library's step is stamped when it is installed; a build that was stopped goes on from the first library it
# had not finished (the recipe, and so the prefix, are the same).
once() {
    local name=$1
    if [ -f "$stamps/$name" ]; then
        step "$name: built before"
        return 0
    fi
    "build_$name"
    touch "$stamps/$name"
}

fetch_sources
if [ -z "$(ls -A "$stamps")" ]; then
    rm -rf "$prefix"
fi
mkdir -p "$prefix/bin"
copy_runtime

# qtbase takes most of the time; the C libraries build beside it at a lower priority.
(renice -n 10 "$BASHPID" >/dev/null; once zlib; once openssl; once curl) &
c_libraries=$!
once qtbase
wait "$c_libraries" || { echo "windows-sdk: the C libraries failed" >&2; exit 1; }
once qcoro
once qtkeychain

{
    echo "recipe $recipe_hash"
    for entry in "${sources[@]}"; do echo "$entry"; done
    echo "built $(date -u +%Y-%m-%dT%H:%M:%SZ) in $(($(date +%s) - started)) s at $jobs jobs"
} >"$prefix/.complete"
step "done: $prefix"
rm -rf "$work"
ln -sfn "$prefix" "$cache/windows-sdk"
echo "$prefix"
