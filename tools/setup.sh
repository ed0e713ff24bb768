#!/usr/bin/env bash
# Installs everything the build needs on a Debian 12 machine; safe to run again.
#   tools/setup.sh            x86_64/native build and test dependencies
# ONNX Runtime (library from the onnxruntime-node npm package, headers from Debian 13's
# libonnxruntime-dev, unpacked, never installed) lands in one cache folder shared by
# every checkout: ${XDG_CACHE_HOME:-~/.cache}/facecore-deps.
set -euo pipefail

ORT_VERSION=1.30.0
ORT_HEADERS_PKG=libonnxruntime-dev
CACHE=${XDG_CACHE_HOME:-$HOME/.cache}/facecore-deps
APT_OPTS=()   # extra apt-get install options
APT_PACKAGES=(cmake ninja-build g++ pkg-config libhwy-dev libstb-dev libgtest-dev libgmock-dev
              libbenchmark-dev python3-onnx python3-numpy python3-pil)

die() { echo "setup: $*" >&2; exit 1; }
TMPS=()
trap 'rm -rf "${TMPS[@]+"${TMPS[@]}"}"' EXIT
scratch() { SCRATCH=$(mktemp -d); TMPS+=("$SCRATCH"); }
log() { echo "setup: $*"; }

as_root() {
  if [ "$(id -u)" = 0 ]; then "$@"
  elif command -v sudo >/dev/null; then sudo "$@"
  else die "need root to run: $* (run this script as root or install sudo)"; fi
}

install_apt() {
  local missing=()
  local want=("${APT_PACKAGES[@]}")
  command -v npm >/dev/null || want+=(npm)   # NodeSource's npm serves as well as Debian's
  for p in "${want[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  log "installing ${missing[*]}"
  as_root apt-get update -qq || die "apt-get update failed"
  as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" \
    ${APT_OPTS[@]+"${APT_OPTS[@]}"} || die "apt-get install ${missing[*]} failed"
}

# The Debian mirror of the machine's own release: the URI of the first enabled stanza (or
# "deb" line) whose suites name this release's codename.
debian_mirror() {
  local codename uri
  codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
  [ -n "$codename" ] || die "cannot tell this machine's Debian release from /etc/os-release"
  uri=$(awk -v rel="$codename" '
      function flush() { if (u != "" && en != "no" && (" " s " ") ~ (" " rel " ") && out == "") out = u; u = ""; s = ""; en = "" }
      /^[[:space:]]*$/ { flush(); next }
      tolower($1) == "uris:" { u = $2 }
      tolower($1) == "suites:" { $1 = ""; s = $0 }
      tolower($1) == "enabled:" { en = tolower($2) }
      END { flush(); print out }' /etc/apt/sources.list.d/*.sources 2>/dev/null || true)
  [ -n "$uri" ] || uri=$(grep -hsE "^[[:space:]]*deb[[:space:]]+(\[[^]]*\][[:space:]]+)?[a-z]+://[^ ]+[[:space:]]+$codename([[:space:]]|$)" \
        /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null \
        | grep -Eo '[a-z]+://[^ ]+' | head -n1 || true)
  [ -n "$uri" ] || die "no Debian mirror for $codename found in /etc/apt/sources.list*"
  echo "$uri"
}

deb_arch() { case "$1" in x64) echo amd64 ;; arm64) echo arm64 ;; esac; }

