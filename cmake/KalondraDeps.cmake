# Every third-party library, found once and exposed as an imported target.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(Boost 1.81 EXACT REQUIRED)   # header-only Asio
add_library(kalondra_asio INTERFACE)
target_link_libraries(kalondra_asio INTERFACE Boost::boost Threads::Threads)
target_compile_definitions(kalondra_asio INTERFACE BOOST_ASIO_NO_DEPRECATED)
if(WIN32)
  target_link_libraries(kalondra_asio INTERFACE ws2_32 mswsock)  # Asio's Winsock backend
  # The system's texts for its error codes in UTF-8 (FormatMessageW), not in the ANSI code page.
  target_compile_definitions(kalondra_asio INTERFACE BOOST_SYSTEM_USE_UTF8)
endif()

pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
pkg_check_modules(GNUTLS REQUIRED IMPORTED_TARGET gnutls)
# The crypto library first: it uses the core one, which a static link must see after it.
pkg_check_modules(NGTCP2 REQUIRED IMPORTED_TARGET libngtcp2_crypto_gnutls libngtcp2)
pkg_check_modules(SQLITE REQUIRED IMPORTED_TARGET sqlite3)
if(NOT WIN32)
  # The server's PostgreSQL registry; the Windows build leaves that backend out.
  pkg_check_modules(PQ REQUIRED IMPORTED_TARGET libpq)
endif()
pkg_check_modules(FREETYPE REQUIRED IMPORTED_TARGET freetype2)
pkg_check_modules(JPEG REQUIRED IMPORTED_TARGET libjpeg)
pkg_check_modules(VPX REQUIRED IMPORTED_TARGET vpx)
if(WIN32)
  # Its static flags name pthread, which resolves to the import library of winpthread's DLL;
  # the -pthread of Threads::Threads links the static library instead.
  get_target_property(kalondra_vpx_libs PkgConfig::VPX INTERFACE_LINK_LIBRARIES)
  list(FILTER kalondra_vpx_libs EXCLUDE REGEX "pthread")
  list(APPEND kalondra_vpx_libs Threads::Threads)
  set_target_properties(PkgConfig::VPX PROPERTIES INTERFACE_LINK_LIBRARIES "${kalondra_vpx_libs}")
endif()
# libyuv ships no pkg-config file: its header and library, from /usr or the cross prefix.
find_path(KALONDRA_YUV_INCLUDE_DIR libyuv.h)
find_library(KALONDRA_YUV_LIBRARY yuv)
if(NOT KALONDRA_YUV_INCLUDE_DIR OR NOT KALONDRA_YUV_LIBRARY)
  message(FATAL_ERROR "libyuv not found (scripts/install-deps installs libyuv-dev; the cross "
                      "prefix of scripts/cross-deps has libyuv.a)")
endif()
add_library(kalondra_yuv INTERFACE)
target_include_directories(kalondra_yuv SYSTEM INTERFACE ${KALONDRA_YUV_INCLUDE_DIR})
target_link_libraries(kalondra_yuv INTERFACE ${KALONDRA_YUV_LIBRARY})
# The exact tiles laid over the lossy stream (src/media/tiles.h).
find_package(ZLIB REQUIRED)
if(WIN32)
  # Static libraries: without these their headers declare every function dllimport.
  set_property(TARGET PkgConfig::SODIUM APPEND PROPERTY
               INTERFACE_COMPILE_DEFINITIONS SODIUM_STATIC)
  set_property(TARGET PkgConfig::NGTCP2 APPEND PROPERTY
               INTERFACE_COMPILE_DEFINITIONS NGTCP2_STATICLIB)
endif()
find_package(nlohmann_json 3 REQUIRED)
find_package(SDL2 REQUIRED)  # the window only
if(NOT WIN32)
  pkg_check_modules(X11 REQUIRED IMPORTED_TARGET x11 xext xdamage xfixes xrandr xtst)
endif()
if(KALONDRA_TESTS)
  find_package(GTest REQUIRED)
endif()
if(KALONDRA_BENCH)
  find_package(benchmark REQUIRED)
endif()
