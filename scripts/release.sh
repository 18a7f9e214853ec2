#!/usr/bin/env bash
# Builds, strips, signs and verifies a release of velmo_update.exe. Run with --help for the usage.
set -euo pipefail

usage() {
  cat <<'USAGE'
usage: scripts/release.sh --trust-store FILE (--pkcs12 FILE | --key FILE --certs FILE) [options]
       scripts/release.sh --unsigned [--build-dir DIR]

Builds velmo_update.exe with the mingw-i686 preset, splits its debugging information into a
separate file (the program keeps a debug link to it), signs the program with osslsigncode,
checks the signature with velmo-verify as the updater checks installers, and writes SHA256SUMS.
The release goes to OUT/velmo_update-VERSION/ (VERSION is the CMake project version):
  velmo_update.exe                 the stripped, signed program
  velmo_update-VERSION.debug       its debugging information
  SHA256SUMS                       the checksums of both
The stripped program before signing stays in BUILD_DIR/release/.

Signing material (files are read, never shown; keep them out of the work tree):
  --pkcs12 FILE          PKCS#12 file with the signing key, its certificate and the chain
  --key FILE             PEM private key, with --certs
  --certs FILE           PEM certificates: the signing certificate, then its intermediates
  --password-file FILE   file holding the password of the PKCS#12 file or of the key
  --timestamp-url URL    RFC 3161 time-stamping server to countersign with

Checking:
  --trust-store FILE     PEM root certificates the signed program must chain to (required)
  --verify-tool FILE     velmo-verify program to use (default: built with the release preset)

Other options:
  --out DIR              where the release folder goes (default: dist)
  --build-dir DIR        build folder of the mingw-i686 preset (default: build/mingw-i686)
  --unsigned             build and strip only; sign, verify and write nothing else
  --allow-dirty          sign even though the work tree has uncommitted or untracked changes
  -h, --help             this text

Exit status: 0 released, 1 failed, 2 unusable arguments.
USAGE
}

fail() { echo "release.sh: $*" >&2; exit 1; }
bad_usage() { echo "release.sh: $*" >&2; echo "Run scripts/release.sh --help for the usage." >&2; exit 2; }

root=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=scripts/pe-layout.sh
source "$root/scripts/pe-layout.sh"

pkcs12='' key='' certs='' password_file='' timestamp_url='' trust_store='' verify_tool=''
out=dist build_dir=build/mingw-i686 unsigned=0 allow_dirty=0
while (($#)); do
  case $1 in
    -h | --help) usage; exit 0 ;;
    --unsigned) unsigned=1; shift; continue ;;
    --allow-dirty) allow_dirty=1; shift; continue ;;
    --pkcs12 | --key | --certs | --password-file | --timestamp-url | --trust-store | \
      --verify-tool | --out | --build-dir)
      (($# >= 2)) && [ -n "$2" ] || bad_usage "$1 needs a value"
      ;;
    *) bad_usage "unknown argument: $1" ;;
  esac
  case $1 in
    --pkcs12) pkcs12=$2 ;;
    --key) key=$2 ;;
    --certs) certs=$2 ;;
    --password-file) password_file=$2 ;;
    --timestamp-url) timestamp_url=$2 ;;
    --trust-store) trust_store=$2 ;;
    --verify-tool) verify_tool=$2 ;;
    --out) out=$2 ;;
    --build-dir) build_dir=$2 ;;
  esac
  shift 2
done

