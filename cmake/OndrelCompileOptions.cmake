# Shared warning and sanitizer flags, applied to every target of the project through one interface library.
add_library(ondrel_options INTERFACE)
# No -Wnull-dereference: it only works with optimisation, where it flags library code (Asio, nlohmann) falsely.
target_compile_options(ondrel_options INTERFACE -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor
    -Wold-style-cast -Wcast-align -Woverloaded-virtual -Wimplicit-fallthrough)
target_compile_definitions(ondrel_options INTERFACE QT_NO_CAST_FROM_ASCII QT_NO_URL_CAST_FROM_STRING
    QT_NO_NARROWING_CONVERSIONS_IN_CONNECT QT_NO_KEYWORDS)
if(ONDREL_WARNINGS_AS_ERRORS)
    target_compile_options(ondrel_options INTERFACE -Werror)
endif()
if(ONDREL_SANITIZE)
    target_compile_options(ondrel_options INTERFACE -fsanitize=address,undefined -fno-omit-frame-pointer
        -fno-sanitize-recover=undefined)
    target_link_options(ondrel_options INTERFACE -fsanitize=address,undefined)
endif()
