# Publishes the sample game once more as a newer build (a new identity, the current time)
# into the release folder the development server serves; a running launcher offers it as
# an update at its next check.
#   cmake -D ZIP=<sample.zip> -D ROOT=<release folder> -D PLATFORM=<linux|macos>
#         [-D CHANGELOG=<file>] -P publish-newer.cmake
foreach(var ZIP ROOT)
    if(NOT DEFINED ${var})
        message(FATAL_ERROR "publish-newer: -D ${var}=... is required")
    endif()
endforeach()
string(TIMESTAMP BUILD_TIME "%Y-%m-%dT%H:%M:%SZ" UTC)
string(TIMESTAMP stamp "%Y%m%d-%H%M%S" UTC)
string(UUID UUID NAMESPACE 6ba7b811-9dad-11d1-80b4-00c04fd430c8
       NAME "boiskor-sample-${BUILD_TIME}" TYPE SHA1)
if(NOT DEFINED PLATFORM)
    message(FATAL_ERROR "publish-newer: -D PLATFORM=... is required")
endif()
set(FILENAME "boiskor-${stamp}-${PLATFORM}.zip")
include("${CMAKE_CURRENT_LIST_DIR}/publish-release.cmake")
message(STATUS "Published ${FILENAME} (build ${UUID}, ${BUILD_TIME}) into ${ROOT}")
