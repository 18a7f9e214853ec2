#!/usr/bin/env bash
# Checks the release path with a throw-away signing key:
#   1. the product built here and the product built from a copy of the sources in another
#      folder, later and without any compiler cache, are byte for byte the same (before and
#      after stripping, and their debugging files too);
#   2. scripts/release.sh signs the stripped program (PEM key and chain, then PKCS#12), and the
#      signed file passes velmo-verify against the throw-away root;
#   3. the signed file holds exactly the unsigned bytes but for the certificate table, its
#      directory entry, the padding before the table and the checksum (valid in both files);
#   4. release.sh refuses to sign from a work tree with uncommitted changes.
# The throw-away PKI is the sandbox's (made by tests/integration/fixtures/make_signing_fixtures.sh
# at its start), whose loopback file server publishes the CRLs that velmo-verify fetches.
# Needs the dev build's velmo-sandbox and velmo-verify.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
source scripts/pe-layout.sh

bin=$root/build/dev/bin
for tool in velmo-sandbox velmo-verify; do
  [ -x "$bin/$tool" ] || { echo "check-release.sh: build the dev preset's $tool first" >&2; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/velmo-release-check.XXXXXX")
sandbox=$work/sandbox
sandbox_pid=
finish() {
  if [ -n "$sandbox_pid" ]; then
    "$bin/velmo-sandbox" stop "$sandbox" >/dev/null 2>&1 || kill "$sandbox_pid" 2>/dev/null || true
    wait "$sandbox_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap finish EXIT
failed() { echo "check-release.sh: $*" >&2; exit 1; }

echo "=== Throw-away signing key (the sandbox's PKI)"
export no_proxy=127.0.0.1,localhost NO_PROXY=127.0.0.1,localhost
mkdir -p "$sandbox"
"$bin/velmo-sandbox" serve "$sandbox" >"$work/sandbox.out" 2>&1 &
sandbox_pid=$!
for _ in $(seq 1 600); do
  [ -f "$sandbox/sandbox.env" ] && break
  kill -0 "$sandbox_pid" 2>/dev/null || { cat "$work/sandbox.out"; failed "the sandbox did not start"; }
  sleep 0.1
done
[ -f "$sandbox/sandbox.env" ] || { cat "$work/sandbox.out"; failed "the sandbox did not start"; }
pki=$sandbox/signing/pki
trust_store=$sandbox/signing/trust-store.pem
cat "$pki/leaf-corp.pem" "$pki/int.pem" >"$work/chain.pem"
printf 'throw-away\n' >"$work/password"
openssl pkcs12 -export -inkey "$pki/leaf-corp.key" -in "$pki/leaf-corp.pem" -certfile "$pki/int.pem" \
  -passout "file:$work/password" -out "$work/signer.p12"

# --- Build A: this work tree, signed with the PEM key and chain. -----------------------------
echo "=== Release from this work tree (PEM key and chain)"
scripts/release.sh --allow-dirty --key "$pki/leaf-corp.key" --certs "$work/chain.pem" \
  --trust-store "$trust_store" --verify-tool "$bin/velmo-verify" --out "$work/dist-pem"
build_a=$root/build/mingw-i686
version=$(cat "$build_a/velmo_version.txt")
signed=$work/dist-pem/velmo_update-$version/velmo_update.exe
unsigned=$build_a/release/velmo_update.exe

echo "=== Release from this work tree (PKCS#12 with a password)"
scripts/release.sh --allow-dirty --pkcs12 "$work/signer.p12" --password-file "$work/password" \
  --trust-store "$trust_store" --verify-tool "$bin/velmo-verify" --out "$work/dist-p12" >/dev/null
(cd "$work/dist-pem/velmo_update-$version" && sha256sum --quiet -c SHA256SUMS) ||
  failed "SHA256SUMS does not match the released files"
grep -q "velmo_update-$version.debug\$" "$work/dist-pem/velmo_update-$version/SHA256SUMS" ||
  failed "SHA256SUMS lacks the debugging file"

# --- Build B: a copy of the same sources in another folder, built afresh. ---------------------
echo "=== Second build from a copy of the sources in $work/b/copy-of-the-sources"
copy=$work/b/copy-of-the-sources
mkdir -p "$copy/build/deps"
git ls-files -z --cached --others --exclude-standard |
  while IFS= read -r -d '' file; do [ -e "$file" ] && printf '%s\0' "$file"; done |
  tar --null -T - -cf - | tar -C "$copy" -xf -
cp -a build/deps/jsoncpp "$copy/build/deps/"

# The refusal to sign uncommitted sources, in the copy made a repository of its own.
git -C "$copy" init -q
git -C "$copy" add -A
git -C "$copy" -c user.name=check -c user.email=check@localhost commit -qm copy
: >"$copy/scripts/uncommitted-file"
if (cd "$copy" && scripts/release.sh --key "$pki/leaf-corp.key" --certs "$work/chain.pem" \
  --trust-store "$trust_store" --verify-tool "$bin/velmo-verify" --out "$work/dist-dirty") \
  >"$work/dirty.out" 2>&1; then
  failed "release.sh signed from a work tree with an untracked file"
fi
grep -q "uncommitted or untracked changes" "$work/dirty.out" || { cat "$work/dirty.out"; failed \
  "release.sh failed in the dirty copy for another reason"; }
[ ! -e "$work/dist-dirty" ] || failed "release.sh wrote a release from a dirty work tree"
rm "$copy/scripts/uncommitted-file"

start=$SECONDS
(cd "$copy" && CCACHE_DISABLE=1 CMAKE_CXX_COMPILER_LAUNCHER='' CMAKE_C_COMPILER_LAUNCHER='' \
  scripts/release.sh --unsigned >"$work/build-b.out" 2>&1) ||
  { tail -n 30 "$work/build-b.out"; failed "the second build failed"; }
echo "Second build: $((SECONDS - start)) s"
build_b=$copy/build/mingw-i686

echo "=== The two builds are identical before signing"
same() {  # A B WHAT
  if ! cmp -s "$1" "$2"; then
    echo "$3 differ: $(cmp "$1" "$2" 2>&1 | head -n 1); $(cmp -l "$1" "$2" | wc -l) bytes" >&2
    diff <(i686-w64-mingw32-objdump -x "$1" 2>&1 | tail -n +2) \
      <(i686-w64-mingw32-objdump -x "$2" 2>&1 | tail -n +2) | head -n 20 >&2 || true
    failed "the builds in $build_a and $build_b are not reproducible"
  fi
}
same "$build_a/bin/velmo_update.exe" "$build_b/bin/velmo_update.exe" "the linked programs"
same "$unsigned" "$build_b/release/velmo_update.exe" "the stripped programs"
same "$build_a/release/velmo_update-$version.debug" "$build_b/release/velmo_update-$version.debug" \
  "the debugging files"
echo "Unsigned velmo_update.exe, both builds: $(sha256sum <"$unsigned" | cut -d' ' -f1)"

echo "=== The signed file is the unsigned one plus its signature"
VELMO_TRUST_STORE=$trust_store "$bin/velmo-verify" "$unsigned" >/dev/null &&
  failed "velmo-verify accepted the unsigned program"
size=$(stat -c %s "$unsigned")
signed_size=$(stat -c %s "$signed")
checksum_at=$(pe_checksum_offset "$unsigned")
entry_at=$(pe_security_entry_offset "$unsigned")
table=$(pe_u32 "$signed" "$entry_at")
table_size=$(pe_u32 "$signed" $((entry_at + 4)))
[ "$(pe_u32 "$unsigned" "$entry_at")$(pe_u32 "$unsigned" $((entry_at + 4)))" = 00 ] ||
  failed "the unsigned program already has a certificate table"
((table >= size && table - size < 8 && table % 8 == 0)) ||
  failed "the certificate table starts at $table, not at the 8-byte boundary after $size"
((table + table_size == signed_size)) || failed "the certificate table does not end the file"
cmp -s <(tail -c +$((size + 1)) "$signed" | head -c $((table - size))) \
  <(head -c $((table - size)) /dev/zero) || failed "the padding before the table is not zeros"
# Everything else must be the same bytes: compare both with the three fields cleared.
head -c "$size" "$signed" >"$work/signed-part"
cp "$unsigned" "$work/unsigned-part"
for file in "$work/signed-part" "$work/unsigned-part"; do
  pe_put_u32 "$file" "$checksum_at" 0
  pe_put_u32 "$file" "$entry_at" 0
  pe_put_u32 "$file" $((entry_at + 4)) 0
done
cmp "$work/signed-part" "$work/unsigned-part" || failed "signing changed the program's own bytes"
for file in "$unsigned" "$signed"; do
  [ "$(pe_u32 "$file" "$checksum_at")" = "$(pe_compute_checksum "$file")" ] ||
    failed "$file carries a wrong image checksum"
done
echo "Release checks passed"
