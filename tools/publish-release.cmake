# Publishes one build into a release folder as the development release server serves it:
# copies the zip to ROOT/builds/<FILENAME>; given the publisher's tool, states the build's
# manifest beside it (ROOT/builds/<FILENAME without .zip>.manifest.json); writes
# ROOT/downloads.json naming that build with its SHA-256 (and the manifest with its SHA-256)
# and, given a key, signs the index into ROOT/downloads.sig (sign-release.cmake), in that
# order: archive, manifest, index, envelope last.
#   cmake -D ZIP=<file.zip> -D ROOT=<dir> -D UUID=<uuid> -D BUILD_TIME=<yyyy-MM-ddTHH:mm:ssZ>
#         [-D FILENAME=<name.zip>] [-D PLATFORM=linux|macos] [-D CHANGELOG=<json array file>]
#         [-D RELEASE_TOOL=<boiskor-release>] [-D SIGN_KEY=<key.pem> [-D TRUSTED_KEYS=<file>]]
#         -P publish-release.cmake
# SIGN_TOOL, the tool that signs, defaults to RELEASE_TOOL.
foreach(var ZIP ROOT UUID BUILD_TIME)
    if(NOT DEFINED ${var})
        message(FATAL_ERROR "publish-release: -D ${var}=... is required")
    endif()
endforeach()
if(NOT DEFINED FILENAME)
    get_filename_component(FILENAME "${ZIP}" NAME)
endif()
# The platform key the launcher picks: by default that of a launcher built here.
if(NOT DEFINED PLATFORM)
    if(CMAKE_HOST_APPLE)
        set(PLATFORM "macos")
    else()
        set(PLATFORM "linux")
    endif()
endif()
if(NOT DEFINED SIGN_TOOL AND DEFINED RELEASE_TOOL)
    set(SIGN_TOOL "${RELEASE_TOOL}")
endif()
if(NOT DEFINED CHANGELOG)
    set(CHANGELOG "${CMAKE_CURRENT_LIST_DIR}/sample-changelog.json")
endif()

# The values go into JSON and a URL path unescaped, so they must be plain.
if(NOT FILENAME MATCHES "^[A-Za-z0-9_][A-Za-z0-9._-]*$")
    message(FATAL_ERROR "publish-release: FILENAME '${FILENAME}' must be a plain file name")
endif()
if(NOT UUID MATCHES "^[A-Za-z0-9-]*$" OR NOT BUILD_TIME MATCHES "^[0-9A-Za-z:.+-]*$"
   OR NOT PLATFORM MATCHES "^[A-Za-z0-9_-]*$")
    message(FATAL_ERROR "publish-release: UUID, BUILD_TIME and PLATFORM must be plain text")
endif()
if(NOT EXISTS "${ZIP}")
    message(FATAL_ERROR "publish-release: ${ZIP} does not exist")
endif()
file(READ "${CHANGELOG}" changelog)
string(JSON changelog_type ERROR_VARIABLE json_error TYPE "${changelog}")
if(json_error OR NOT changelog_type STREQUAL "ARRAY")
    message(FATAL_ERROR "publish-release: ${CHANGELOG} must hold a JSON array")
endif()

# Copy and rename, so a running server never serves a half-written file.
file(MAKE_DIRECTORY "${ROOT}/builds")
file(COPY_FILE "${ZIP}" "${ROOT}/builds/.${FILENAME}.part")
file(RENAME "${ROOT}/builds/.${FILENAME}.part" "${ROOT}/builds/${FILENAME}")
file(SIZE "${ROOT}/builds/${FILENAME}" size)
file(SHA256 "${ROOT}/builds/${FILENAME}" sha256)

# The manifest lets a launcher fetch only the files an update or a repair needs.
set(manifest_fields "")
if(DEFINED RELEASE_TOOL)
    string(REGEX REPLACE "\\.zip$" "" stem "${FILENAME}")
    set(manifest "${stem}.manifest.json")
    execute_process(
        COMMAND "${RELEASE_TOOL}" manifest "${ROOT}/builds/${FILENAME}" --build "${UUID}"
                --output "${ROOT}/builds/.${manifest}.part"
        OUTPUT_QUIET ERROR_VARIABLE manifest_error RESULT_VARIABLE result)
    if(NOT result EQUAL 0)
        file(REMOVE "${ROOT}/builds/.${manifest}.part")
        message(FATAL_ERROR "publish-release: no manifest of ${FILENAME}: ${manifest_error}")
    endif()
    file(RENAME "${ROOT}/builds/.${manifest}.part" "${ROOT}/builds/${manifest}")
    file(SHA256 "${ROOT}/builds/${manifest}" manifest_sha256)
    string(CONCAT manifest_fields
        ",\n"
        "      \"manifest\": \"${manifest}\",\n"
        "      \"manifestSha256\": \"${manifest_sha256}\"")
endif()

string(CONCAT index
    "{\n"
    "  \"builds\": [\n"
    "    {\n"
    "      \"platform\": \"${PLATFORM}\",\n"
    "      \"uuid\": \"${UUID}\",\n"
    "      \"buildTime\": \"${BUILD_TIME}\",\n"
    "      \"filename\": \"${FILENAME}\",\n"
    "      \"sizeBytes\": ${size},\n"
    "      \"sha256\": \"${sha256}\"${manifest_fields}\n"
    "    }\n"
    "  ],\n"
    "  \"changelog\": ${changelog}"
    "}\n")
string(JSON ignored ERROR_VARIABLE json_error TYPE "${index}")
if(json_error)
    message(FATAL_ERROR "publish-release: the index is not valid JSON: ${json_error}")
endif()
file(WRITE "${ROOT}/.downloads.json.part" "${index}")
file(RENAME "${ROOT}/.downloads.json.part" "${ROOT}/downloads.json")

if(DEFINED SIGN_KEY)
    set(TOOL "${SIGN_TOOL}")
    set(KEY "${SIGN_KEY}")
    include("${CMAKE_CURRENT_LIST_DIR}/sign-release.cmake")
elseif(EXISTS "${ROOT}/downloads.sig")
    # An envelope of an earlier index would only make signing launchers refuse this one.
    file(REMOVE "${ROOT}/downloads.sig")
    message(STATUS "publish-release: removed ${ROOT}/downloads.sig, which named the old index")
endif()
