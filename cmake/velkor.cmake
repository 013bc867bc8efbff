# velkor_check_release_keys(<text>)
# Stops the configuration unless <text> is empty or a comma-separated list of
# Ed25519 public keys, each 64 lowercase hexadecimal digits: a typo must not
# give a bootstrap that trusts nothing, or something else.
function(velkor_check_release_keys text)
  if(text STREQUAL "")
    return()
  endif()
  string(REPLACE "," ";" keys "${text}")
  foreach(key IN LISTS keys)
    if(NOT key MATCHES "^[0-9a-f]+$" OR NOT key MATCHES "^................................................................$")
      message(FATAL_ERROR "VELKOR_RELEASE_KEYS: \"${key}\" is not 64 lowercase hexadecimal digits")
    endif()
  endforeach()
endfunction()

# velkor_library(NAME <folder> SOURCES ... [DEPS ...] [PRIVATE_DEPS ...])
# Declares the static library velkor_<folder>, with includes rooted at the
# project root.
function(velkor_library)
  cmake_parse_arguments(ARG "" "NAME" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  set(target velkor_${ARG_NAME})
  if(NOT ARG_SOURCES)
    # A folder whose sources have not been written yet.
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${target} INTERFACE ${ARG_DEPS})
    return()
  endif()
  add_library(${target} STATIC ${ARG_SOURCES})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${target} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
endfunction()

# velkor_test(NAME <folder> SOURCES ... [DEPS ...])
# Declares the GoogleTest program velkor_<folder>_test and registers its tests
# with CTest. Tests run with the folder's testdata/ as VELKOR_TESTDATA.
function(velkor_test)
  if(NOT VELKOR_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "NAME" "SOURCES;DEPS" ${ARGN})
  set(target velkor_${ARG_NAME}_test)
  add_executable(${target} ${ARG_SOURCES})
  target_link_libraries(${target} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gtest_main
                        GTest::gmock Threads::Threads)
  target_compile_definitions(${target} PRIVATE
      VELKOR_TESTDATA="${CMAKE_CURRENT_SOURCE_DIR}/testdata")
  gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST
                       PROPERTIES LABELS ${ARG_NAME})
endfunction()

# velkor_folder(NAME <folder> [DEPS ...] [PRIVATE_DEPS ...] [TEST_DEPS ...])
# The usual folder: every *.cc but the *_test.cc files makes the library,
# the *_test.cc files make its test program.
function(velkor_folder)
  cmake_parse_arguments(ARG "" "NAME" "DEPS;PRIVATE_DEPS;TEST_DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cc)
  if(tests)
    list(REMOVE_ITEM sources ${tests})
  endif()
  velkor_library(NAME ${ARG_NAME} SOURCES ${sources}
                 DEPS ${ARG_DEPS} PRIVATE_DEPS ${ARG_PRIVATE_DEPS})
  if(tests)
    velkor_test(NAME ${ARG_NAME} SOURCES ${tests}
                DEPS velkor_${ARG_NAME} ${ARG_TEST_DEPS})
  endif()
endfunction()
