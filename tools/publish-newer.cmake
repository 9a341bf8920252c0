# Publishes the sample game once more as a newer build (a new identity, the current time)
# into the release folder the development server serves; a running launcher offers it as
# an update at its next check. The build is packed anew as the edition of that time
# (pack-game.cmake): the program and the large pack stay as they were, the edition's text
# and the small pack change, so an update fetches only those.
#   cmake -D TOOL=<boiskor-sample-pack> -D BINARY=<program> -D ROOT=<release folder>
#         -D PLATFORM=<linux|macos> [-D CHANGELOG=<file>] [-D RELEASE_TOOL=<boiskor-release>]
#         [-D SIGN_KEY=<key.pem> [-D TRUSTED_KEYS=<file>]] -P publish-newer.cmake
foreach(var TOOL BINARY ROOT PLATFORM)
    if(NOT DEFINED ${var})
        message(FATAL_ERROR "publish-newer: -D ${var}=... is required")
    endif()
endforeach()
string(TIMESTAMP BUILD_TIME "%Y-%m-%dT%H:%M:%SZ" UTC)
string(TIMESTAMP stamp "%Y%m%d-%H%M%S" UTC)
string(UUID UUID NAMESPACE 6ba7b811-9dad-11d1-80b4-00c04fd430c8
       NAME "boiskor-sample-${BUILD_TIME}" TYPE SHA1)
set(FILENAME "boiskor-${stamp}-${PLATFORM}.zip")

# Packed beside the release folder's files under a hidden name, which nginx never serves.
set(ZIP "${ROOT}/.${FILENAME}")
set(MTIME "${BUILD_TIME}")
set(EDITION "${BUILD_TIME}")
include("${CMAKE_CURRENT_LIST_DIR}/pack-game.cmake")
include("${CMAKE_CURRENT_LIST_DIR}/publish-release.cmake")
file(REMOVE "${ZIP}")
message(STATUS "Published ${FILENAME} (build ${UUID}, ${BUILD_TIME}) into ${ROOT}")
