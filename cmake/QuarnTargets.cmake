# Helpers shared by every CMakeLists.txt of the tree.

# Aggregate targets for the Makefile: every test executable with the
# concurrency label (built again under ThreadSanitizer by `make test`), and
# what `make demo` runs.
if(NOT TARGET quarn_concurrency_tests)
  add_custom_target(quarn_concurrency_tests)
  add_custom_target(quarn_demo_programs)
endif()

function(quarn_warnings target)
  target_compile_options(${target} PRIVATE ${QUARN_WARNING_FLAGS})
endfunction()

# quarn_include_root(VAR FOLDER): the include root through which a target
# sees the headers of FOLDER, in VAR.  Headers are included by their
# repository path ("src/libraries/liblber/codec.h").  With QUARN_PART_ROOTS
# the root is a folder of the build tree that holds only FOLDER (a link to
# it) under that path, so a target sees the headers of the folders whose
# roots it is given and no others; else it is the repository itself.
function(quarn_include_root var folder)
  if(NOT QUARN_PART_ROOTS)
    set(${var} ${PROJECT_SOURCE_DIR} PARENT_SCOPE)
    return()
  endif()
  file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${folder})
  string(REPLACE "/" "_" id ${rel})
  set(root ${PROJECT_BINARY_DIR}/include-roots/${id})
  get_filename_component(parent ${root}/${rel} DIRECTORY)
  file(MAKE_DIRECTORY ${parent})
  file(CREATE_LINK ${folder} ${root}/${rel} SYMBOLIC)
  set(${var} ${root} PARENT_SCOPE)
endfunction()

# quarn_library_part(NAME [USES part ...] [PUBLIC part ...]) builds the
# sources of the current folder and its subfolders as an object library that
# the static and shared libquarnldap, the plug-in and the tests all link.
# Symbols are hidden unless marked with LDAP_API/LBER_API.  The part sees the
# public headers (include/), its own folder and the folders of the parts it
# names: USES for what its sources include, PUBLIC for what its own headers
# include (their includers need those too) -- with QUARN_PART_ROOTS those
# and no others.  docs/ARCHITECTURE.md lists what each part may use;
# tools/check_layers.sh holds the includes and these lists to it.
function(quarn_library_part name)
  cmake_parse_arguments(ARG "" "" "USES;PUBLIC" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  if(NOT srcs)
    set(srcs ${PROJECT_SOURCE_DIR}/cmake/empty.cc)
  endif()
  add_library(${name} OBJECT ${srcs})
  quarn_include_root(root ${CMAKE_CURRENT_SOURCE_DIR})
  target_include_directories(${name} PUBLIC ${root} ${PROJECT_SOURCE_DIR}/include
                             ${PROJECT_BINARY_DIR}/include)
  target_compile_definitions(${name} PRIVATE QUARN_BUILDING_LIBRARY=1)
  set_target_properties(${name} PROPERTIES
    CXX_VISIBILITY_PRESET hidden C_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
  target_link_libraries(${name} PUBLIC ${ARG_PUBLIC} Threads::Threads ${CMAKE_DL_LIBS}
                        PRIVATE ${ARG_USES})
  quarn_warnings(${name})
endfunction()

# quarn_add_gtest(NAME SOURCES ... [LIBS ...] [LABELS ...])
# One executable; every test case becomes its own CTest test.
function(quarn_add_gtest name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;LABELS;PROPERTIES" ${ARGN})
  add_executable(${name} ${ARG_SOURCES} ${PROJECT_SOURCE_DIR}/tests/support/guard/dns_guard.cc)
  target_compile_definitions(${name} PRIVATE
    QUARN_TEST_RESOLV_CONF="${PROJECT_BINARY_DIR}/test-state/loopback-resolv.conf")
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  quarn_warnings(${name})
  set(labels unit ${ARG_LABELS})
  if("concurrency" IN_LIST ARG_LABELS)
    add_dependencies(quarn_concurrency_tests ${name})
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_TIMEOUT 60
    TEST_LIST ${name}_TESTS
    PROPERTIES ${ARG_PROPERTIES})
  # Labels are set from a script that CTest reads after the discovered tests:
  # through gtest_discover_tests a list of labels loses its separators and
  # every label after the first would be read as a property name.
  set(script ${CMAKE_CURRENT_BINARY_DIR}/${name}_labels.cmake)
  file(WRITE ${script}
    "if(DEFINED ${name}_TESTS AND NOT \"\${${name}_TESTS}\" STREQUAL \"\")\n"
    "  set_tests_properties(\${${name}_TESTS} PROPERTIES LABELS \"${labels}\")\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${script})
endfunction()

# quarn_collect_targets(NAME DIR [ADDED]): a custom target NAME that depends
# on every target defined in folder DIR, which must have been added when
# ADDED is true; NAME is empty otherwise.
function(quarn_collect_targets name dir added)
  add_custom_target(${name})
  if(added)
    get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
    if(targets)
      add_dependencies(${name} ${targets})
    endif()
  endif()
endfunction()
