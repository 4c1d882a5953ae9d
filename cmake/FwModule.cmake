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

# fw_tests(<name> [DEPS <targets>...])
# Builds every .cpp under the calling test folder into the executable test_<name>
# and registers its cases with ctest.
function(fw_tests name)
  cmake_parse_arguments(M "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(NOT srcs)
    return()
  endif()
  add_executable(test_${name} ${srcs})
  target_include_directories(test_${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(test_${name} PRIVATE ${M_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(test_${name} PRIVATE
    FW_TEST_DATA_DIR="${PROJECT_SOURCE_DIR}/tests/data"
    FW_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  add_dependencies(test_${name} ferrowick)
  target_compile_definitions(test_${name} PRIVATE FW_BINARY="$<TARGET_FILE:ferrowick>")
  gtest_discover_tests(test_${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
endfunction()
