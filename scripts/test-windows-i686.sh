#!/usr/bin/env bash
# The 32-bit step of the test command: the product's own tool chain builds the tests, and they and
# the product velmo_update.exe run under Debian's 32-bit Wine.
#
# This machine's kernel does not start 32-bit x86 programs, so qemu-user runs them, registered
# for them with binfmt_misc. Debian's 32-bit Wine is unpacked into build/deps/wine32-i386 rather
# than installed: a system-wide 32-bit Wine would change how wine64 sets up its prefixes, which the
# 64-bit Windows step (scripts/test-windows.sh) relies on. Everything here is done only when
# missing, so a second run downloads and unpacks nothing.
#
# Under qemu-user, a 32-bit Wine process that has had a second thread crashes or hangs at its next
# exception or signal, so only the cases that run on one thread are run here; the rest are listed
# below with their reasons.
set -euo pipefail
cd "$(dirname "$0")/.."

sudo_cmd=()
[ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)

installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }

# ---- qemu-user, registered for 32-bit x86 programs ------------------------------------------
if ! installed qemu-user; then
  echo "Installing: qemu-user"
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends \
    qemu-user >/dev/null
fi
binfmt=/proc/sys/fs/binfmt_misc
mountpoint -q "$binfmt" || "${sudo_cmd[@]}" mount -t binfmt_misc binfmt_misc "$binfmt"
if [ ! -e "$binfmt/qemu-i386" ]; then
  # Any ELF file of class 32-bit, little-endian, executable or shared object, machine i386. Flag F
  # opens the interpreter now, so it is found from inside any file-system root.
  printf '%s' ':qemu-i386:M::\x7fELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x03\x00:\xff\xff\xff\xff\xff\xfe\xfe\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff:/usr/bin/qemu-i386:F' |
    "${sudo_cmd[@]}" tee "$binfmt/register" >/dev/null
fi
grep -qx enabled "$binfmt/qemu-i386" ||
  { echo "The binfmt_misc entry qemu-i386 is disabled: 32-bit programs cannot start" >&2; exit 1; }

