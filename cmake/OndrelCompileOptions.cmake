# Shared warning and sanitizer flags, applied to every target of the project through one interface library.
add_library(ondrel_options INTERFACE)

if(ONDREL_SANITIZE AND ONDREL_SANITIZE_THREAD)
    message(FATAL_ERROR "ONDREL_SANITIZE and ONDREL_SANITIZE_THREAD cannot be combined: "
        "ThreadSanitizer does not run together with AddressSanitizer")
endif()
if((ONDREL_SANITIZE OR ONDREL_SANITIZE_THREAD) AND NOT CMAKE_CXX_COMPILER_ID MATCHES "^(GNU|Clang|AppleClang)$")
    message(FATAL_ERROR "The sanitizer builds need GCC or Clang, not ${CMAKE_CXX_COMPILER_ID}")
endif()

# Compile options for C++ sources only: the Windows resource compiler gets a target's options too.
set(gnu_like "$<COMPILE_LANG_AND_ID:CXX,GNU,Clang,AppleClang>")
set(msvc "$<COMPILE_LANG_AND_ID:CXX,MSVC>")
set(gnu_like_link "$<CXX_COMPILER_ID:GNU,Clang,AppleClang>")

# No -Wnull-dereference: it only works with optimisation, where it flags library code (Asio, nlohmann) falsely.
set(gnu_warnings -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wold-style-cast -Wcast-align
    -Woverloaded-virtual -Wimplicit-fallthrough)
# MSVC reads sources in the ANSI code page unless told otherwise, and the Chinese texts are UTF-8.
set(msvc_options /utf-8 /W4 /permissive-)
target_compile_options(ondrel_options INTERFACE "$<${gnu_like}:${gnu_warnings}>" "$<${msvc}:${msvc_options}>")
target_compile_definitions(ondrel_options INTERFACE QT_NO_CAST_FROM_ASCII QT_NO_URL_CAST_FROM_STRING
    QT_NO_NARROWING_CONVERSIONS_IN_CONNECT QT_NO_KEYWORDS)
if(ONDREL_WARNINGS_AS_ERRORS)
    target_compile_options(ondrel_options INTERFACE $<${gnu_like}:-Werror> $<${msvc}:/WX>)
endif()
if(ONDREL_SANITIZE)
    target_compile_options(ondrel_options INTERFACE
        "$<${gnu_like}:-fsanitize=address,undefined;-fno-omit-frame-pointer;-fno-sanitize-recover=undefined>")
    target_link_options(ondrel_options INTERFACE $<${gnu_like_link}:-fsanitize=address,undefined>)
endif()
if(ONDREL_SANITIZE_THREAD)
    target_compile_options(ondrel_options INTERFACE "$<${gnu_like}:-fsanitize=thread;-fno-omit-frame-pointer>")
    target_link_options(ondrel_options INTERFACE $<${gnu_like_link}:-fsanitize=thread>)
    # ThreadSanitizer does not model fences, and GCC refuses them under -Werror. Asio's are release fences after
    # handing an operation over under its own mutex, which the sanitizer does see; our code keeps the warning.
    target_compile_definitions(ondrel_options INTERFACE BOOST_ASIO_DISABLE_FENCED_BLOCK)
endif()

# Debian's usual hardening for the optimised programs that get packaged (what dpkg-buildflags gives): fortified libc
# calls, stack protector and stack-clash checks, control-flow protection on x86, a PIE, and a GOT made read-only
# after binding every symbol at start. Only optimised configurations: _FORTIFY_SOURCE needs optimisation (a Debug
# -Werror build would fail on its warning), and the sanitizer and fuzzing builds check these paths their own way.
# No -fPIE: Qt has every target compiled with -fPIC, which a PIE links as well.
if(NOT ONDREL_SANITIZE AND NOT ONDREL_SANITIZE_THREAD AND NOT ONDREL_FUZZ AND NOT WIN32)
    set(optimised "$<CONFIG:Release,RelWithDebInfo,MinSizeRel>")
    set(hardening -U_FORTIFY_SOURCE -D_FORTIFY_SOURCE=2 -fstack-protector-strong -fstack-clash-protection)
    if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64|i.86)$")
        list(APPEND hardening -fcf-protection)
    endif()
    target_compile_options(ondrel_options INTERFACE "$<$<AND:${gnu_like},${optimised}>:${hardening}>")
    set(executable "$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>")
    target_link_options(ondrel_options INTERFACE
        "$<$<AND:${gnu_like_link},${optimised}>:-Wl,-z,relro,-z,now>"
        "$<$<AND:${gnu_like_link},${optimised},${executable}>:-pie>")
endif()

if(WIN32)
    # Windows 10 and later. Asio picks its socket calls by _WIN32_WINNT and lives in ws2_32 and mswsock; NOMINMAX
    # keeps windows.h from defining min and max over std::min and std::max.
    target_compile_definitions(ondrel_options INTERFACE _WIN32_WINNT=0x0A00 NOMINMAX UNICODE _UNICODE)
    target_link_libraries(ondrel_options INTERFACE ws2_32 mswsock)
endif()
