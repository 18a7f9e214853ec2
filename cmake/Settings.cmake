# Build-time settings. They are compiled into the program (an elevated updater must not let its
# environment decide whom it talks to or what it trusts) and generated into one header.
set(VELMO_LAUNCH_TOKEN "kQ7vN2xR9pL4mT8wZ3cY6hJ1sD5f" CACHE STRING "Launch token the browser side passes (28 printable ASCII characters, no blank)")
set(VELMO_UPDATE_HOST_STABLE "update.velmo.tavrix.example" CACHE STRING "Update service host, stable channel")
set(VELMO_UPDATE_HOST_BETA "beta.update.velmo.tavrix.example" CACHE STRING "Update service host, beta channel")
set(VELMO_UPDATE_HOST_DEV "dev.update.velmo.tavrix.example" CACHE STRING "Update service host, dev channel")
set(VELMO_COLLECTOR_HOST "" CACHE STRING "Log-collection service host; empty: no event leaves the machine")
set(VELMO_REGISTRY_DIR "/var/lib/velmo-update/registry" CACHE STRING "Folder of the POSIX registry store")
set(VELMO_TRUST_STORE "/etc/ssl/certs/ca-certificates.crt" CACHE STRING "PEM roots that installer signatures must chain to")
set(VELMO_INSTALLER_LAUNCHER "" CACHE STRING "Program that runs the installer on this host (optional)")

include(${CMAKE_CURRENT_LIST_DIR}/CheckSettings.cmake)

if(VELMO_DEV_OVERRIDES)
  set(VELMO_DEV_OVERRIDES_VALUE true)
else()
  set(VELMO_DEV_OVERRIDES_VALUE false)
endif()

set(VELMO_GENERATED_DIR ${CMAKE_BINARY_DIR}/generated)
configure_file(${CMAKE_SOURCE_DIR}/cmake/build_settings.h.in ${VELMO_GENERATED_DIR}/velmo/build_settings.h @ONLY)