# Paths given relative to where the caller stands keep meaning that after the cd below.
absolute() { if [ -z "$1" ] || [[ $1 == /* ]]; then echo "$1"; else echo "$PWD/$1"; fi; }
pkcs12=$(absolute "$pkcs12") key=$(absolute "$key") certs=$(absolute "$certs")
password_file=$(absolute "$password_file") trust_store=$(absolute "$trust_store")
verify_tool=$(absolute "$verify_tool") out=$(absolute "$out") build_dir=$(absolute "$build_dir")

if ((!unsigned)); then
  if [ -n "$pkcs12" ]; then
    [ -z "$key$certs" ] || bad_usage "give either --pkcs12 or --key with --certs, not both"
  else
    [ -n "$key" ] && [ -n "$certs" ] || bad_usage "give --pkcs12 FILE, or --key FILE with --certs FILE"
  fi
  [ -n "$trust_store" ] || bad_usage "--trust-store FILE is required"
  for file in "$pkcs12" "$key" "$certs" "$password_file" "$trust_store" "$verify_tool"; do
    [ -z "$file" ] || [ -r "$file" ] || fail "cannot read $file"
  done
fi

cd "$root"

# What is signed must be what the commit holds, so that anyone can rebuild it from there.
if ((!unsigned && !allow_dirty)); then
  if ! git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    fail "$root is not a git work tree, so it cannot show that the sources are committed" \
      "(--allow-dirty signs anyway)"
  fi
  if [ -n "$(git status --porcelain)" ]; then
    git status --short >&2
    fail "the work tree has uncommitted or untracked changes; commit them, or pass --allow-dirty"
  fi
fi

echo "=== Building velmo_update.exe in $build_dir"
cmake --preset mingw-i686 -B "$build_dir" >/dev/null
cmake --build "$build_dir" --target velmo_update
version=$(cat "$build_dir/velmo_version.txt")
[[ $version =~ ^[0-9]+(\.[0-9]+){3}$ ]] || fail "unexpected project version '$version'"

echo "=== Splitting off the debugging information (version $version)"
staging=$build_dir/release
debug_name=velmo_update-$version.debug
mkdir -p "$staging"
rm -f "$staging/velmo_update.exe" "$staging/$debug_name"
objcopy_tool=i686-w64-mingw32-objcopy
# objcopy stamps the PE files it writes with the current time (or SOURCE_DATE_EPOCH); they get
# the linked program's stamp back, which is zero, so that the files depend on the sources only.
linked=$build_dir/bin/velmo_update.exe
stamp=$(pe_u32 "$linked" "$(pe_timestamp_offset "$linked")")
"$objcopy_tool" --only-keep-debug "$linked" "$staging/$debug_name"
pe_put_u32 "$staging/$debug_name" "$(pe_timestamp_offset "$staging/$debug_name")" "$stamp"
pe_set_checksum "$staging/$debug_name"
# The link is made from inside the staging folder: it records the file's name and CRC only.
(cd "$staging" && "$objcopy_tool" --strip-all --add-gnu-debuglink="$debug_name" "$linked" \
  velmo_update.exe)
pe_put_u32 "$staging/velmo_update.exe" "$(pe_timestamp_offset "$staging/velmo_update.exe")" "$stamp"
# The stored image checksums are made valid again after the new stamps (signing sets the
# program's anew).
pe_set_checksum "$staging/velmo_update.exe"
echo "Unsigned program: $staging/velmo_update.exe"
echo "Debugging file:   $staging/$debug_name"
if ((unsigned)); then
  exit 0
fi

if [ -z "$verify_tool" ]; then
  echo "=== Building velmo-verify (release preset)"
  cmake --preset release >/dev/null
  cmake --build --preset release --target velmo-verify
  verify_tool=$root/build/release/bin/velmo-verify
fi

release_dir=$out/velmo_update-$version
mkdir -p "$release_dir"
rm -f "$release_dir/velmo_update.exe" "$release_dir/$debug_name" "$release_dir/SHA256SUMS"

echo "=== Signing"
sign_args=(sign -h sha256 -in "$staging/velmo_update.exe" -out "$release_dir/velmo_update.exe")
if [ -n "$pkcs12" ]; then
  sign_args+=(-pkcs12 "$pkcs12")
else
  sign_args+=(-certs "$certs" -key "$key")
fi
[ -z "$password_file" ] || sign_args+=(-readpass "$password_file")
[ -z "$timestamp_url" ] || sign_args+=(-ts "$timestamp_url")
osslsigncode "${sign_args[@]}" >/dev/null || fail "osslsigncode could not sign the program"

echo "=== Verifying with velmo-verify against $trust_store"
if ! VELMO_TRUST_STORE=$trust_store "$verify_tool" "$release_dir/velmo_update.exe"; then
  rm -f "$release_dir/velmo_update.exe"
  fail "velmo-verify refused the signed program; nothing was released"
fi

cp "$staging/$debug_name" "$release_dir/$debug_name"
(cd "$release_dir" && sha256sum velmo_update.exe "$debug_name" >SHA256SUMS)
echo "=== Released $version in $release_dir"
cat "$release_dir/SHA256SUMS"
