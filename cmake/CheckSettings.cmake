# Refuses build settings the program cannot work with. It only reads the settings, so a test can
# run it on its own: cmake -DVELMO_LAUNCH_TOKEN=... -P CheckSettings.cmake

# The token travels on a command line and is compared as 28 UTF-16 characters. string(LENGTH)
# counts bytes, which equal characters only for ASCII; a blank would split the argument.
if(NOT VELMO_LAUNCH_TOKEN MATCHES "^[!-~]+$")
  message(FATAL_ERROR "VELMO_LAUNCH_TOKEN must be printable ASCII characters without blanks")
endif()
string(LENGTH "${VELMO_LAUNCH_TOKEN}" _velmo_token_length)
if(NOT _velmo_token_length EQUAL 28)
  message(FATAL_ERROR "VELMO_LAUNCH_TOKEN must be exactly 28 characters (it has ${_velmo_token_length})")
endif()
foreach(_var VELMO_LAUNCH_TOKEN VELMO_UPDATE_HOST_STABLE VELMO_UPDATE_HOST_BETA VELMO_UPDATE_HOST_DEV
             VELMO_COLLECTOR_HOST VELMO_REGISTRY_DIR VELMO_TRUST_STORE VELMO_INSTALLER_LAUNCHER)
  if("${${_var}}" MATCHES "[\"\\\\]")
    message(FATAL_ERROR "${_var} must not contain a double quote or a backslash")
  endif()
endforeach()
