# ondrel_add_test(NAME SOURCES file... LIBS lib... [GUI] [XVFB] [TIMEOUT seconds] [LABELS label...])
# One Qt Test executable per module; widgets run offscreen, OpenGL and libmpv under xvfb-run.
# Every label also gets a target tests_<label> that builds just the tests carrying it (the tsan preset builds
# tests_tsan, not the whole project).
# The environment every test program runs in under the sanitizers, for tests added without ondrel_add_test.
function(ondrel_sanitizer_environment out)
    set(${out}
        "QT_FORCE_STDERR_LOGGING=1"
        "ASAN_OPTIONS=detect_leaks=1:abort_on_error=0"
        "LSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/tests/lsan.supp:print_suppressions=0"
        "UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1"
        # Qt is not instrumented: its own memory accesses (frees, copies, condition variables) go unchecked like
        # the rest of its code, while the locks it takes still count. A long history keeps both stacks of a report.
        "TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:ignore_noninstrumented_modules=1:history_size=7"
        PARENT_SCOPE)
endfunction()

function(ondrel_add_test name)
    cmake_parse_arguments(ARG "GUI;XVFB" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
    add_executable(${name} ${ARG_SOURCES})
    target_link_libraries(${name} PRIVATE ${ARG_LIBS} Qt6::Test ondrel_options)
    if(TARGET ondrel_tsan_qt_handoffs)
        target_link_libraries(${name} PRIVATE ondrel_tsan_qt_handoffs)
    endif()
    target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
    ondrel_windows_resources(${name} "Ondrel test")
    if(ARG_XVFB)
        add_test(NAME ${name} COMMAND xvfb-run -a -s "-screen 0 1920x1080x24" $<TARGET_FILE:${name}>)
    else()
        add_test(NAME ${name} COMMAND ${name})
    endif()
    set(env "QT_QPA_PLATFORM=offscreen")
    if(ARG_XVFB)
        set(env "QT_QPA_PLATFORM=xcb")
    endif()
    ondrel_sanitizer_environment(sanitizers)
    list(APPEND env ${sanitizers})
    if(NOT ARG_TIMEOUT)
        set(ARG_TIMEOUT 300)
    endif()
    if(ONDREL_WINE_RUN)
        # Under wine every process start, thread and socket costs more.
        math(EXPR ARG_TIMEOUT "${ARG_TIMEOUT} * 2")
    endif()
    set_tests_properties(${name} PROPERTIES TIMEOUT ${ARG_TIMEOUT} ENVIRONMENT "${env}")
    if(ARG_LABELS)
        set_tests_properties(${name} PROPERTIES LABELS "${ARG_LABELS}")
        foreach(label IN LISTS ARG_LABELS)
            if(NOT TARGET tests_${label})
                add_custom_target(tests_${label})
            endif()
            add_dependencies(tests_${label} ${name})
        endforeach()
    endif()
endfunction()
