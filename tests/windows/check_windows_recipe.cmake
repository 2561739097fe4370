# Run with cmake -DSOURCE_DIR=<source folder> -P check_windows_recipe.cmake.
cmake_minimum_required(VERSION 3.25)
set(problems "")
macro(problem text)
    list(APPEND problems "${text}")
endmacro()

# The presets: CMake must accept the file, and the Windows preset must cross-build with the mingw-w64 toolchain
# against the SDK, with warnings as errors, and run its tests through the windows-cross workflow.
execute_process(COMMAND ${CMAKE_COMMAND} --list-presets=all WORKING_DIRECTORY ${SOURCE_DIR}
    RESULT_VARIABLE listed OUTPUT_QUIET ERROR_VARIABLE list_error)
if(NOT listed EQUAL 0)
    problem("CMakePresets.json: cmake --list-presets failed: ${list_error}")
endif()
file(READ ${SOURCE_DIR}/CMakePresets.json presets)
function(preset_named kind name out)
    string(JSON count LENGTH "${presets}" ${kind})
    math(EXPR last "${count} - 1")
    set(${out} "" PARENT_SCOPE)
    foreach(i RANGE ${last})
        string(JSON preset_name GET "${presets}" ${kind} ${i} name)
        if(preset_name STREQUAL name)
            string(JSON preset GET "${presets}" ${kind} ${i})
            set(${out} "${preset}" PARENT_SCOPE)
        endif()
    endforeach()
endfunction()
preset_named(configurePresets windows-cross windows_preset)
if(NOT windows_preset)
    problem("CMakePresets.json: no windows-cross configure preset")
else()
    string(JSON toolchain ERROR_VARIABLE error GET "${windows_preset}" toolchainFile)
    if(NOT toolchain MATCHES "/cmake/mingw-w64.cmake$" OR NOT EXISTS ${SOURCE_DIR}/cmake/mingw-w64.cmake)
        problem("windows-cross: the toolchain file is not cmake/mingw-w64.cmake")
    endif()
    foreach(variable ONDREL_WINDOWS_SDK ONDREL_WARNINGS_AS_ERRORS)
        string(JSON value ERROR_VARIABLE error GET "${windows_preset}" cacheVariables ${variable})
        if(error)
            problem("windows-cross: the cache variable ${variable} is not set")
        endif()
    endforeach()
endif()
preset_named(workflowPresets windows-cross windows_workflow)
if(NOT windows_workflow MATCHES "\"test\"")
    problem("CMakePresets.json: the windows-cross workflow must run the tests")
endif()
if(NOT EXISTS ${SOURCE_DIR}/scripts/windows-sdk.sh)
    problem("scripts/windows-sdk.sh, which builds the SDK, is missing")
endif()

# Windows-only code stays at the platform seams, each beside its other path.
set(seams
    app/capture/folder_listing.cpp app/core/native_path.h app/core/secret_bytes.cpp app/decrypt/aes_gcm_cng.cpp
    app/decrypt/aes_gcm_openssl.cpp app/decrypt/export_location.cpp app/decrypt/native_aes_gcm.h
    app/ui/system_color_scheme.cpp app/ui/system_color_scheme.h app/ui/ui_services.cpp app/upload/uploader.cpp
    app/core/stop_signals.h app/core/stop_signals.cpp app/core/process_setup.h app/core/folder_entries.cpp app/core/secrets.cpp cli/account_commands.cpp cli/terminal.cpp cli/input_end.cpp
    host/console.cpp host/instance_channel.cpp host/keep_awake.cpp host/keep_awake.h host/main.cpp host/title_bar.cpp)
file(GLOB_RECURSE sources RELATIVE ${SOURCE_DIR}
    ${SOURCE_DIR}/app/*.h ${SOURCE_DIR}/app/*.cpp ${SOURCE_DIR}/cli/*.h ${SOURCE_DIR}/cli/*.cpp
    ${SOURCE_DIR}/host/*.h ${SOURCE_DIR}/host/*.cpp)
foreach(source IN LISTS sources)
    file(STRINGS ${SOURCE_DIR}/${source} windows_lines REGEX "_WIN32|Q_OS_WIN")
    if(windows_lines AND NOT source IN_LIST seams)
        problem("${source}: Windows-only code outside the platform seams (if the file is one, add it to the list here and to docs/windows.md)")
    endif()
endforeach()

if(problems)
    list(JOIN problems "\n  " text)
    message(FATAL_ERROR "The Windows recipe has problems:\n  ${text}")
endif()
message(STATUS "The windows-cross preset and the Windows seams are in order")
