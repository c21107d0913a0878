# Small helpers shared by every folder of the project.

# vk_add_test(NAME name SOURCES a.cpp b.cpp LIBS lib1 lib2 [LABELS l] [ENV K=V ...])
# One GoogleTest executable; each TEST becomes its own CTest case.
function(vk_add_test)
  cmake_parse_arguments(T "" "NAME" "SOURCES;LIBS;LABELS;ENV" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} vk_common_testing GTest::gtest GTest::gtest_main GTest::gmock)
  set_target_properties(${T_NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  target_compile_definitions(${T_NAME} PRIVATE
    VK_SOURCE_DIR="${PROJECT_SOURCE_DIR}" VK_BIN_DIR="${CMAKE_BINARY_DIR}/bin")
  set(props "")
  if(T_ENV)
    # gtest_discover_tests writes each list element as its own argument, which breaks a
    # multi-entry ENVIRONMENT silently: allow one entry and say so otherwise.
    list(LENGTH T_ENV env_count)
    if(env_count GREATER 1)
      message(FATAL_ERROR "vk_add_test(${T_NAME}): one ENV entry at most; set further variables in the test")
    endif()
    list(APPEND props ENVIRONMENT "${T_ENV}")
  endif()
  if(T_LABELS)
    list(APPEND props LABELS "${T_LABELS}")
  endif()
  if(props)
    gtest_discover_tests(${T_NAME} DISCOVERY_TIMEOUT 60 PROPERTIES ${props})
  else()
    gtest_discover_tests(${T_NAME} DISCOVERY_TIMEOUT 60)
  endif()
endfunction()

# vk_runtime_library(PREFIX soname package)
# A library the programs open at run time (vk/lazy_library.h) rather than link: sets
# PREFIX_SONAME and PREFIX_PACKAGE (the Debian package holding it) for the code, checks
# that the build machine has it, and lists it in runtime-libraries.txt of the build tree,
# where scripts/package reads the package's run-time dependencies that the linked
# libraries no longer show.
function(vk_runtime_library prefix soname package)
  find_library(${prefix}_RUNTIME_FILE NAMES ${soname})
  if(NOT ${prefix}_RUNTIME_FILE)
    message(FATAL_ERROR "${soname} not found: scripts/setup installs Debian's ${package}")
  endif()
  set(${prefix}_SONAME ${soname} PARENT_SCOPE)
  set(${prefix}_PACKAGE ${package} PARENT_SCOPE)
  set_property(GLOBAL APPEND PROPERTY VK_RUNTIME_LIBRARIES "${soname} ${package}")
  get_property(all GLOBAL PROPERTY VK_RUNTIME_LIBRARIES)
  list(JOIN all "\n" lines)
  file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/runtime-libraries.txt CONTENT "${lines}\n")
endfunction()
