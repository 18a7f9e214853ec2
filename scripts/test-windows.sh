#!/usr/bin/env bash
# The Windows build and its tests: the i686 product velmo_update.exe, then the x86_64 build whose
# tests run under wine64 (32-bit programs do not start on these machines).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-windows-deps.sh

echo "=== mingw-i686"
cmake --preset mingw-i686 >/dev/null
cmake --build --preset mingw-i686
# The product is a 32-bit Windows program without a console, carrying its manifest (highest
# available level, Vista to 10) and its version resource.
product=build/mingw-i686/bin/velmo_update.exe
headers=$(i686-w64-mingw32-objdump -p "$product")
grep -q "^Magic[[:space:]]*010b" <<<"$headers" || { echo "$product is not a PE32 program" >&2; exit 1; }
grep -q "^Subsystem[[:space:]]*00000002" <<<"$headers" || { echo "$product opens a console" >&2; exit 1; }
for text in 'level="highestAvailable"' '{e2011457-1546-43c5-a5fe-008deee3d3f0}' \
  '{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}'; do
  grep -qF "$text" "$product" || { echo "$product lacks $text in its manifest" >&2; exit 1; }
done
strings -el "$product" | grep -qx "velmo_update.exe" ||
  { echo "$product lacks its version resource" >&2; exit 1; }
# The loader looks for an imported DLL beside the program before the program runs, unless it is a
# KnownDLL: so the product imports KnownDLLs only and loads the rest itself from System32.
# Microsoft's "Dynamic-link library search order" (learn.microsoft.com/windows/win32/dlls/
# dynamic-link-library-search-order) names HKLM\SYSTEM\CurrentControlSet\Control\Session Manager\
# KnownDLLs as the list of known DLLs of the running system; these are the names that key holds on
# every version the manifest declares, Vista to 10 (WININET, URLMON and IERTUTIL are known on some
# versions only, so they do not count).
known_dlls="advapi32 comdlg32 gdi32 imagehlp imm32 kernel32 msctf msvcrt normaliz nsi ole32 oleaut32
  psapi rpcrt4 setupapi shell32 shlwapi user32 wldap32 ws2_32"
imports=$(sed -n 's/^[[:space:]]*DLL Name: //p' <<<"$headers" | tr '[:upper:]' '[:lower:]')
[ -n "$imports" ] || { echo "$product: no import table found" >&2; exit 1; }
for dll in $imports; do
  grep -qw "${dll%.dll}" <<<"$known_dlls" ||
    { echo "$product imports $dll, which is not a KnownDLL: load it from System32 at run time" >&2; exit 1; }
done

echo "=== mingw-x64-test"
# A Wine prefix of this build only; no dialogue, no debug output, no proxy between the tests and
# their loopback servers.
export WINEPREFIX="$PWD/build/mingw-x64-test/wineprefix"
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" WINEARCH=win64
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY DISPLAY
wine=$(command -v wine64 || echo /usr/lib/wine/wine64)
wineserver=$(command -v wineserver || echo /usr/lib/wine/wineserver)
mkdir -p "$WINEPREFIX"
# One wineserver for the whole step, and the prefix set up before any test program runs: Wine's
# own background processes then start here, detached from the output that test discovery reads
# (a background process holding that pipe open would make the discovery wait for its time-out).
"$wineserver" -p
"$wine" wineboot --init </dev/null >/dev/null 2>&1
trap '"$wineserver" -k 2>/dev/null || true' EXIT

cmake --preset mingw-x64-test >/dev/null
cmake --build --preset mingw-x64-test
ctest --preset mingw-x64-test -j2

echo "=== end-to-end runs of velmo_update.exe under wine64"
# The Linux build's end-to-end tests drive the Windows build's updater against the sandbox, one
# test at a time (the Wine prefix's registry is shared). They need that build's sandbox.
cmake --preset dev >/dev/null
cmake --build --preset dev --target velmo_e2e_tests velmo-sandbox
# Wine's error messages go into each program's output file, which a failing test prints.
WINEDEBUG=err+all,fixme-all VELMO_E2E_WINE="$wine" VELMO_E2E_WINE_BIN="$PWD/build/mingw-x64-test/bin" \
  build/dev/bin/velmo_e2e_tests
