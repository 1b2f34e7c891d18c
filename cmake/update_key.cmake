# Build-time pieces of the update signing key, run with `cmake -P`:
#
#   -DACTION=make-key -DMINISIGN=<tool> -DDIR=<folder>
#       A development key pair without a password (development.pub, development.key) in the build
#       tree. The secret half stays there: it signs the test builds' updates and nothing else.
#   -DACTION=fill-config -DIN=<config> -DOUT=<config> [-DKEY_TEXT=<base64> | -DKEY_FILE=<pub>] [-DVERSION=<v>]
#       The application configuration with "updater.publicKey" set to the release key's Base64 text,
#       or to the Base64 of the given public-key file; VERSION replaces the product version (for the
#       test build that plays the next release).
cmake_minimum_required(VERSION 3.25)

if(ACTION STREQUAL "make-key")
  file(MAKE_DIRECTORY ${DIR})
  execute_process(COMMAND ${MINISIGN} -G -W -f -p ${DIR}/development.pub -s ${DIR}/development.key
                  INPUT_FILE /dev/null OUTPUT_QUIET RESULT_VARIABLE made)
  if(NOT made EQUAL 0)
    message(FATAL_ERROR "minisign could not make the development update key")
  endif()
elseif(ACTION STREQUAL "fill-config")
  file(READ ${IN} config)
  if(NOT KEY_TEXT)
    execute_process(COMMAND base64 -w0 ${KEY_FILE} OUTPUT_VARIABLE KEY_TEXT RESULT_VARIABLE encoded)
    if(NOT encoded EQUAL 0)
      message(FATAL_ERROR "cannot read the update key ${KEY_FILE}")
    endif()
  endif()
  string(LENGTH "${KEY_TEXT}" key_length)
  if(NOT key_length EQUAL 152)
    message(FATAL_ERROR "the update public key must be the 152-character Base64 of a minisign public-key file")
  endif()
  string(JSON config SET "${config}" updater publicKey "\"${KEY_TEXT}\"")
  if(VERSION)
    string(JSON config SET "${config}" product version "\"${VERSION}\"")
  endif()
  file(WRITE ${OUT}.tmp "${config}\n")
  file(RENAME ${OUT}.tmp ${OUT})
else()
  message(FATAL_ERROR "unknown ACTION ${ACTION}")
endif()
