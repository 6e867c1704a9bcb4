# Cross-compiling for 64-bit Windows with Debian's mingw-w64 GCC (the -posix thread model, which
# has std::thread, std::mutex and std::condition_variable; the system default is win32 and lacks
# them). Everything is linked statically, so the executables need no DLL beside them.
#
# KALONDRA_CROSS_PREFIX (cache variable or environment) is the folder scripts/cross-deps prints:
# the static third-party libraries, plus host-include/, which holds only symlinks to Debian's
# header-only Boost and nlohmann-json. /usr/include itself is never searched: it would bring
# glibc's headers in.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(KALONDRA_CROSS_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${KALONDRA_CROSS_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${KALONDRA_CROSS_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${KALONDRA_CROSS_TRIPLE}-windres)
set(CMAKE_AR ${KALONDRA_CROSS_TRIPLE}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${KALONDRA_CROSS_TRIPLE}-gcc-ranlib-posix CACHE FILEPATH "")

if(NOT KALONDRA_CROSS_PREFIX AND DEFINED ENV{KALONDRA_CROSS_PREFIX})
  set(KALONDRA_CROSS_PREFIX "$ENV{KALONDRA_CROSS_PREFIX}")
endif()
set(KALONDRA_CROSS_PREFIX "${KALONDRA_CROSS_PREFIX}" CACHE PATH
    "Static Windows libraries built by scripts/cross-deps")
# try_compile projects do not see the cache: hand the prefix on to them.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES KALONDRA_CROSS_PREFIX)

set(CMAKE_FIND_ROOT_PATH /usr/${KALONDRA_CROSS_TRIPLE} ${KALONDRA_CROSS_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_C_FLAGS_INIT "-D_WIN32_WINNT=0x0A00")
set(CMAKE_CXX_FLAGS_INIT "-D_WIN32_WINNT=0x0A00")
# In C++23 mode GCC 12's <typeinfo> defines type_info::operator== inline, and mingw's
# libstdc++.a has its own out-of-line copy in the same object as other type_info members, so
# the link sees it twice. Both are the same comparison: let the linker keep the first. (Real
# duplicate definitions in our code are still caught by the Linux build.)
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -Wl,--allow-multiple-definition")

# pkg-config sees only the prefix's .pc files, and answers with the libraries a static link
# needs (Libs.private too).
set(ENV{PKG_CONFIG_LIBDIR} "${KALONDRA_CROSS_PREFIX}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")
set(PKG_CONFIG_ARGN --static)

# Boost (header-only Asio) through the folder of symlinks, without its host CMake package.
if(KALONDRA_CROSS_PREFIX)
  set(Boost_NO_BOOST_CMAKE ON)
  set(Boost_INCLUDE_DIR "${KALONDRA_CROSS_PREFIX}/host-include")
endif()