# ---- Debian's 32-bit Wine, unpacked into the build tree -------------------------------------
# The same version as the system's wine64, whose wineserver serves the 32-bit programs too.
wine_version=$(dpkg-query -W -f='${Version}' wine64)
deps=build/deps/wine32-i386
root="$PWD/$deps/root"
if [ "$(cat "$deps/version" 2>/dev/null)" != "$wine_version" ]; then
  if ! dpkg --print-foreign-architectures | grep -qx i386; then
    echo "Adding the i386 architecture to dpkg"
    "${sudo_cmd[@]}" dpkg --add-architecture i386
    "${sudo_cmd[@]}" apt-get update -qq
  fi
  # The preloader keeps the low address ranges free before Wine's loader maps itself; without it
  # every Wine process under qemu spins for minutes and a prefix never boots. Debian only
  # suggests it. libgnutls30 is Wine's TLS.
  wanted=("wine32:i386=$wine_version" "wine32-preloader:i386=$wine_version" libgnutls30:i386)
  empty=$(mktemp)
  # The whole closure, as if nothing were installed: "Inst NAME (VERSION RELEASE [ARCH])".
  plan() { apt-get -s -qq -o Dir::State::status="$empty" --no-install-recommends install "${wanted[@]}"; }
  if ! listing=$(plan 2>/dev/null); then
    "${sudo_cmd[@]}" apt-get update -qq
    listing=$(plan)
  fi
  rm -f "$empty"
  mapfile -t debs < <(sed -nE 's/^Inst ([^ ]+) \(([^ ]+) .*\[(i386|all)\]\).*$/\1=\2/p' <<<"$listing")
  ((${#debs[@]})) || { echo "No 32-bit Wine packages to download" >&2; exit 1; }
  work="$deps.partial"
  rm -rf "$deps" "$work"
  mkdir -p "$work/root"
  echo "Downloading ${#debs[@]} packages of 32-bit Wine $wine_version into $deps"
  download=$(mktemp -d)
  chmod 755 "$download"  # apt's download user writes into it
  if ! (cd "$download" && apt-get download -qq "${debs[@]}" >"$download/apt.log" 2>&1); then
    cat "$download/apt.log" >&2
    exit 1
  fi
  rm "$download/apt.log"
  mv "$download" "$work/debs"
  for deb in "$work"/debs/*.deb; do dpkg-deb -x "$deb" "$work/root"; done
  # What libwine's install script does and dpkg-deb -x does not: a copy of the mingw-w64 zlib1.dll
  # marked as a Wine builtin DLL, in Wine's folder of 32-bit DLLs (user32 does not load without
  # it). The mark replaces the 32 bytes after the DOS header's first 64.
  zlib="$work/root/usr/i686-w64-mingw32/lib/zlib1.dll"
  [ -f "$zlib" ] || { echo "The unpacked packages carry no $zlib" >&2; exit 1; }
  {
    head -c 64 "$zlib"
    printf 'Wine builtin DLL'
    head -c 16 /dev/zero
    tail -c +97 "$zlib"
  } >"$work/root/usr/lib/i386-linux-gnu/wine/i386-windows/zlib1.dll"
  # The 32-bit loader's own library cache, so that it never takes a library from the host's
  # cache, which may list 32-bit libraries of other versions in /lib32.
  echo 'include /etc/ld.so.conf.d/*.conf' >"$work/root/etc/ld.so.conf"
  "${sudo_cmd[@]}" ldconfig -r "$work/root"
  printf '%s\n' "$wine_version" >"$work/version"
  mv "$work" "$deps"
fi
echo "32-bit Wine ready ($SECONDS s)"

# ---- The product and the test build ---------------------------------------------------------
# The product as released (scripts/test-windows.sh has usually built it already), and the tests
# built with its tool chain and flags.
cmake --preset mingw-i686 >/dev/null
cmake --build --preset mingw-i686 --target velmo_update
cmake --preset mingw-i686-test >/dev/null
cmake --build --preset mingw-i686-test
echo "Builds ready ($SECONDS s)"

# ---- A fresh Wine prefix --------------------------------------------------------------------
# Fresh at every run, so that what the product leaves behind is its own. One wineserver (the
# system's, of the same version) for the whole step; the prefix is set up before any program
# runs, so that Wine's background processes start there, detached from the output of the runs.
test_dir=build/mingw-i686-test
prefix="$PWD/$test_dir/wineprefix"
logs="$test_dir/logs"
export WINEPREFIX="$prefix" WINEARCH=win32 WINESERVER="${WINESERVER:-/usr/lib/wine/wineserver}"
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=;winedbg.exe=d"
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY DISPLAY
wine32=(cmake/wine-i686.sh "$root" "$prefix")
# A crashing 32-bit program leaves no core file of the emulator behind.
ulimit -c 0

# Ends the servers of the prefix and of the prefixes that boot (see boot_prefix) with everything
# they run.
end_servers() {
  local folder
  for folder in "$prefix" "$prefix".boot?; do
    if [ -d "$folder" ]; then WINEPREFIX="$folder" "$WINESERVER" -k 2>/dev/null || true; fi
  done
}
end_servers  # those of an interrupted run
rm -rf "$logs"
mkdir -p "$logs"
trap end_servers EXIT
# Booting starts Wine's background services, which run several threads; under qemu one of them
# (services.exe) now and then spins instead of answering, and wineboot then waits about five
# minutes before it gives up on it (seen in about one boot of three; good boots take 25 to 55 s,
# and once the wineserver went away in the middle of one). So two prefixes boot side by side, each
# with a server of its own, and the first to boot well becomes the prefix: the prefix's folder is
# a link to it, so its server and services go on running (Wine finds a prefix's server by the
# folder, whatever the path), and the other is ended. A try in which neither boots within 75 s is
# ended whole and made again; the last try gets Wine's own wait. A good boot cut short costs time,
# never the step.
boot_prefix() {
  local try bound i finished status winner
  local -a pids
  for try in 1 2 3; do
    bound=75
    ((try < 3)) || bound=600
    rm -rf "$prefix" "$prefix".boot?
    pids=()
    for i in 1 2; do
      mkdir -p "$prefix.boot$i"
      WINEPREFIX="$prefix.boot$i" "$WINESERVER" -p
      timeout -k 10 "$bound" cmake/wine-i686.sh "$root" "$prefix.boot$i" wineboot --init \
        </dev/null >"$logs/wineboot-$try.$i.log" 2>&1 &
      pids[i]=$!
    done
    winner=
    while [ -z "$winner" ] && ((${#pids[@]})); do
      status=0
      wait -n -p finished "${pids[@]}" || status=$?
      for i in "${!pids[@]}"; do
        [ "${pids[i]}" = "$finished" ] || continue
        unset "pids[i]"
        ((status == 0)) && winner=$i
      done
    done
    for i in 1 2; do
      [ "$i" != "$winner" ] || continue
      [ -z "${pids[i]:-}" ] || kill "${pids[i]}" 2>/dev/null || true
      WINEPREFIX="$prefix.boot$i" "$WINESERVER" -k 2>/dev/null || true
      [ -z "${pids[i]:-}" ] || wait "${pids[i]}" 2>/dev/null || true
      WINEPREFIX="$prefix.boot$i" "$WINESERVER" -w 2>/dev/null || true
      rm -rf "$prefix.boot$i"
    done
    if [ -n "$winner" ]; then
      ln -s "$(basename "$prefix").boot$winner" "$prefix"
      return 0
    fi
    echo "Neither 32-bit Wine prefix booted within $bound s (try $try of 3)"
  done
  tail -n 20 "$logs"/wineboot-3.*.log >&2
  echo "The 32-bit Wine prefix did not boot" >&2
  return 1
}
boot_prefix || exit 1
echo "Prefix booted ($SECONDS s)"

failures=()

# ---- The product: started without its launch token, it ends at that gate --------------------
# Exit 0 and nothing written: no key of the product in the registry and nothing in the
# temporary folders.
echo "=== velmo_update.exe (the i686 product) under 32-bit Wine"
product=build/mingw-i686/bin/velmo_update.exe
temp_folders=("$prefix/drive_c/windows/temp" "$prefix"/drive_c/users/*/Temp)
for folder in "${temp_folders[@]}"; do
  [ -d "$folder" ] || { echo "The prefix has no temporary folder $folder" >&2; exit 1; }
done
before=$(find "${temp_folders[@]}" | sort)
# A wrong token of the right length, so that only its value differs.
runs=("" "wrong-launch-token-for-tests --zurevi-dev")
for i in "${!runs[@]}"; do
  read -ra words <<<"${runs[i]}"
  status=0
  timeout -k 10 300 "${wine32[@]}" "$product" "${words[@]}" </dev/null >"$logs/product-$i.log" 2>&1 ||
    status=$?
  echo "velmo_update.exe ${runs[i]:-(no arguments)}: exit status $status"
  ((status == 0)) || failures+=("velmo_update.exe ${runs[i]:-without arguments} ended with $status")
done
after=$(find "${temp_folders[@]}" | sort)
if [ "$before" != "$after" ]; then
  failures+=("velmo_update.exe wrote into a temporary folder")
  diff <(echo "$before") <(echo "$after") >&2 || true
fi
# Nor into the registry: both hives as the running server holds them, exported by reg (in
# UTF-16). Ending the server to read its files instead would have the next program start Wine's
# background services again, the part of a boot that can spin under qemu.
for hive in HKLM HKU; do
  file="$PWD/$logs/$hive.reg"
  status=0
  "${wine32[@]}" reg export "$hive" "Z:${file//\//\\}" /y </dev/null >"$logs/reg-export-$hive.log" 2>&1 ||
    status=$?
  if ((status != 0)) || [ ! -s "$file" ]; then
    failures+=("reg export $hive ended with $status")
  elif iconv -f UTF-16 -t UTF-8 "$file" | grep -i -n tavrix >&2; then
    failures+=("velmo_update.exe wrote into the registry ($hive)")
  fi
done
echo "Product checked ($SECONDS s)"

# ---- The tests ------------------------------------------------------------------------------
# Cases left out, each with its reason: every case that runs a second thread (the test build's
# GoogleTest starts none of its own, see cmake/gtest-one-thread/). The unit suite runs whole: after
# its fake worker threads nothing in it raises an exception or takes a signal, except a failing
# assertion, which then ends the process once its message is printed.
contract_left_out=(
  'Backends/ThreadContract.*'
  'two threads under qemu: the work runs on a thread of its own (the fake runs real threads too)'
  'ThreadHostContract.*'
  'two threads under qemu: the work runs on a thread of its own'
  'Backends/RegistryContract.TwoThreadsReadAndWriteAtOnce/*'
  'two threads under qemu: a writer and a reader thread'
  'Backends/NetworkContract.PostDeliversTheRequestAsGivenAndReturnsTheAnswerBodyWhateverTheStatus/win32'
  'two threads under qemu: the loopback server runs on a thread of its own'
  'Backends/NetworkContract.AnAnswerFailsBeyondItsLimitKeptOrDropped/win32'
  'two threads under qemu: the loopback server runs on a thread of its own'
  'Backends/NetworkContract.AnAnswerThatDripsEndsAtThePostBound/win32'
  'two threads under qemu: the loopback server runs on a thread of its own'
  'Backends/NetworkContract.RefusedConnectionFailsWithCannotConnect/win32'
  "two threads under qemu: a POST runs in WinINet's asynchronous mode, whose calls end on Wine's worker threads"
  'Backends/NetworkContract.DownloadGivesTheLengthTextAndTheBodyInReadsNoLargerThanTheBuffer/win32'
  'two threads under qemu: the loopback server runs on a thread of its own'
  'Backends/HostNetworkContract.PostGoesOutAsHttp10WithTheBodyLengthAndNoLinesOfItsOwn/win32'
  'two threads under qemu: the loopback server runs on a thread of its own'
  'Backends/HostNetworkContract.PostGoesToTheUrlsPortOrItsSchemesDefault/win32'
  "two threads under qemu: a POST runs in WinINet's asynchronous mode, whose calls end on Wine's worker threads"
  'Backends/HostNetworkContract.DownloadAsksWithGetOverHttp11AndTheSessionsUserAgent/win32'
  'two threads under qemu: the loopback server runs on a thread of its own'
)
win32_left_out=(
  'Win32NetworkTest.EveryHandleOfAnExchangeCarriesTheBounds'
  'two threads under qemu: the loopback server runs on a thread of its own'
  'Win32NetworkTest.AServerOnALaterAddressOfTheHostIsReached'
  'two threads under qemu: the loopback server runs on a thread of its own'
)

# Runs one test program as one process, leaving out the cases of the given list.
run_suite() {
  local name=$1
  shift
  local -a left_out=("$@")
  local filter="*" i
  if ((${#left_out[@]})); then
    filter="*-"
    for ((i = 0; i < ${#left_out[@]}; i += 2)); do
      filter+="${left_out[i]}:"
      echo "  left out: ${left_out[i]} (${left_out[i + 1]})"
    done
    filter=${filter%:}
  fi
  local started=$SECONDS status=0
  timeout -k 10 600 "${wine32[@]}" "$test_dir/bin/$name.exe" --gtest_filter="$filter" \
    </dev/null >"$logs/$name.log" 2>&1 || status=$?
  grep -E '^\[  (PASSED|SKIPPED|FAILED) +\] [0-9]+ test' "$logs/$name.log" || true
  if ((status != 0)); then
    echo "--- $name ended with $status; the end of its output:" >&2
    { grep -v 'could not be mapped at preferred address' "$logs/$name.log" || true; } | tail -n 30 >&2
    failures+=("$name ended with $status")
  fi
  echo "$name: $((SECONDS - started)) s"
}

echo "=== velmo_unit_tests (i686) under 32-bit Wine"
run_suite velmo_unit_tests
echo "=== velmo_contract_tests (i686) under 32-bit Wine"
run_suite velmo_contract_tests "${contract_left_out[@]}"
echo "=== velmo_win32_tests (i686) under 32-bit Wine"
run_suite velmo_win32_tests "${win32_left_out[@]}"

if ((${#failures[@]})); then
  printf 'FAILED: %s\n' "${failures[@]}" >&2
  exit 1
fi
echo "32-bit step passed ($SECONDS s)"
