# Helpers that give every target of one kind the same output folder, RPATH
# and link options. Layout of build/bin (the install layout too):
#   bin/          programs and shared libraries
#   bin/plugin/   render, capture and codec plug-ins
#   tests/        test programs (they find bin/ through their RPATH)
set(REPLAYER_BIN_DIR ${CMAKE_BINARY_DIR}/bin)
set(REPLAYER_PLUGIN_DIR ${REPLAYER_BIN_DIR}/plugin)
set(REPLAYER_TEST_DIR ${CMAKE_BINARY_DIR}/tests)
file(MAKE_DIRECTORY ${REPLAYER_PLUGIN_DIR} ${REPLAYER_TEST_DIR})

set(CMAKE_BUILD_WITH_INSTALL_RPATH ON)

# replayer_helper_library(name sources...): static PIC code built into every
# deliverable that shares it.
function(replayer_helper_library name)
  replayer_join_run_at_directory_end()
  add_library(${name} STATIC ${ARGN})
  set_target_properties(${name} PROPERTIES POSITION_INDEPENDENT_CODE ON)
endfunction()

# Link options and the export switch that every shared object of ours takes:
# its export macro is switched to "export" by <NAME>_BUILDING.
function(replayer_shared_object name)
  string(TOUPPER ${name} upper)
  target_compile_definitions(${name} PRIVATE ${upper}_BUILDING)
  target_link_options(${name} PRIVATE -Wl,-Bsymbolic -Wl,--no-undefined)
endfunction()

# replayer_shared_library(name sources...): a deliverable lib<name>.so in bin/.
function(replayer_shared_library name)
  replayer_join_run_at_directory_end()
  add_library(${name} SHARED ${ARGN})
  replayer_shared_object(${name})
  set_target_properties(${name} PROPERTIES
    LIBRARY_OUTPUT_DIRECTORY ${REPLAYER_BIN_DIR}
    INSTALL_RPATH "$ORIGIN")
endfunction()

# replayer_plugin(name sources...): a module <name>.so in bin/plugin/, loaded
# by name at run time.
function(replayer_plugin name)
  replayer_join_run_at_directory_end()
  add_library(${name} MODULE ${ARGN})
  replayer_shared_object(${name})
  set_target_properties(${name} PROPERTIES
    PREFIX ""
    LIBRARY_OUTPUT_DIRECTORY ${REPLAYER_PLUGIN_DIR}
    INSTALL_RPATH "$ORIGIN/..")
endfunction()

# replayer_loadable_module(name sources...): a module <name>.so in bin/ that a
# program loads by name (not a plug-in).
function(replayer_loadable_module name)
  replayer_join_run_at_directory_end()
  add_library(${name} MODULE ${ARGN})
  replayer_shared_object(${name})
  set_target_properties(${name} PROPERTIES
    PREFIX ""
    LIBRARY_OUTPUT_DIRECTORY ${REPLAYER_BIN_DIR}
    INSTALL_RPATH "$ORIGIN")
endfunction()

# replayer_program(name sources...): a program in bin/.
function(replayer_program name)
  replayer_join_run_at_directory_end()
  add_executable(${name} ${ARGN})
  set_target_properties(${name} PROPERTIES
    RUNTIME_OUTPUT_DIRECTORY ${REPLAYER_BIN_DIR}
    INSTALL_RPATH "$ORIGIN")
endfunction()

# replayer_scaled_program(program factor): a copy of a program of bin/,
# beside it (it finds its libraries and files there), whose intervals run at
# `factor` (base/gmhelper/gm_interval.h) from its start: for the tests that
# start the program and cannot wait its whole periods. Named
# <program>-intervals-<factor, "." as "_">; call it after the program's
# target_link_libraries. Nothing but a test starts one: the programs
# themselves read no factor from anywhere.
function(replayer_scaled_program program factor)
  string(REPLACE "." "_" tag ${factor})
  set(name ${program}-intervals-${tag})
  get_target_property(sources ${program} SOURCES)
  get_target_property(libs ${program} LINK_LIBRARIES)
  add_executable(${name} ${sources} ${CMAKE_SOURCE_DIR}/cmake/testing/intervals_at_start.cpp)
  target_link_libraries(${name} PRIVATE ${libs} gmhelper)
  target_compile_definitions(${name} PRIVATE REPLAYER_SCALED_PROGRAM_FACTOR=${factor})
  set_target_properties(${name} PROPERTIES
    RUNTIME_OUTPUT_DIRECTORY ${REPLAYER_BIN_DIR}
    INSTALL_RPATH "$ORIGIN")
  get_target_property(deps ${program} MANUALLY_ADDED_DEPENDENCIES)
  if(deps)
    add_dependencies(${name} ${deps})
  endif()
