#!/usr/bin/env bash
# Installs everything the build and the tests need. Idempotent: a second run only checks.
# Debian 12 packages come from the machine's own sources; JUCE and the ONNX Runtime headers come
# from Debian 13 through a private apt configuration (the machine's sources stay untouched); the
# ONNX Runtime library comes from the npm registry.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
deps="${TALMIRA_DEPS:-$root/deps}"
mkdir -p "$deps"

juceVersion="8.0.6+ds-2"
ortDebVersion="1.21.0+dfsg-1"
ortNpmVersion="1.30.0"

apt_packages=(
  ninja-build cmake g++ pkg-config ccache clang libclang-rt-14-dev
  libgtest-dev libbenchmark-dev
  libsndfile1-dev libsamplerate0-dev
  libasound2-dev libfreetype-dev libfontconfig1-dev libx11-dev libxrandr-dev libxinerama-dev
  libxcursor-dev libxext-dev libcurl4-openssl-dev libssl-dev openssl libflac-dev libvorbis-dev libogg-dev
  libpng-dev libjpeg-dev zlib1g-dev
  python3-onnx python3-numpy python3-faiss espeak-ng sox
  xvfb libxtst-dev
  locales
)

missing=()
for p in "${apt_packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  sudo=""; [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}" >/dev/null
fi

# Debian 13 packages, downloaded (never installed) through an apt configuration of our own.
fetch_trixie() { # package version
  local pkg="$1" ver="$2" dest="$deps/debs"
  local deb="$dest/${pkg}_${ver//:/%3a}_"*.deb
  # shellcheck disable=SC2086
  if ls $deb >/dev/null 2>&1; then return; fi
  mkdir -p "$dest" "$deps/apt/lists/partial" "$deps/apt/cache/archives/partial"
  local mirror
  mirror="$(apt-get indextargets --format '$(REPO_URI) $(CODENAME)' | awk '$2 == "bookworm" {print $1; exit}')"
  mirror="${mirror:-http://deb.debian.org/debian}"
  echo "deb [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] ${mirror%/} trixie main" > "$deps/apt/sources.list"
  local opts=(-o Dir::Etc::sourcelist="$deps/apt/sources.list" -o Dir::Etc::sourceparts=-
    -o Dir::State::Lists="$deps/apt/lists" -o Dir::Cache="$deps/apt/cache" -o APT::Get::List-Cleanup=0 -o APT::Sandbox::User=root)
  if [ ! -f "$deps/apt/updated" ]; then
    apt-get "${opts[@]}" update -qq && touch "$deps/apt/updated"
  fi
  if ! (cd "$dest" && apt-get "${opts[@]}" download -qq "$pkg=$ver"); then
    echo "setup: $pkg $ver is no longer served by Debian trixie; update the pinned version in tools/setup.sh" >&2
    exit 1
  fi
}

command -v npm >/dev/null || { echo "setup: npm (Node.js) is needed to fetch the ONNX Runtime library" >&2; exit 1; }

if [ ! -f "$deps/juce/.done" ]; then
  fetch_trixie juce-modules-source-data "$juceVersion"
  rm -rf "$deps/juce" && mkdir -p "$deps/juce"
  dpkg -x "$deps"/debs/juce-modules-source-data_*.deb "$deps/juce/pkg"
  ln -s "$(find "$deps/juce/pkg" -type d -name juce_core -path '*modules*' | head -n1 | xargs dirname)" "$deps/juce/modules"
  touch "$deps/juce/.done"
fi

if [ ! -f "$deps/onnxruntime/.done" ]; then
  fetch_trixie libonnxruntime-dev "$ortDebVersion"
  rm -rf "$deps/onnxruntime" && mkdir -p "$deps/onnxruntime/include" "$deps/onnxruntime/lib" "$deps/onnxruntime/x"
  dpkg -x "$deps"/debs/libonnxruntime-dev_*.deb "$deps/onnxruntime/x"
  cp -r "$(dirname "$(find "$deps/onnxruntime/x" -name onnxruntime_cxx_api.h | head -n1)")"/. "$deps/onnxruntime/include/"
  rm -rf "$deps/onnxruntime/x"
  tmp="$(mktemp -d)"
  if ! (cd "$tmp" && npm pack --silent "onnxruntime-node@$ortNpmVersion" >/dev/null); then
    echo "setup: onnxruntime-node@$ortNpmVersion is no longer served by npm; update the pinned version" >&2
    exit 1
  fi
  tar -xzf "$tmp"/onnxruntime-node-*.tgz -C "$tmp" package/bin/napi-v6/linux/x64/libonnxruntime.so.1
  cp "$tmp/package/bin/napi-v6/linux/x64/libonnxruntime.so.1" "$deps/onnxruntime/lib/"
  ln -sf libonnxruntime.so.1 "$deps/onnxruntime/lib/libonnxruntime.so"
  rm -rf "$tmp"
  touch "$deps/onnxruntime/.done"
fi
echo "setup: dependencies ready in $deps"
