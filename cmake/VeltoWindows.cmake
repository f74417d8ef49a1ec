# The Windows (mingw-w64) build, included by the top-level CMakeLists.txt in
# place of its own dependency lookup and subsystem list.
#
# Configure with
#   -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/mingw-w64.cmake
#   -DVELTO_WINDOWS_DEPS=<the prefix tools/windows/build_deps.sh prints>
# (tools/dev.sh windows does both). OpenSSL, libjpeg-turbo, libcurl and the
# WebRTC library come from that prefix, zlib from the mingw sysroot, and the
# header-only libraries (Boost.Asio/Beast, nlohmann-json) and GoogleTest's
# sources from the build machine's Debian packages.

set(VELTO_WINDOWS_DEPS "" CACHE PATH "Prefix of the Windows dependency build")
if(NOT VELTO_WINDOWS_DEPS OR NOT EXISTS "${VELTO_WINDOWS_DEPS}/lib/libcrypto.a")
  message(FATAL_ERROR "VELTO_WINDOWS_DEPS must name the prefix tools/windows/build_deps.sh built")
endif()
list(APPEND CMAKE_PREFIX_PATH "${VELTO_WINDOWS_DEPS}")
list(APPEND CMAKE_FIND_ROOT_PATH "${VELTO_WINDOWS_DEPS}")

# Windows 10 APIs throughout (GetAdaptersAddresses, SetThreadExecutionState,
# Asio's IOCP backend); windows.h without its min/max macros.
add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 NOMINMAX WIN32_LEAN_AND_MEAN UNICODE
                        _UNICODE)
# Boost 1.74 with GCC 12 in C++20 uses std::exchange without <utility>.
add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-include$<SEMICOLON>utility>)
# Big objects: Beast's and the WebRTC headers' templates overflow COFF's
# default section count. GCC assumes a 32-byte aligned stack for AVX spills,
# which Windows does not give: the assembler makes those moves unaligned.
add_compile_options(-Wa,-mbig-obj -Wa,-muse-unaligned-vector-move)

find_package(Threads REQUIRED)

set(OPENSSL_ROOT_DIR "${VELTO_WINDOWS_DEPS}")
set(OPENSSL_USE_STATIC_LIBS TRUE)
find_package(OpenSSL 3 REQUIRED)
# Static libcrypto needs the system libraries it calls.
set_property(TARGET OpenSSL::Crypto APPEND PROPERTY INTERFACE_LINK_LIBRARIES ws2_32 crypt32 bcrypt
                                                                              advapi32 user32)
# The static zlib, so that the executables need no DLL beside them.
set(ZLIB_USE_STATIC_LIBS ON)
find_package(ZLIB REQUIRED)

# Header-only libraries from the build machine, through a folder that holds
# only them (never the whole of /usr/include, whose Linux headers would
# shadow mingw's).
set(_velto_headers "${CMAKE_BINARY_DIR}/windows-headers")
file(MAKE_DIRECTORY "${_velto_headers}")
foreach(_dir boost nlohmann)
  if(NOT EXISTS "${_velto_headers}/${_dir}")
    file(CREATE_LINK "/usr/include/${_dir}" "${_velto_headers}/${_dir}" SYMBOLIC)
  endif()
