# Third-party libraries, all from Debian 12 packages (see scripts/bootstrap).
# Libraries are linked statically wherever Debian ships an archive, so that the agent
# needs nothing at run time beyond the system C library.

find_package(Boost 1.81.0 EXACT REQUIRED CONFIG)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(GTest REQUIRED)
if(CAIRNFIELD_BENCHMARKS)
  find_package(benchmark REQUIRED)
endif()

set(OPENSSL_USE_STATIC_LIBS TRUE)
find_package(OpenSSL 3 REQUIRED)
find_package(ZLIB REQUIRED)

set(CMAKE_THREAD_PREFER_PTHREAD ON)
find_package(Threads REQUIRED)

function(cairnfield_static_library name archive)
  find_library(${name}_ARCHIVE NAMES ${archive} REQUIRED)
  add_library(cairnfield::${name} STATIC IMPORTED GLOBAL)
  set_target_properties(cairnfield::${name} PROPERTIES IMPORTED_LOCATION ${${name}_ARCHIVE})
endfunction()

cairnfield_static_library(unistring libunistring.a)
cairnfield_static_library(idn2 libidn2.a)
set_property(TARGET cairnfield::idn2 PROPERTY INTERFACE_LINK_LIBRARIES cairnfield::unistring)

# Release archives are read with libarchive's reading side only (tar, zip and the gzip filter);
# the agent writes the entries itself. The zip reader refers to the bzip2, xz and zstd decoders
# and to nettle (encrypted entries), so those come along as archives too.
cairnfield_static_library(zlib libz.a)
cairnfield_static_library(bz2 libbz2.a)
cairnfield_static_library(lzma liblzma.a)
cairnfield_static_library(zstd libzstd.a)
cairnfield_static_library(nettle libnettle.a)
cairnfield_static_library(archive libarchive.a)
set_property(TARGET cairnfield::archive PROPERTY INTERFACE_LINK_LIBRARIES
             cairnfield::nettle cairnfield::lzma cairnfield::bz2 cairnfield::zstd cairnfield::zlib)

# The compiled parts of Asio and Beast (BOOST_ASIO_SEPARATE_COMPILATION), and of Asio's TLS streams, which
# need OpenSSL: only the programs that speak TLS link that one.
add_library(cairnfield_boost_asio STATIC ${PROJECT_SOURCE_DIR}/cmake/boost_asio.cpp)
target_link_libraries(cairnfield_boost_asio PUBLIC Boost::headers Threads::Threads)
add_library(cairnfield::boost_asio ALIAS cairnfield_boost_asio)
add_library(cairnfield_boost_asio_ssl STATIC ${PROJECT_SOURCE_DIR}/cmake/boost_asio_ssl.cpp)
target_link_libraries(cairnfield_boost_asio_ssl PUBLIC cairnfield_boost_asio OpenSSL::SSL OpenSSL::Crypto)
add_library(cairnfield::boost_asio_ssl ALIAS cairnfield_boost_asio_ssl)

# Executables that users run carry their C++ runtime with them.
function(cairnfield_self_contained target)
  target_link_options(${target} PRIVATE -static-libstdc++ -static-libgcc)
endfunction()

# One gtest executable per library; test cases are listed when ctest runs them.
function(cairnfield_test_executable target)
  add_executable(${target} ${ARGN})
  target_link_libraries(${target} PRIVATE GTest::gtest GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                       PROPERTIES TIMEOUT 300)
endfunction()

# Precompiled headers: Asio's coroutine core and JSON cost seconds in every translation unit, and
# build time on two cores is part of the budget. Two headers serve the whole tree, each compiled
# once and reused by every target of its kind: "core" for the agent's libraries, "http" adding Beast
# for the libraries that speak HTTP themselves (and the tests' loopback servers). TLS stays out: a
# precompiled header that includes Asio's TLS streams makes every user link their compiled part and
# OpenSSL, which only agent/http and the tests' TLS server need. The test
# executables have none: their time goes into instantiating templates, not into parsing, and unity
# batches (cmake/modules.cmake) share that work instead.
set(CAIRNFIELD_PCH_core
  <boost/asio/awaitable.hpp> <boost/asio/co_spawn.hpp> <boost/asio/io_context.hpp>
  <boost/asio/steady_timer.hpp> <boost/asio/use_awaitable.hpp>
  <nlohmann/json.hpp> <filesystem> <functional> <map> <optional> <string> <vector>)
set(CAIRNFIELD_PCH_http ${CAIRNFIELD_PCH_core}
  <boost/asio/ip/tcp.hpp> <boost/beast/core.hpp> <boost/beast/http.hpp>)

# A header that does not match its user's flags would be ignored without a word.
add_compile_options(-Winvalid-pch)
foreach(kind core http)
  add_library(cairnfield_pch_${kind} OBJECT ${PROJECT_SOURCE_DIR}/cmake/pch.cpp)
  target_link_libraries(cairnfield_pch_${kind} PRIVATE Boost::headers nlohmann_json::nlohmann_json)
  target_precompile_headers(cairnfield_pch_${kind} PRIVATE ${CAIRNFIELD_PCH_${kind}})
endforeach()

# cairnfield_precompile(<target> core|http): <target> uses that shared precompiled header.
function(cairnfield_precompile target kind)
  target_precompile_headers(${target} REUSE_FROM cairnfield_pch_${kind})
endfunction()
