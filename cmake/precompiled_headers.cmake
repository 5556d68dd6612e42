# Precompiled headers. Almost every unit of the build parses the same heavy headers (the standard library,
# nlohmann/json, {fmt} and Boost.Asio; in tests also GoogleTest and cpp-httplib), which cost several seconds per
# unit before a line of our own is read. Each set is compiled once, by a small host target, and reused by every
# target of its kind; GCC refuses a header compiled with other position-independence flags or other macros,
# hence one host per kind:
#   LIBRARY  the subsystem libraries (position-independent code)
#   PROGRAM  programs that link zolta_core with cpp-httplib and {fmt} (the stand-ins)
#   TEST     test and benchmark programs that link the whole application
# ZOLTA_PRECOMPILED_HEADERS=OFF builds without them (to check that every file includes what it uses).

option(ZOLTA_PRECOMPILED_HEADERS "Compile the common heavy headers once and reuse them" ON)

# Some packages' compile flags carry -pthread (libsecret's, GLib's), which defines _REENTRANT, a macro the
# headers look at; every unit gets it, so that one set of precompiled headers fits all of them.
add_compile_options(-pthread)

set(ZOLTA_PCH_COMMON
    <algorithm> <array> <atomic> <chrono> <condition_variable> <cstddef> <cstdint> <cstdio> <cstring> <deque>
    <exception> <expected> <filesystem> <functional> <list> <map> <memory> <mutex> <optional> <set> <span>
    <stop_token> <string> <string_view> <thread> <tuple> <type_traits> <unordered_map> <utility> <variant>
    <vector>
    <nlohmann/json.hpp> <fmt/format.h> <boost/asio/any_io_executor.hpp> <boost/asio/thread_pool.hpp>)

set(zolta_pch_dir "${CMAKE_BINARY_DIR}/precompiled")
file(MAKE_DIRECTORY "${zolta_pch_dir}")
file(WRITE "${zolta_pch_dir}/host_library.cpp" "// The host of the libraries' precompiled headers.\n")
file(WRITE "${zolta_pch_dir}/host_program.cpp" "// The host of the programs' precompiled headers.\nint main() { return 0; }\n")

# The hosts carry exactly the macros that the reusing targets define and the headers look at.
function(zolta_pch_host target)
    target_link_libraries(${target} PRIVATE fmt::fmt nlohmann_json::nlohmann_json Boost::headers Threads::Threads)
    target_compile_definitions(${target} PRIVATE BOOST_ASIO_NO_DEPRECATED)
    set_target_properties(${target} PROPERTIES EXCLUDE_FROM_ALL ON)
endfunction()

if(ZOLTA_PRECOMPILED_HEADERS)
    add_library(zolta_pch_library STATIC "${zolta_pch_dir}/host_library.cpp")
    zolta_pch_host(zolta_pch_library)
    target_precompile_headers(zolta_pch_library PRIVATE ${ZOLTA_PCH_COMMON})

    add_executable(zolta_pch_program "${zolta_pch_dir}/host_program.cpp")
    zolta_pch_host(zolta_pch_program)
    target_link_libraries(zolta_pch_program PRIVATE PkgConfig::HTTPLIB)
    target_precompile_headers(zolta_pch_program PRIVATE ${ZOLTA_PCH_COMMON} <httplib.h>)

    if(ZOLTA_BUILD_TESTS)
        find_package(GTest REQUIRED)
        add_executable(zolta_pch_test "${zolta_pch_dir}/host_program.cpp")
        zolta_pch_host(zolta_pch_test)
        target_link_libraries(zolta_pch_test PRIVATE PkgConfig::HTTPLIB GTest::gtest GTest::gmock)
        target_precompile_headers(zolta_pch_test PRIVATE ${ZOLTA_PCH_COMMON} <httplib.h> <gtest/gtest.h>
            <gmock/gmock.h>)
        target_compile_options(zolta_pch_test PRIVATE ${ZOLTA_TEST_CODE_OPTIONS})
    endif()
endif()

# zolta_precompiled_headers(<target> LIBRARY|PROGRAM|TEST): `target` reuses the headers of its kind.
function(zolta_precompiled_headers target kind)
    if(NOT ZOLTA_PRECOMPILED_HEADERS)
        return()
    endif()
    string(TOLOWER "${kind}" kind)
    target_precompile_headers(${target} REUSE_FROM zolta_pch_${kind})
    # The programs' and tests' headers hold cpp-httplib, built with its macros; a program that reuses them must
    # define the same macros, whether or not it uses the library itself.
    if(NOT kind STREQUAL "library")
        target_compile_options(${target} PRIVATE $<TARGET_PROPERTY:PkgConfig::HTTPLIB,INTERFACE_COMPILE_OPTIONS>)
    endif()
endfunction()
