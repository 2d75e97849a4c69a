#!/usr/bin/env bash
# Builds a static libcurl for the Windows tree (mingw-w64, Schannel TLS, HTTP and
# HTTPS only) from Debian's own curl source, and prints the folder that holds it
# (include/ and lib/libcurl.a) on standard output.
#
# The build is cached under ${TESSAL_CACHE_DIR:-~/.cache/tessal}/curl-<version>-<hash>,
# where the hash covers the compiler and every configure flag, so a later run on
# the same machine reuses it; curl-mingw-current points at the newest build.
# A cold build takes a few minutes. Needs root (or sudo) only when the deb-src
# entry is missing; it goes into a file of its own in /etc/apt/sources.list.d.
set -euo pipefail

log() { echo "build-curl-mingw: $*" >&2; }

host=x86_64-w64-mingw32
cc=${host}-gcc-posix

sudo_cmd=()
if [[ $(id -u) -ne 0 ]]; then sudo_cmd=(sudo); fi

# Everything but HTTP and HTTPS (through proxies, with basic auth) is left out.
configure_flags=(
  --host=$host --with-schannel --disable-shared --enable-static
  --disable-dependency-tracking --disable-maintainer-mode --disable-debug --enable-optimize
  --disable-ftp --disable-file --disable-ldap --disable-ldaps --disable-rtsp --disable-dict
  --disable-telnet --disable-tftp --disable-pop3 --disable-imap --disable-smb --disable-smtp
  --disable-gopher --disable-mqtt --disable-websockets
  --disable-manual --disable-libcurl-option --disable-ntlm --disable-ntlm-wb --disable-tls-srp
  --disable-unix-sockets --disable-cookies --disable-mime --disable-netrc --disable-dnsshuffle
  --disable-get-easy-options --disable-alt-svc --disable-hsts --disable-doh --disable-ares
  --without-zlib --without-brotli --without-zstd --without-libpsl --without-libgsasl
  --without-libssh2 --without-libssh --without-wolfssh --without-librtmp --without-winidn
  --without-libidn2 --without-nghttp2 --without-ngtcp2 --without-nghttp3 --without-quiche
  --without-msh3 --without-hyper --without-ca-bundle --without-ca-path
  --without-zsh-functions-dir --without-fish-functions-dir
)
cflags="-O2"

build() {
  cd src &&
    CC="$cc" CFLAGS="$cflags" ./configure --prefix="$work/install" "${configure_flags[@]}" &&
    make -C lib -j "$(nproc)" &&
    make -C lib install &&
    make -C include install
}

# shellcheck source=deb-source.sh
source "$(dirname "$0")/deb-source.sh"
recipe_revision=1
mingw_library curl curl libcurl.a curl/curl.h build "$cflags" "${configure_flags[@]}"
