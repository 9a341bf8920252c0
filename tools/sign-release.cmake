# Signs a release folder's index with a publisher key, writing ROOT/downloads.sig last (after
# the archive and the index are in place). A key that does not exist yet is made first, for
# development: its public key line goes to TRUSTED_KEYS, the file the launcher is told to
# trust. An envelope that still verifies against the index is kept.
#   cmake -D TOOL=<boiskor-release> -D KEY=<key.pem> -D ROOT=<release folder>
#         [-D TRUSTED_KEYS=<file>] [-D EXPIRES=14d] -P sign-release.cmake
foreach(var TOOL KEY ROOT)
    if(NOT DEFINED ${var})
        message(FATAL_ERROR "sign-release: -D ${var}=... is required")
    endif()
endforeach()
if(NOT DEFINED EXPIRES)
    set(EXPIRES "14d")
endif()
if(NOT DEFINED TRUSTED_KEYS)
    set(TRUSTED_KEYS "${KEY}.pub")
endif()

if(NOT EXISTS "${KEY}")
    get_filename_component(key_dir "${KEY}" DIRECTORY)
    file(MAKE_DIRECTORY "${key_dir}")
    execute_process(COMMAND "${TOOL}" keygen "${KEY}" OUTPUT_VARIABLE line RESULT_VARIABLE result)
    if(NOT result EQUAL 0)
        message(FATAL_ERROR "sign-release: cannot make the key ${KEY}")
    endif()
    file(WRITE "${TRUSTED_KEYS}" "# The development publisher key of ${KEY}\n${line}")
    message(STATUS "Made the publisher key ${KEY}; its public key is in ${TRUSTED_KEYS}")
endif()

set(index "${ROOT}/downloads.json")
set(envelope "${ROOT}/downloads.sig")
if(EXISTS "${envelope}" AND EXISTS "${TRUSTED_KEYS}")
    execute_process(COMMAND "${TOOL}" verify --keys "${TRUSTED_KEYS}" --index "${index}"
                            --sig "${envelope}"
                    OUTPUT_QUIET ERROR_QUIET RESULT_VARIABLE result)
    if(result EQUAL 0)
        return()
    endif()
endif()
execute_process(COMMAND "${TOOL}" sign --key "${KEY}" --index "${index}" --expires "${EXPIRES}"
                OUTPUT_FILE "${ROOT}/.downloads.sig.part" RESULT_VARIABLE result)
if(NOT result EQUAL 0)
    file(REMOVE "${ROOT}/.downloads.sig.part")
    message(FATAL_ERROR "sign-release: signing ${index} failed")
endif()
file(RENAME "${ROOT}/.downloads.sig.part" "${envelope}")
message(STATUS "Signed ${index} into ${envelope}")
