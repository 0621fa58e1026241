# The agent's libraries and the test executables that gather their tests.
#
# Every folder under agent/ is one library, declared with cairnfield_library: its sources, and the
# libraries it may use; so is the development service. The layering check (cmake/check_layering.cmake)
# runs with every build and fails it when a file includes a header of a library that its own library
# does not depend on, so the direction of the dependencies is enforced, not only written down. The
# test support, the benchmarks and the fuzz targets are checked the same way (cairnfield_layer).
#
# Unit tests sit beside their module, but link into one executable per layer (cairnfield_tests),
# since linking is what a test executable costs.

define_property(GLOBAL PROPERTY CAIRNFIELD_LIBRARIES BRIEF_DOCS "checked libraries" FULL_DOCS "the libraries and folders of the layering check")

# cairnfield_library(<name> SOURCES <file>... [DEPENDS <library>...] [PRIVATE <library>...] [HTTP])
# Declares agent library <name> from the .cpp files of the current folder. DEPENDS lists the agent
# libraries (and third-party targets) that its headers expose; PRIVATE those only its sources use.
# HTTP marks the libraries that speak HTTP themselves: only they pay for Beast and OpenSSL in their
# precompiled header.
function(cairnfield_library name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "HTTP" "" "SOURCES;DEPENDS;PRIVATE")
  add_library(${name} STATIC ${arg_SOURCES})
  # The sources of a library are compiled in batches: the Asio, Beast and JSON templates that they
  # share are instantiated once per batch instead of once per file.
  set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${arg_DEPENDS} PRIVATE ${arg_PRIVATE})
  if(arg_HTTP)
    cairnfield_precompile(${name} http)
  else()
    cairnfield_precompile(${name} core)
  endif()
  file(RELATIVE_PATH folder ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  set(sources)
  foreach(source ${arg_SOURCES})
    list(APPEND sources ${CMAKE_CURRENT_SOURCE_DIR}/${source})
  endforeach()
  file(GLOB headers ${CMAKE_CURRENT_SOURCE_DIR}/*.hpp)
  list(APPEND sources ${headers})
  set_property(GLOBAL APPEND PROPERTY CAIRNFIELD_LIBRARIES ${name})
  set_property(GLOBAL PROPERTY CAIRNFIELD_${name}_FOLDER ${folder})
  set_property(GLOBAL PROPERTY CAIRNFIELD_${name}_SOURCES ${sources})
  set_property(GLOBAL PROPERTY CAIRNFIELD_${name}_DEPENDS ${arg_DEPENDS} ${arg_PRIVATE})
endfunction()

# cairnfield_layer(<name> FOLDER <folder> DEPENDS <library>...)
# Adds a folder above the agent's libraries that is not one itself (the test support, the benchmarks,
# the fuzz targets) to the layering check under <name>: its files may include the headers of the
# libraries it depends on and of what those depend on, and of no other checked folder.
function(cairnfield_layer name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "FOLDER" "DEPENDS")
  file(GLOB sources ${PROJECT_SOURCE_DIR}/${arg_FOLDER}/*.cpp ${PROJECT_SOURCE_DIR}/${arg_FOLDER}/*.hpp)
  set_property(GLOBAL APPEND PROPERTY CAIRNFIELD_LIBRARIES ${name})
  set_property(GLOBAL PROPERTY CAIRNFIELD_${name}_FOLDER ${arg_FOLDER})
  set_property(GLOBAL PROPERTY CAIRNFIELD_${name}_SOURCES ${sources})
  set_property(GLOBAL PROPERTY CAIRNFIELD_${name}_DEPENDS ${arg_DEPENDS})
endfunction()

# cairnfield_tests(<executable> SOURCES <file>... [LIBRARIES <library>...] [DEFINITIONS <definition>...])
# Adds tests of the current folder to the named test executable, which cairnfield_add_test_executables
# creates once every folder is read.
function(cairnfield_tests executable)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "SOURCES;LIBRARIES;DEFINITIONS")
  foreach(source ${arg_SOURCES})
    set_property(GLOBAL APPEND PROPERTY CAIRNFIELD_TESTS_${executable}_SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/${source})
  endforeach()
  set_property(GLOBAL APPEND PROPERTY CAIRNFIELD_TESTS_${executable}_LIBRARIES ${arg_LIBRARIES})
  set_property(GLOBAL APPEND PROPERTY CAIRNFIELD_TESTS_${executable}_DEFINITIONS ${arg_DEFINITIONS})
  get_property(known GLOBAL PROPERTY CAIRNFIELD_TEST_EXECUTABLES)
  if(NOT executable IN_LIST known)
    set_property(GLOBAL APPEND PROPERTY CAIRNFIELD_TEST_EXECUTABLES ${executable})
  endif()
endfunction()

function(cairnfield_add_test_executables)
  get_property(executables GLOBAL PROPERTY CAIRNFIELD_TEST_EXECUTABLES)
  foreach(executable ${executables})
    get_property(sources GLOBAL PROPERTY CAIRNFIELD_TESTS_${executable}_SOURCES)
    get_property(libraries GLOBAL PROPERTY CAIRNFIELD_TESTS_${executable}_LIBRARIES)
    get_property(definitions GLOBAL PROPERTY CAIRNFIELD_TESTS_${executable}_DEFINITIONS)
    cairnfield_test_executable(${executable} ${sources})
    target_link_libraries(${executable} PRIVATE ${libraries} test_support)
    target_compile_definitions(${executable} PRIVATE ${definitions})
    # Test files of one executable are compiled in batches: the Asio, JSON and GoogleTest templates
    # that they all use are then instantiated once per batch instead of once per file. The normal
    # tree compiles them unoptimised, as the sanitizer tree does everything: the agent's libraries
    # under test keep their optimisation, and the tests themselves gain nothing from it but build time.
    set_target_properties(${executable} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 16)
    target_compile_options(${executable} PRIVATE -O0)
  endforeach()
endfunction()

# Writes the library map for the layering check and adds the check to every build.
function(cairnfield_add_layering_check)
  get_property(libraries GLOBAL PROPERTY CAIRNFIELD_LIBRARIES)
  set(map "")
  set(all_sources)
  foreach(library ${libraries})
    get_property(folder GLOBAL PROPERTY CAIRNFIELD_${library}_FOLDER)
    get_property(sources GLOBAL PROPERTY CAIRNFIELD_${library}_SOURCES)
    get_property(depends GLOBAL PROPERTY CAIRNFIELD_${library}_DEPENDS)
    set(agent_depends)
    foreach(dependency ${depends})
      if(dependency IN_LIST libraries)
        list(APPEND agent_depends ${dependency})
      endif()
    endforeach()
    string(REPLACE ";" "," agent_depends "${agent_depends}")
    string(REPLACE ";" "," source_list "${sources}")
    string(APPEND map "${library}|${folder}|${agent_depends}|${source_list}\n")
    list(APPEND all_sources ${sources})
  endforeach()
  set(map_file ${CMAKE_BINARY_DIR}/layering_map.txt)
  file(WRITE ${map_file} "${map}")
  set(stamp ${CMAKE_BINARY_DIR}/layering_check.stamp)
  add_custom_command(
    OUTPUT ${stamp}
    COMMAND ${CMAKE_COMMAND} -DMAP=${map_file} -DSTAMP=${stamp} -P ${PROJECT_SOURCE_DIR}/cmake/check_layering.cmake
    DEPENDS ${all_sources} ${map_file} ${PROJECT_SOURCE_DIR}/cmake/check_layering.cmake
    COMMENT "Checking that every library includes only what it depends on"
    VERBATIM)
  add_custom_target(layering_check ALL DEPENDS ${stamp})
endfunction()

# cairnfield_targets_in(<folder> <skipped folders> <variable>): the targets that `all` builds in
# <folder> and the folders beneath it, leaving out the skipped folders (absolute paths).
function(cairnfield_targets_in folder skipped variable)
  set(found)
  get_property(targets DIRECTORY ${folder} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target ${targets})
    get_target_property(type ${target} TYPE)
    get_target_property(excluded ${target} EXCLUDE_FROM_ALL)
    if(NOT type STREQUAL "INTERFACE_LIBRARY" AND NOT excluded)
      list(APPEND found ${target})
    endif()
  endforeach()
  get_property(subfolders DIRECTORY ${folder} PROPERTY SUBDIRECTORIES)
  foreach(subfolder ${subfolders})
    if(NOT subfolder IN_LIST skipped)
      cairnfield_targets_in(${subfolder} "${skipped}" more)
      list(APPEND found ${more})
    endif()
  endforeach()
  set(${variable} ${found} PARENT_SCOPE)
endfunction()
