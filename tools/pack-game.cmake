# Packs a game program as a release zip: "Boiskor/Boiskor.app/AppRun", executable bit kept.
#   cmake -D BINARY=<program> -D ZIP=<output.zip> [-D MTIME="2026-01-01 00:00:00 UTC"] -P pack-game.cmake
foreach(var BINARY ZIP)
    if(NOT DEFINED ${var})
        message(FATAL_ERROR "pack-game: -D ${var}=... is required")
    endif()
endforeach()
if(NOT DEFINED MTIME)
    string(TIMESTAMP MTIME "%Y-%m-%d %H:%M:%S UTC" UTC)
endif()

get_filename_component(zip "${ZIP}" ABSOLUTE)
get_filename_component(out_dir "${zip}" DIRECTORY)
set(stage "${zip}.stage")
file(REMOVE_RECURSE "${stage}")
file(MAKE_DIRECTORY "${stage}/Boiskor/Boiskor.app" "${out_dir}")
file(COPY_FILE "${BINARY}" "${stage}/Boiskor/Boiskor.app/AppRun")
file(CHMOD "${stage}/Boiskor/Boiskor.app/AppRun"
     PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                 WORLD_READ WORLD_EXECUTE)
file(REMOVE "${zip}")
execute_process(
    COMMAND "${CMAKE_COMMAND}" -E tar cf "${zip}" --format=zip "--mtime=${MTIME}" Boiskor
    WORKING_DIRECTORY "${stage}"
    RESULT_VARIABLE result)
file(REMOVE_RECURSE "${stage}")
if(NOT result EQUAL 0)
    message(FATAL_ERROR "pack-game: zipping failed (${result})")
endif()