# fetch_ort_lib <x64|arm64>: libonnxruntime.so.1 for that architecture.
fetch_ort_lib() {
  local arch=$1 dest=$CACHE/onnxruntime-$ORT_VERSION/lib/$1
  [ -f "$dest/libonnxruntime.so.1" ] && return 0
  log "fetching onnxruntime-node@$ORT_VERSION ($arch)"
  scratch; local tmp=$SCRATCH
  # npm's own download cache stays in the scratch folder.
  if ! (cd "$tmp" && npm_config_cache="$tmp/npm-cache" npm pack --silent "onnxruntime-node@$ORT_VERSION" \
        >/dev/null 2>"$tmp/npm.err"); then
    cat "$tmp/npm.err" >&2
    die "npm pack onnxruntime-node@$ORT_VERSION failed"
  fi
  tar -xzf "$tmp"/onnxruntime-node-*.tgz -C "$tmp" "package/bin/napi-v6/linux/$arch/libonnxruntime.so.1" \
    || die "the npm package has no linux/$arch libonnxruntime.so.1"
  mkdir -p "$dest.part" && mv "$tmp/package/bin/napi-v6/linux/$arch/libonnxruntime.so.1" "$dest.part/"
  ln -sf libonnxruntime.so.1 "$dest.part/libonnxruntime.so"
  rm -rf "$dest" && mv "$dest.part" "$dest"
}

# apt_download <dir> <suites> <arch> <packages...>: the .debs of those packages for <arch> from
# the machine's Debian mirror, with a private apt state: the machine's own apt (its sources,
# lists and architectures) is left untouched.
apt_download() {
  local dir=$1 suites=$2 arch=$3; shift 3
  local mirror; mirror=$(debian_mirror)
  local st=$dir/.apt
  mkdir -p "$st/etc/sources.list.d" "$st/lists/partial" "$st/cache/archives/partial"
  : > "$st/status"
  cat > "$st/etc/sources.list.d/private.sources" <<SRC
Types: deb
URIs: $mirror
Suites: $suites
Components: main
Architectures: $arch
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SRC
  mkdir -p "$st/etc/preferences.d"   # the machine's pins must not hide a candidate
  local opts=(-o "Dir::Etc::SourceList=/dev/null" -o "Dir::Etc::SourceParts=$st/etc/sources.list.d"
              -o "Dir::Etc::Preferences=/dev/null" -o "Dir::Etc::PreferencesParts=$st/etc/preferences.d"
              -o "Dir::State::Lists=$st/lists" -o "Dir::State::status=$st/status"
              -o "Dir::Cache=$st/cache" -o "APT::Architecture=$arch" -o "APT::Architectures=$arch"
              -o "Debug::NoLocking=1" -o "APT::Sandbox::User=root" -qq)
  apt-get "${opts[@]}" update || die "apt-get update of $suites ($arch) from $mirror failed"
  (cd "$dir" && apt-get "${opts[@]}" download "$@") || die "apt-get download $* ($arch) failed"
}

fetch_ort_headers() {
  local dest=$CACHE/onnxruntime-$ORT_VERSION/include
  [ -f "$dest/onnxruntime_cxx_api.h" ] && return 0
  log "fetching $ORT_HEADERS_PKG headers from the trixie suite"
  scratch; local tmp=$SCRATCH
  apt_download "$tmp" trixie "$(dpkg --print-architecture)" "$ORT_HEADERS_PKG"
  dpkg -x "$tmp"/"$ORT_HEADERS_PKG"_*.deb "$tmp/x" || die "cannot unpack $ORT_HEADERS_PKG"
  [ -f "$tmp/x/usr/include/onnxruntime/onnxruntime_cxx_api.h" ] || die "$ORT_HEADERS_PKG holds no C++ headers"
  mkdir -p "$(dirname "$dest")" && rm -rf "$dest.part"
  mv "$tmp/x/usr/include/onnxruntime" "$dest.part" && rm -rf "$dest" && mv "$dest.part" "$dest"
}

host_ort_arch() { case "$(uname -m)" in x86_64) echo x64 ;; aarch64|arm64) echo arm64 ;; *) die "unsupported machine $(uname -m)" ;; esac; }

# tools/setup-arm64.sh sources this file for its functions.
[ "${BASH_SOURCE[0]}" = "$0" ] || return 0

install_apt
mkdir -p "$CACHE"
fetch_ort_lib "$(host_ort_arch)"
fetch_ort_headers
log "ready (ONNX Runtime in $CACHE/onnxruntime-$ORT_VERSION)"
