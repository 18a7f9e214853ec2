#!/usr/bin/env bash
# Installs what the Windows build and its tests under Wine need, when missing: the mingw-w64 tool
# chains and wine64 from Debian's packages, and JsonCpp's Debian source package, unpacked into
# build/deps/ where the Windows presets compile it. GoogleTest comes from /usr/src/googletest.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(g++-mingw-w64-i686-posix g++-mingw-w64-x86-64-posix wine64 dpkg-dev googletest)

sudo_cmd=()
[ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)

missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" ||
    missing+=("$package")
done

# apt-get source needs a deb-src entry; add one beside the machine's own sources when none exists.
src_list=/etc/apt/sources.list.d/velmo-deb-src.sources
need_update=0
if ! grep -rqsE '^(Types:.*deb-src|deb-src )' /etc/apt/sources.list /etc/apt/sources.list.d/; then
  codename=$(. /etc/os-release && echo "$VERSION_CODENAME")
  printf 'Types: deb-src\nURIs: http://deb.debian.org/debian\nSuites: %s %s-updates\nComponents: main\nSigned-By: /usr/share/keyrings/debian-archive-keyring.gpg\n' \
    "$codename" "$codename" | "${sudo_cmd[@]}" tee "$src_list" >/dev/null
  need_update=1
fi

jsoncpp_dir=build/deps/jsoncpp
if ((${#missing[@]})) || [ ! -f "$jsoncpp_dir/src/lib_json/json_reader.cpp" ]; then
  need_update=1
fi

if ((need_update)); then
  "${sudo_cmd[@]}" apt-get update -qq
fi

if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends \
    "${missing[@]}" >/dev/null
fi

if [ ! -f "$jsoncpp_dir/src/lib_json/json_reader.cpp" ]; then
  work=$(mktemp -d)
  (cd "$work" && apt-get source -qq libjsoncpp >/dev/null)
  source_dir=$(find "$work" -mindepth 1 -maxdepth 1 -type d -name 'libjsoncpp-*' | head -n 1)
  [ -n "$source_dir" ] || { echo "apt-get source libjsoncpp gave no source tree" >&2; exit 1; }
  rm -rf "$jsoncpp_dir"
  mkdir -p "$(dirname "$jsoncpp_dir")"
  mv "$source_dir" "$jsoncpp_dir"
  rm -rf "$work"
fi
