# Cross build for 64-bit Windows with Debian's mingw-w64. The -posix compilers
# carry std::thread. Qt for Windows is built with this file too, so it links
# the C++ runtime as DLLs; the companions link it in (see their CMake).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(MEK_MINGW_TRIPLET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${MEK_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${MEK_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${MEK_MINGW_TRIPLET}-windres)

# Libraries and packages come from the mingw tree only, never the host's.
set(CMAKE_FIND_ROOT_PATH /usr/${MEK_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# GCC 12 warns falsely inside libstdc++'s inlined string code at -O2
# (GCC bug 105329); the host's compiler build does not.
set(CMAKE_CXX_FLAGS_INIT "-Wno-restrict")
