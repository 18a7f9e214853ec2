# What the test scripts share (sourced, not run): steps that print their time when they end, a
# table of every step's time when the script ends (also when a step fails), commands to run at
# the end, and the compiler cache.

_step_names=()
_step_times=()
_step_cpu=()
_step_current=
_step_started=0
_step_cpu_started=0
_at_exit=()

# The processor time, in seconds, of the processes this script started and waited for: set
# beside a step's time, it shows how much of the step computed and how much waited.
_children_cpu() {
  local fields
  read -ra fields </proc/$$/stat
  _cpu=$(((fields[15] + fields[16]) / ${_clock_ticks:=$(getconf CLK_TCK)}))
}

_format_time() {  # SECONDS
  if (($1 >= 60)); then
    printf '%d min %02d s' $(($1 / 60)) $(($1 % 60))
  else
    printf '%d s' "$1"
  fi
}

# Runs COMMAND as the step NAME and prints the step's time when it ends. A failing command ends
# the script (errexit), and the table then names the step that failed.
step() {  # NAME COMMAND [ARGUMENT...]
  _step_current=$1
  _step_started=$SECONDS
  _children_cpu
  _step_cpu_started=$_cpu
  shift
  echo "=== $_step_current"
  "$@"
  _step_done ""
  echo "=== $_step_current: $(_format_time "${_step_times[-1]}") (processor $(_format_time "${_step_cpu[-1]}"))"
  _step_current=
}

_step_done() {  # SUFFIX
  _children_cpu
  _step_names+=("$_step_current$1")
  _step_times+=($((SECONDS - _step_started)))
  _step_cpu+=($((_cpu - _step_cpu_started)))
}

# COMMAND runs when the script ends, whatever the way (after the commands added before it).
at_exit() {
  _at_exit+=("$1")
}

_steps_end() {
  local status=$?
  local i
  for i in "${!_at_exit[@]}"; do eval "${_at_exit[$i]}" || true; done
  [ -z "$_step_current" ] || _step_done " (failed)"
  if ((${#_step_names[@]})); then
    _children_cpu
    echo "=== Times of $(basename "$0") (wall, processor)"
    for i in "${!_step_names[@]}"; do
      printf '  %-28s %-12s %s\n' "${_step_names[$i]}" "$(_format_time "${_step_times[$i]}")" \
        "$(_format_time "${_step_cpu[$i]}")"
    done
    printf '  %-28s %-12s %s\n' "total" "$(_format_time "$SECONDS")" "$(_format_time "$_cpu")"
    printf '  (load average at the end: %s)\n' "$(cut -d' ' -f1-3 /proc/loadavg)"
  fi
  exit "$status"
}
trap _steps_end EXIT

# The compiler cache (Debian's ccache) for every build folder the script configures, unless the
# caller chose a launcher. It keeps to the user's cache folder, or to CCACHE_DIR when set. Paths
# in the work tree count relative to it and the compiler's folder does not count, so a clone in
# another folder finds what an earlier clone compiled (the debugging information then names the
# folder that compiled first; the product's own builds map every folder away). The test programs'
# batches are the exception: CMake writes each batch as includes of its sources by full path, so
# a clone in another folder compiles them again.
_launcher_args=()
use_compiler_cache() {
  if [ -z "${CMAKE_CXX_COMPILER_LAUNCHER:-}" ] && command -v ccache >/dev/null; then
    export CMAKE_C_COMPILER_LAUNCHER=ccache CMAKE_CXX_COMPILER_LAUNCHER=ccache
    export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD} CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-true}
  fi
  # Build folders configured before keep their launcher unless it is given again.
  if [ -n "${CMAKE_CXX_COMPILER_LAUNCHER:-}" ]; then
    _launcher_args=("-DCMAKE_C_COMPILER_LAUNCHER=${CMAKE_C_COMPILER_LAUNCHER:-}"
      "-DCMAKE_CXX_COMPILER_LAUNCHER=$CMAKE_CXX_COMPILER_LAUNCHER")
  fi
}

configure_preset() {  # PRESET
  cmake --preset "$1" "${_launcher_args[@]}" >/dev/null
}
