# Project-wide build rules: warnings, sanitizers and the test helper.

set(TC_WARNINGS -Wall -Wextra -Wpedantic -Wshadow -Wformat=2 -Wcast-qual
    -Wnull-dereference -Wvla -Wimplicit-fallthrough)
if(TC_WERROR)
  list(APPEND TC_WARNINGS -Werror)
endif()

# Applied to our own targets only (third-party sources compiled in get none).
function(tc_target_warnings target)
  target_compile_options(${target} PRIVATE ${TC_WARNINGS})
endfunction()

# Links every program of the build with mold, else lld, when one is installed
# (scripts/bootstrap installs both): the default linker spends seconds on each
# test program's debug information, mold or lld a fraction of that. The helper's
# sub-builds for other platforms keep their toolchain's own linker.
option(TC_FAST_LINKER "Link with mold or lld when one is installed" ON)
function(tc_use_fast_linker)
  if(NOT TC_FAST_LINKER)
    return()
  endif()
  include(CheckLinkerFlag)
  foreach(linker mold lld)
    check_linker_flag(CXX -fuse-ld=${linker} TC_LINKER_${linker})
    if(TC_LINKER_${linker})
      add_link_options(-fuse-ld=${linker})
      message(STATUS "Linking with ${linker}")
      return()
    endif()
  endforeach()
endfunction()

# ThreadSanitizer's suppressions and options, compiled into every program of
# the build. Sandboxed children get a minimal environment and see none of the
# source tree, so neither TSAN_OPTIONS nor a suppressions file reaches them;
# a program that carries its own defaults needs neither. TSAN_OPTIONS still
# adds to (or overrides) these where it is set.
function(tc_compiled_in_tsan_defaults)
  set(list_file ${CMAKE_SOURCE_DIR}/cmake/sanitizers/tsan.supp)
  set_property(DIRECTORY ${CMAKE_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${list_file})
  file(STRINGS ${list_file} lines)
  set(TC_TSAN_SUPPRESSIONS "")
  foreach(line IN LISTS lines)
    string(STRIP "${line}" line)
    if(line STREQUAL "" OR line MATCHES "^#")
      continue()
    endif()
    string(REPLACE "\\" "\\\\" line "${line}")
    string(REPLACE "\"" "\\\"" line "${line}")
    string(APPEND TC_TSAN_SUPPRESSIONS "    \"${line}\\n\"\n")
  endforeach()
  configure_file(${CMAKE_SOURCE_DIR}/cmake/sanitizers/tsan_defaults.c.in
                 ${CMAKE_BINARY_DIR}/sanitizers/tsan_defaults.c @ONLY)
  add_library(tc_tsan_defaults OBJECT ${CMAKE_BINARY_DIR}/sanitizers/tsan_defaults.c)
  # Every program made after this links the object (the runtime looks the
  # two functions up in the main program).
  link_libraries($<$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>:tc_tsan_defaults>)
endfunction()

if(TC_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  # Our instrumented copies of the standard library's inline functions stay
  # inside our programs. Exported, they would serve the system libraries'
  # calls too (the web engine's shared_ptr releases), and the vptr check
  # cannot read the objects of a library built without RTTI.
  add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-fvisibility-inlines-hidden>)
  add_link_options(-fsanitize=address,undefined)
endif()
if(TC_TSAN)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
  tc_compiled_in_tsan_defaults()
endif()

# Adds every subfolder of <folder> that has a CMakeLists.txt, in name order.
function(tc_add_module_folders folder)
  file(GLOB children LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR}/${folder}
       ${CMAKE_CURRENT_SOURCE_DIR}/${folder}/*)
  list(SORT children)
  foreach(child IN LISTS children)
    if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${folder}/${child}/CMakeLists.txt)
      add_subdirectory(${folder}/${child})
    endif()
  endforeach()
endfunction()

# The tests' own code (not the code under test, which keeps the build's
# flags) is compiled without optimisation and with line tables only in the
# optimised builds: at -O2 -g a test file full of test macros costs several
# times the compile time of the code it checks. -O1 saves no more time, and
# its flow analysis reports false null dereferences inside the standard
# library's containers. Debug builds (the sanitizer presets) keep -O0 -g.
# An empty TC_TEST_CODE_OPTIONS compiles tests like the rest.
set(TC_TEST_CODE_OPTIONS -O0 -g1 CACHE STRING
    "Compile options of test programs' own sources in optimised builds")
function(tc_test_code_options target)
  if(TC_TEST_CODE_OPTIONS)
    target_compile_options(${target} PRIVATE
      "$<$<CONFIG:RelWithDebInfo,Release,MinSizeRel>:${TC_TEST_CODE_OPTIONS}>")
  endif()
endfunction()

# tc_add_test(<name> LABEL unit|system|gui SOURCES ... LIBS ... [TIMEOUT s] [SERIAL] [PREFIX p]
#             [PROPERTIES <test properties>...])
# One GoogleTest binary; every test case becomes a CTest test with the label.
function(tc_add_test name)
  cmake_parse_arguments(T "SERIAL" "LABEL;TIMEOUT;PREFIX" "SOURCES;LIBS;PROPERTIES" ${ARGN})
  if(NOT T_LABEL)
    message(FATAL_ERROR "tc_add_test(${name}): LABEL is required")
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  add_executable(${name} ${T_SOURCES})
  tc_target_warnings(${name})
  tc_test_code_options(${name})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  set(props LABELS ${T_LABEL} TIMEOUT ${T_TIMEOUT} ${T_PROPERTIES})
  if(T_SERIAL)
    list(APPEND props RUN_SERIAL TRUE)
  endif()
  # PREFIX tells apart the tests of binaries built from the same sources.
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 TEST_PREFIX "${T_PREFIX}"
                       PROPERTIES ${props})
endfunction()
