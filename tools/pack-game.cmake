# Packs a game program as the sample release's zip: the program as
# "Boiskor/Boiskor.app/AppRun" (executable bit kept), the data files of tools/sample-game/data,
# a small text naming the edition, and two stored packs of seeded noise: "data/stadion.pak"
# (40 MiB, the same in every edition) and "data/stroje.pak" (4 MiB, a few regions of it
# rewritten by each EDITION). So a newer edition differs from the last one in two small files
# and one small pack, and an update fetches only those.
#   cmake -D TOOL=<boiskor-sample-pack> -D BINARY=<program> -D ZIP=<output.zip>
#         [-D MTIME=2026-01-01T00:00:00Z] [-D EDITION=<text>] -P pack-game.cmake
foreach(var TOOL BINARY ZIP)
    if(NOT DEFINED ${var})
        message(FATAL_ERROR "pack-game: -D ${var}=... is required")
    endif()
endforeach()
if(NOT DEFINED MTIME)
    string(TIMESTAMP MTIME "%Y-%m-%dT%H:%M:%SZ" UTC)
endif()
if(NOT DEFINED EDITION)
    set(EDITION "")
endif()

get_filename_component(zip "${ZIP}" ABSOLUTE)
get_filename_component(out_dir "${zip}" DIRECTORY)
file(MAKE_DIRECTORY "${out_dir}")
set(edition_file "${zip}.edition.txt")
if(EDITION STREQUAL "")
    file(WRITE "${edition_file}" "Boiskor, wydanie przykładowe\n")
else()
    file(WRITE "${edition_file}" "Boiskor, wydanie ${EDITION}\n")
endif()
set(data "${CMAKE_CURRENT_LIST_DIR}/sample-game/data")
execute_process(
    COMMAND "${TOOL}" "${zip}" --mtime "${MTIME}"
            "file:Boiskor/Boiskor.app/AppRun=${BINARY}"
            "file:Boiskor/data/druzyny.json=${data}/druzyny.json"
            "file:Boiskor/data/wydanie.txt=${edition_file}"
            "pack:Boiskor/data/stroje.pak=4194304:2:${EDITION}"
            "pack:Boiskor/data/stadion.pak=41943040:1"
    RESULT_VARIABLE result)
file(REMOVE "${edition_file}")
if(NOT result EQUAL 0)
    message(FATAL_ERROR "pack-game: zipping failed (${result})")
endif()
