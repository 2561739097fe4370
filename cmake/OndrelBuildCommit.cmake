# The commit a build was made from, for the programs' version lines and the settings screen.
#
# Included by the top-level CMakeLists.txt, this file adds the target ondrel_build_commit, which runs on every
# build and writes generated/ondrel_build_commit.h in the build tree: the short hash of HEAD, with "-dirty" when
# tracked files have changes, or "unknown" outside a git checkout. The file is rewritten only when that text
# changes, so a build on an unchanged commit recompiles nothing. A build from a source archive names its commit
# with -DONDREL_BUILD_COMMIT=...; git is not asked then.
#
# The build runs this same file in script mode (cmake -P) to do the writing.

if(CMAKE_SCRIPT_MODE_FILE)
    # Script mode: SOURCE_DIR, OUTPUT, COMMIT (the override, may be empty) and GIT (may be empty) are given.
    set(commit "${COMMIT}")
    if(commit STREQUAL "")
        set(commit "unknown")
        if(GIT)
            # Only a checkout of this source tree counts: a source archive unpacked inside some other repository
            # must not report that repository's commit.
            execute_process(COMMAND "${GIT}" -C "${SOURCE_DIR}" rev-parse --show-toplevel
                            RESULT_VARIABLE status OUTPUT_VARIABLE top ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
            if(status EQUAL 0)
                file(REAL_PATH "${top}" top)
                file(REAL_PATH "${SOURCE_DIR}" source)
            endif()
            if(status EQUAL 0 AND top STREQUAL source)
                execute_process(COMMAND "${GIT}" -C "${SOURCE_DIR}" rev-parse --short HEAD
                                RESULT_VARIABLE status OUTPUT_VARIABLE hash ERROR_QUIET
                                OUTPUT_STRIP_TRAILING_WHITESPACE)
                if(status EQUAL 0 AND hash MATCHES "^[0-9a-f]+$")
                    set(commit "${hash}")
                    # No optional locks: a build must never hold the index lock while someone commits. Untracked
                    # files (the build tree among them) do not make a tree dirty.
                    execute_process(COMMAND "${GIT}" --no-optional-locks -C "${SOURCE_DIR}" status --porcelain
                                            --untracked-files=no
                                    RESULT_VARIABLE status OUTPUT_VARIABLE changes ERROR_QUIET)
                    if(NOT status EQUAL 0 OR NOT changes STREQUAL "")
                        string(APPEND commit "-dirty")
                    endif()
                endif()
            endif()
        endif()
    endif()

    string(CONCAT text "#pragma once\n\n// Written by cmake/OndrelBuildCommit.cmake during the build.\n"
                       "#define ONDREL_BUILD_COMMIT \"${commit}\"\n")
    set(old "")
    if(EXISTS "${OUTPUT}")
        file(READ "${OUTPUT}" old)
    endif()
    if(NOT old STREQUAL text)
        file(WRITE "${OUTPUT}" "${text}")
    endif()
    return()
endif()

set(ONDREL_BUILD_COMMIT "" CACHE STRING "Commit the version names (empty: asked of git on every build)")
# It ends up in a C string literal.
if(NOT ONDREL_BUILD_COMMIT MATCHES "^[A-Za-z0-9._+-]*$")
    message(FATAL_ERROR "ONDREL_BUILD_COMMIT may hold letters, digits and . _ + - only, not '${ONDREL_BUILD_COMMIT}'")
endif()
find_package(Git QUIET)

set(ONDREL_BUILD_COMMIT_DIR ${PROJECT_BINARY_DIR}/generated)
# Always out of date, so it runs on every build; Ninja sees that the byproduct did not change and rebuilds nothing.
add_custom_target(ondrel_build_commit
    COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${PROJECT_SOURCE_DIR} -DOUTPUT=${ONDREL_BUILD_COMMIT_DIR}/ondrel_build_commit.h
            -DCOMMIT=${ONDREL_BUILD_COMMIT} -DGIT=${GIT_EXECUTABLE} -P ${CMAKE_CURRENT_LIST_FILE}
    BYPRODUCTS ${ONDREL_BUILD_COMMIT_DIR}/ondrel_build_commit.h
    VERBATIM)

# For the one target whose source includes ondrel_build_commit.h.
function(ondrel_use_build_commit target)
    add_dependencies(${target} ondrel_build_commit)
    target_include_directories(${target} PRIVATE ${ONDREL_BUILD_COMMIT_DIR})
endfunction()
