# ondrel_windows_resources(TARGET DESCRIPTION): the manifest, icon and version block of packaging/windows into a
# Windows program. Every program and test program gets the same manifest, so the tests run under the code page and
# path rules the shipped programs have. Does nothing elsewhere.
function(ondrel_windows_resources target description)
    if(NOT WIN32)
        return()
    endif()
    set(ONDREL_WINDOWS_DIR ${PROJECT_SOURCE_DIR}/packaging/windows)
    set(ONDREL_RC_VERSION
        "${PROJECT_VERSION_MAJOR},${PROJECT_VERSION_MINOR},${PROJECT_VERSION_PATCH},${ONDREL_BUILD_NUMBER}")
    set(ONDREL_RC_NAME ${target})
    set(ONDREL_RC_DESCRIPTION "${description}")
    configure_file(${ONDREL_WINDOWS_DIR}/ondrel.rc.in ${CMAKE_CURRENT_BINARY_DIR}/${target}.rc @ONLY)
    target_sources(${target} PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/${target}.rc)
    if(MSVC)
        # The manifest comes from the .rc file.
        target_link_options(${target} PRIVATE /MANIFEST:NO)
    endif()
endfunction()
