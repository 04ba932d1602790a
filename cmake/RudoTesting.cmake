# Under the sanitizers every test (and every program it starts) reads the leak suppressions.
set(RUDO_TEST_ENV "")
if(RUDO_SANITIZE)
  set(RUDO_TEST_ENV "LSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/tests/lsan.supp")
endif()

# rudo_add_gtest(NAME SOURCES a.cpp b.cpp LIBS lib1 lib2 [LABELS l])
# One GoogleTest executable per call, registered with ctest as one test.
function(rudo_add_gtest name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE
    RUDO_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    RUDO_BINARY_DIR="${CMAKE_BINARY_DIR}")
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES TIMEOUT 300 LABELS "${T_LABELS}")
  if(RUDO_TEST_ENV)
    set_tests_properties(${name} PROPERTIES ENVIRONMENT "${RUDO_TEST_ENV}")
  endif()
endfunction()

# rudo_add_qtest(NAME SOURCES ... LIBS ...): a QtTest executable run under the offscreen platform.
function(rudo_add_qtest name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} Qt6::Test)
  target_compile_definitions(${name} PRIVATE
    RUDO_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    RUDO_BINARY_DIR="${CMAKE_BINARY_DIR}")
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES TIMEOUT 300 LABELS "gui;${T_LABELS}"
    ENVIRONMENT "QT_QPA_PLATFORM=offscreen;${RUDO_TEST_ENV}")
  if(NOT RUDO_TEST_ENV)
    set_tests_properties(${name} PROPERTIES ENVIRONMENT "QT_QPA_PLATFORM=offscreen")
  endif()
endfunction()
