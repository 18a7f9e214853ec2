#!/bin/sh
# Runs a 32-bit Windows program under Debian's 32-bit Wine unpacked in a folder rather than
# installed (scripts/test-windows-i686.sh unpacks it and registers qemu-user for 32-bit x86
# programs, which this machine's kernel does not start by itself):
#   cmake/wine-i686.sh ROOT PREFIX PROGRAM [ARGUMENTS...]
# ROOT is the unpacked Wine, PREFIX the Wine prefix. The test preset mingw-i686-test uses this as
# its emulator; the exit status is the program's.
set -e
root=$1
prefix=$2
shift 2
# qemu looks up the 32-bit loader and libraries under ROOT, Wine starts its 32-bit programs with
# ROOT's loader, and the system's 64-bit wineserver (the same Wine version) serves them: the
# unpacked packages bring no server of their own.
export QEMU_LD_PREFIX="$root"
export WINELOADER="$root/usr/lib/wine/wine"
export WINESERVER="${WINESERVER:-/usr/lib/wine/wineserver}"
export WINEPREFIX="$prefix" WINEARCH=win32
# No debugger for a crashing program (it would wait for a person), no browser engine or .NET set-up
# when a prefix is made, no debug output unless asked for.
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=;winedbg.exe=d}"
export WINEDEBUG="${WINEDEBUG:--all}"
exec "$WINELOADER" "$@"
