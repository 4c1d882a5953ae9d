# fw_module(<name> [DEPS <targets>...])
# Builds every .cpp under the calling folder into the library fw_<name>.
# Headers are included as "<folder>/<file>.hpp" relative to src/.
function(fw_module name)
  cmake_parse_arguments(M "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(srcs)
    add_library(fw_${name} STATIC ${srcs})
    target_include_directories(fw_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(fw_${name} PUBLIC ${M_DEPS})
  else()
    add_library(fw_${name} INTERFACE)
    target_include_directories(fw_${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(fw_${name} INTERFACE ${M_DEPS})
  endif()
endfunction()

# fw_tests(<name> [USES_BINARY] [HEAVY <topics>...] [DEPS <targets>...])
# Builds each .cpp directly in the calling test folder (named <topic>_test.cpp) into its own
# executable test_<name>_<topic>_test (so one unfinished file never blocks the others) and
# registers its cases with ctest. Every executable links the project-wide test helpers
# (fw_testsupport, tests/support) and the folder's own, the sources in its "support" subfolder.
# USES_BINARY: the tests run the built ferrowick executable, so it is built first.
# HEAVY: the topics (file names without _test.cpp) whose tests start the binary hundreds of times
# with workers of their own; ctest runs them one at a time (a shared resource lock) while other
# tests fill the remaining processors, and starts them first (a high cost), so that their chain
# does not trail the rest of the suite. Their time grows with the machine's load (a point or a
# start is a few processes that compute) and, as their workers follow the processors, on a small
# machine: they may take 900 s, not 300. On 8 processors at a load of 45 to 60, the plain sweep
# of `run --once` (140 crash points) took 240 s and the hundred busy-database starts 255 s.
function(fw_tests name)
  cmake_parse_arguments(M "USES_BINARY" "" "HEAVY;DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  file(GLOB support CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/support/*.cpp)
  set(support_lib)
  if(support)
    # Shared test support is compiled once per folder, not once per executable.
    set(support_lib test_${name}_support)
    add_library(${support_lib} STATIC ${support})
    target_include_directories(${support_lib} PUBLIC ${PROJECT_SOURCE_DIR}/tests ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${support_lib} PUBLIC fw_testsupport ${M_DEPS} GTest::gtest GTest::gmock)
    target_compile_definitions(${support_lib} PUBLIC
      FW_TEST_DATA_DIR="${PROJECT_SOURCE_DIR}/tests/data"
      FW_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
      FW_BINARY="$<TARGET_FILE:ferrowick>")
  endif()
  foreach(src ${srcs})
    get_filename_component(stem ${src} NAME_WE)
    set(t test_${name}_${stem})
    add_executable(${t} ${src})
    target_include_directories(${t} PRIVATE ${PROJECT_SOURCE_DIR}/tests ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${t} PRIVATE ${support_lib} fw_testsupport ${M_DEPS} GTest::gtest GTest::gmock
                                       GTest::gtest_main)
    target_compile_definitions(${t} PRIVATE
      FW_TEST_DATA_DIR="${PROJECT_SOURCE_DIR}/tests/data"
      FW_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
      FW_BINARY="$<TARGET_FILE:ferrowick>")
    if(M_USES_BINARY)
      add_dependencies(${t} ferrowick)
    endif()
    string(REGEX REPLACE "_test$" "" topic ${stem})
    if(topic IN_LIST M_HEAVY)
      gtest_discover_tests(${t} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 900 RESOURCE_LOCK fw_heavy_proof COST 1000)
    else()
      gtest_discover_tests(${t} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
    endif()
  endforeach()
endfunction()