endforeach()
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED GLOBAL)
target_include_directories(nlohmann_json::nlohmann_json SYSTEM INTERFACE "${_velto_headers}")
# Boost.System is header-only; the subsystems still ask for it by name.
file(WRITE "${CMAKE_BINARY_DIR}/windows-boost/BoostConfig.cmake" "
if(NOT TARGET Boost::system)
  add_library(Boost::headers INTERFACE IMPORTED GLOBAL)
  target_include_directories(Boost::headers SYSTEM INTERFACE \"${_velto_headers}\")
  add_library(Boost::system INTERFACE IMPORTED GLOBAL)
  target_link_libraries(Boost::system INTERFACE Boost::headers ws2_32 mswsock crypt32)
endif()
set(Boost_FOUND TRUE)
set(Boost_system_FOUND TRUE)
set(Boost_VERSION 1.74.0)
")
file(WRITE "${CMAKE_BINARY_DIR}/windows-boost/BoostConfigVersion.cmake" "
set(PACKAGE_VERSION 1.74.0)
set(PACKAGE_VERSION_COMPATIBLE TRUE)
")
set(Boost_DIR "${CMAKE_BINARY_DIR}/windows-boost" CACHE PATH "" FORCE)
set(Boost_NO_SYSTEM_PATHS ON)

add_library(PkgConfig::TURBOJPEG STATIC IMPORTED GLOBAL)
set_target_properties(PkgConfig::TURBOJPEG PROPERTIES
  IMPORTED_LOCATION "${VELTO_WINDOWS_DEPS}/lib/libturbojpeg.a"
  INTERFACE_INCLUDE_DIRECTORIES "${VELTO_WINDOWS_DEPS}/include")

if(VELTO_BUILD_TESTS)
  # GoogleTest from Debian's sources, built with this toolchain.
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest "${CMAKE_BINARY_DIR}/googletest" EXCLUDE_FROM_ALL)
endif()

# Whole test executables left out: the program's own process tests start
# velto-server and the Linux desktop.
set(VELTO_WINDOWS_SKIPPED_TESTS velto_test velto_signal_test)
# Cases Wine cannot run as Windows would: it binds a socket meant for
# 127.0.0.2 to every address, so replies from "other hosts" all come from
# 127.0.0.1. Per test executable, a GoogleTest negative filter.
set(VELTO_WINE_EXCLUDED_discovery_lan_test
    "ServeLAN.AFloodingProberLeavesTheOthersTheirShareAndTheLogShort:ScanLAN.KeepsOneEntryPerDeviceAndAddressSortedByDevice:ScanLAN.KeepsABoundedListUnderAFloodOfDistinctReplies")
# Wine's GetEffectiveRightsFromAclW is a stub that fails, so no access list
# ever reads as open to others there: the refusals of shared key files and
# folders cannot show under Wine.
set(VELTO_WINE_EXCLUDED_discovery_config_test
    "CredentialKeyStoreTest.ARefusedKeyFileIsNeitherReplacedNorBypassed:CredentialKeyFileTest.IsUsedOnlyWhileNoOneElseCanReadOrChangeIt:UnreadableCredentialsTest.AKeyFileOthersCanReadIsRefusedAndLeftAsItIs:ConfigTest.AFolderOthersCanChangeIsReportedAndGetsNoKey")
# Wine cannot take a socket off an I/O completion port
# (FileReplaceCompletionInformation), which Asio needs to release an
# upgraded connection to its taker.
set(VELTO_WINE_EXCLUDED_http_server_test
    "ServerTest.OnlyHandshakesOnTheUpgradeRouteAreHandedOver:ServerTest.AHandedOverConnectionIsTheTakersAlone")
include(cmake/VeltoTest.cmake)

# The subsystems with a Windows port so far.
add_subdirectory(internal/testutil)
add_subdirectory(internal/base)
add_subdirectory(internal/base/win32)
add_subdirectory(internal/net/http)
add_subdirectory(internal/net/websocket)
add_subdirectory(internal/protocol)
add_subdirectory(internal/capture)
add_subdirectory(internal/input)
add_subdirectory(internal/discovery/config)
add_subdirectory(internal/discovery/lan)
find_package(tg_owt REQUIRED)
add_subdirectory(internal/rtc)
add_subdirectory(internal/discovery/access)
add_subdirectory(internal/discovery/account)
add_subdirectory(internal/discovery/localapi)
add_subdirectory(internal/discovery/signal)
add_subdirectory(internal/serverstore)
add_subdirectory(internal/updater)
add_subdirectory(internal/winui/system)
add_subdirectory(cmd/velto)
add_subdirectory(tools/velto_probe)
add_subdirectory(tools/windows)

# The programs run with UTF-8 as their code page (Windows 10 1903 and
# later, and Wine): their arguments and the C library's file names are
# UTF-8 then, as everywhere else in the program, not the user's legacy code
# page, which cannot hold every path.
enable_language(RC)
file(WRITE "${CMAKE_BINARY_DIR}/windows-utf8.rc"
     "1 24 \"${PROJECT_SOURCE_DIR}/tools/windows/utf8.manifest\"\n")
target_sources(velto PRIVATE "${CMAKE_BINARY_DIR}/windows-utf8.rc")
target_sources(velto_probe PRIVATE "${CMAKE_BINARY_DIR}/windows-utf8.rc")
