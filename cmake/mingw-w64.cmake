# Cross-build for 64-bit Windows with Debian's mingw-w64 (posix thread model, for
# std::thread), linked statically so the programs need no runtime DLLs beside them.
# Programs built here run under Wine (ctest and gtest_discover_tests use the emulator).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(RZ_MINGW_PREFIX x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${RZ_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${RZ_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${RZ_MINGW_PREFIX}-windres)
set(CMAKE_AR ${RZ_MINGW_PREFIX}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${RZ_MINGW_PREFIX}-ranlib CACHE FILEPATH "")

# Libraries built for mingw (OpenSSL, GoogleTest) are added to CMAKE_FIND_ROOT_PATH by
# the caller; the host's own headers and libraries are never searched.
list(APPEND CMAKE_FIND_ROOT_PATH /usr/${RZ_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(OPENSSL_USE_STATIC_LIBS TRUE)

if(NOT CMAKE_CROSSCOMPILING_EMULATOR)
    set(CMAKE_CROSSCOMPILING_EMULATOR /usr/lib/wine/wine64)
endif()