endfunction()

# replayer_qt_dbus_exit_leak(test...): under the address checker, these
# tests also pass over leaks whose stack shows a frame of Qt's core. Qt's
# D-Bus connection thread, started by Qt's accessibility side when the
# program's windows come up, can leave an object of Qt's own when the
# program ends as that thread begins (the player's export test, in about two
# of three runs); the unwinder the checker uses on each allocation stops in
# Qt's core, built without frame pointers, before the D-Bus library's
# frames. Following every stack to its end instead (fast_unwind_on_malloc=0)
# deadlocks in libgcc's frame lookup once the software OpenGL's compiler
# registers its code, so only the tests whose process, or whose started
# player, showed that leak get the wider list; every other test keeps
# scripts/lsan.supp alone.
function(replayer_qt_dbus_exit_leak)
  if(REPLAYER_SANITIZE STREQUAL "address")
    set(base ${CMAKE_SOURCE_DIR}/scripts/lsan.supp)
    set(scoped ${CMAKE_BINARY_DIR}/lsan-qt-dbus-exit.supp)
    file(READ ${base} lines)
    file(WRITE ${scoped} "${lines}# Qt's D-Bus thread's start at program exit, stopped in Qt's core.\nleak:libQt6Core.so\n")
    set_property(DIRECTORY ${CMAKE_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${base})
    set_property(TEST ${ARGN} APPEND PROPERTY ENVIRONMENT_MODIFICATION "LSAN_OPTIONS=set:suppressions=${scoped}")
  endif()
endfunction()

# replayer_gl_modules_held(target...): programs whose windows draw with
# OpenGL load Mesa's GLX library and driver at their start and keep them
# mapped to the end (cmake/testing/gl_driver_held.cpp). Unloaded, as Mesa
# does with the driver after the last connection that used it and with the
# GLX library when the program ends, what they kept could be neither named
# nor reached, and the leak checker reported it as anybody's: these
# programs then ran with the leak check off. Held, the check is on with the
# suite's list alone, and a leak of ours on the same path is reported (the
# leak_probe_glx_setup row). A GL context or display connection of ours left
# open is not a leak to the checker, nor what only it reaches.
# The other builds check no leaks and run the programs as they are.
function(replayer_gl_modules_held)
  if(NOT REPLAYER_SANITIZE STREQUAL "address")
    return()
  endif()
  if(NOT TARGET PkgConfig::REPLAYER_GL_HELD)
    pkg_check_modules(REPLAYER_GL_HELD REQUIRED IMPORTED_TARGET gl x11)
  endif()
  foreach(target IN LISTS ARGN)
    target_sources(${target} PRIVATE ${CMAKE_SOURCE_DIR}/cmake/testing/gl_driver_held.cpp)
    target_link_libraries(${target} PRIVATE PkgConfig::REPLAYER_GL_HELD ${CMAKE_DL_LIBS})
  endforeach()
endfunction()

# replayer_test(name SOURCES ... [LIBS ...] [LABELS ...] [SERVICES xvfb xvfb_noglx pulse zookeeper]
#               [TIMEOUT seconds])
# One GoogleTest program in tests/ and one CTest test that runs it. SERVICES
# attach the test to the fixtures of cmake/TestServices.cmake; the test then
# runs under scripts/with-services.sh, which exports DISPLAY, PULSE_SERVER
# and REPLAYER_ZK_ADDRESS.
function(replayer_test name)
  replayer_join_run_at_directory_end()
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS;LABELS;SERVICES" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main Threads::Threads)
  # Tests that open the real log library run a LogHost of their own
  # (corekit/tests/log_capture.h).
  add_dependencies(${name} LogHost)
  set_target_properties(${name} PROPERTIES
    RUNTIME_OUTPUT_DIRECTORY ${REPLAYER_TEST_DIR}
    INSTALL_RPATH "$ORIGIN/../bin")
  if(T_SERVICES)
    add_test(NAME ${name}
      COMMAND ${CMAKE_SOURCE_DIR}/scripts/with-services.sh ${REPLAYER_SERVICES_DIR} $<TARGET_FILE:${name}>)
    set(fixtures "")
    foreach(service IN LISTS T_SERVICES)
      list(APPEND fixtures service_${service})
    endforeach()
    set_tests_properties(${name} PROPERTIES FIXTURES_REQUIRED "${fixtures}")
    # One display and one sound server serve every test: windows of two tests
    # would cover each other's pixels, and two tests' sounds would mix on
    # the shared sink. Such tests take turns; ZooKeeper is shared freely.
    set(locks "")
    foreach(service IN LISTS T_SERVICES)
      if(service STREQUAL "xvfb" OR service STREQUAL "pulse")
        list(APPEND locks service_${service})
      endif()
    endforeach()
    if(locks)
      set_tests_properties(${name} PROPERTIES RESOURCE_LOCK "${locks}")
    endif()
  else()
    add_test(NAME ${name} COMMAND ${name})
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  set_tests_properties(${name} PROPERTIES TIMEOUT ${T_TIMEOUT} LABELS "${T_LABELS}")
endfunction()

# replayer_benchmark(name SOURCES ... LIBS ...): a Google Benchmark program in
# bench/ of the build tree (it finds bin/ through its RPATH).
set(REPLAYER_BENCH_DIR ${CMAKE_BINARY_DIR}/bench)
function(replayer_benchmark name)
  replayer_join_run_at_directory_end()
  cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${B_SOURCES})
  target_link_libraries(${name} PRIVATE ${B_LIBS} benchmark::benchmark Threads::Threads)
  set_target_properties(${name} PROPERTIES
    RUNTIME_OUTPUT_DIRECTORY ${REPLAYER_BENCH_DIR}
    INSTALL_RPATH "$ORIGIN/../bin")
