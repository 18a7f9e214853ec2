# Which launch tokens configuring accepts: exactly 28 printable ASCII characters, none of them a
# blank, a double quote or a backslash, since the token travels as one argument of a command line
# and is compared character by character. Runs the settings check on each token:
#   cmake -DCHECK_SETTINGS=<path of cmake/CheckSettings.cmake> -P launch_token_test.cmake
# in a folder where it may write its scratch script.
string(ASCII 9 tab)
string(ASCII 127 delete)

function(expect verdict token)
  # The token goes in a bracket argument: a -D value on the command line loses trailing blanks.
  set(script "${CMAKE_CURRENT_BINARY_DIR}/launch_token_case.cmake")
  file(WRITE "${script}"
       "set(VELMO_LAUNCH_TOKEN [==[${token}]==])\ninclude([==[${CHECK_SETTINGS}]==])\n")
  execute_process(COMMAND "${CMAKE_COMMAND}" -P "${script}" RESULT_VARIABLE status OUTPUT_QUIET
                  ERROR_VARIABLE errors)
  if(verdict STREQUAL "accepted" AND NOT status EQUAL 0)
    message(SEND_ERROR "[${token}] was refused: ${errors}")
  elseif(verdict STREQUAL "refused" AND NOT errors MATCHES "VELMO_LAUNCH_TOKEN must")
    message(SEND_ERROR "[${token}] was not refused as a launch token (status ${status}): ${errors}")
  endif()
endfunction()

expect(accepted "kQ7vN2xR9pL4mT8wZ3cY6hJ1sD5f")
# The first and the last printable characters.
expect(accepted "!Q7vN2xR9pL4mT8wZ3cY6hJ1sD5~")
# A blank anywhere would split the argument.
expect(refused " Q7vN2xR9pL4mT8wZ3cY6hJ1sD5f")
expect(refused "kQ7vN2xR9pL4m 8wZ3cY6hJ1sD5f")
expect(refused "kQ7vN2xR9pL4mT8wZ3cY6hJ1sD5 ")
expect(refused "kQ7vN2xR9pL4m${tab}8wZ3cY6hJ1sD5f")
expect(refused "kQ7vN2xR9pL4m${delete}8wZ3cY6hJ1sD5f")
expect(refused "kQ7vN2xR9pL4m\"8wZ3cY6hJ1sD5f")
expect(refused "kQ7vN2xR9pL4m\\8wZ3cY6hJ1sD5f")
expect(refused "kQ7vN2xR9pL4mT8wZ3cY6hJ1sD5")
expect(refused "kQ7vN2xR9pL4mT8wZ3cY6hJ1sD5fX")
# 27 characters in 28 bytes of UTF-8.
expect(refused "kQ7vN2xR9pL4mT8wZ3cY6hJ1sDé")
