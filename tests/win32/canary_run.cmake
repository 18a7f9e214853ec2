# One run of velmo_update.exe on the canary channel under Wine, judged by the status record it
# leaves in the registry: the canary channel asks for no update, so the last record is "none".
# Called by CTest with WINE, PROGRAM and TOKEN set.
set(key "HKLM\\Software\\Tavrix\\VelmoUpdate\\Clients\\{9F06B3A8-E2C1-4A5D-8D74-1B3C6E9F20A5}")
execute_process(COMMAND "${WINE}" reg delete "${key}" /f OUTPUT_QUIET ERROR_QUIET TIMEOUT 60)

set(ENV{VELMO_DEV_START_DELAY_MS} 0)
execute_process(COMMAND "${WINE}" "${PROGRAM}" "${TOKEN}" --zurevi-canary
                RESULT_VARIABLE result TIMEOUT 120)
if(NOT result STREQUAL "0")
  message(FATAL_ERROR "velmo_update.exe ended with ${result}")
endif()

execute_process(COMMAND "${WINE}" reg query "${key}" /v status
                OUTPUT_VARIABLE output RESULT_VARIABLE result TIMEOUT 60)
string(FIND "${output}" "REG_SZ    { \"status\": \"none\", \"progress\": 0, \"version\": \"\" }"
       found)
if(NOT result STREQUAL "0" OR found EQUAL -1)
  message(FATAL_ERROR "unexpected status record after the run:\n${output}")
endif()