endfunction()

# replayer_fuzz_target(name SOURCES ... [LIBS ...] [CORPUS dir] [SECONDS n])
# A fuzz target defines LLVMFuzzerTestOneInput. Built with clang and
# REPLAYER_LIBFUZZER=ON it links libFuzzer; otherwise a small driver
# (cmake/fuzz/fuzz_driver.cpp) replays the corpus and runs a bounded
# mutation loop. Either way one CTest test (label "fuzz") runs it with
# -max_total_time: SECONDS (default 60) in the sanitizer builds, at most 5
# in the normal build. CORPUS defaults to <source dir>/tests/corpus/<name>
# and must exist (the run fails on a missing or empty folder).
option(REPLAYER_LIBFUZZER "Link fuzz targets with libFuzzer (clang only)" OFF)
function(replayer_fuzz_target name)
  replayer_join_run_at_directory_end()
  # QUIET: the target's standard output goes to /dev/null (libFuzzer's
  # -close_fd_mask=1, which the GCC driver takes too), for code under test
  # that prints a line for each input it refuses.
  cmake_parse_arguments(F "QUIET" "CORPUS;SECONDS" "SOURCES;LIBS" ${ARGN})
  if(NOT F_CORPUS)
    set(F_CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/tests/corpus/${name})
  endif()
  if(NOT IS_DIRECTORY ${F_CORPUS})
    message(FATAL_ERROR "fuzz target ${name}: its corpus folder ${F_CORPUS} does not exist")
  endif()
  if(NOT F_SECONDS)
    set(F_SECONDS 60)
  endif()
  if(REPLAYER_SANITIZE STREQUAL "")
    if(F_SECONDS GREATER 5)
      set(F_SECONDS 5)
    endif()
  endif()
  add_executable(${name} ${F_SOURCES})
  target_link_libraries(${name} PRIVATE ${F_LIBS})
  if(REPLAYER_LIBFUZZER AND CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  else()
    if(NOT TARGET replayer_fuzz_driver)
      add_library(replayer_fuzz_driver STATIC ${CMAKE_SOURCE_DIR}/cmake/fuzz/fuzz_driver.cpp)
      target_include_directories(replayer_fuzz_driver PUBLIC ${CMAKE_SOURCE_DIR})
    endif()
    target_link_libraries(${name} PRIVATE replayer_fuzz_driver)
  endif()
  set_target_properties(${name} PROPERTIES
    RUNTIME_OUTPUT_DIRECTORY ${REPLAYER_TEST_DIR}
    INSTALL_RPATH "$ORIGIN/../bin")
  set(quiet)
  if(F_QUIET)
    set(quiet -close_fd_mask=1)
  endif()
  add_test(NAME ${name} COMMAND ${name} -max_total_time=${F_SECONDS} ${quiet} ${F_CORPUS})
  math(EXPR timeout "${F_SECONDS} * 2 + 60")
  set_tests_properties(${name} PROPERTIES LABELS "fuzz" TIMEOUT ${timeout})
endfunction()
