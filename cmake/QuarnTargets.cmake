# Helpers shared by every CMakeLists.txt of the tree.

function(quarn_warnings target)
  target_compile_options(${target} PRIVATE ${QUARN_WARNING_FLAGS})
endfunction()

# quarn_library_part(NAME) builds the sources of the current folder as an
# object library that the static and shared libquarnldap, the plug-in and the
# tests all link.  Symbols are hidden unless marked with LDAP_API/LBER_API.
function(quarn_library_part name)
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  if(NOT srcs)
    set(srcs ${PROJECT_SOURCE_DIR}/cmake/empty.cc)
  endif()
  add_library(${name} OBJECT ${srcs})
  target_compile_definitions(${name} PRIVATE QUARN_BUILDING_LIBRARY=1)
  set_target_properties(${name} PROPERTIES
    CXX_VISIBILITY_PRESET hidden C_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
  target_link_libraries(${name} PUBLIC Threads::Threads ${CMAKE_DL_LIBS})
  quarn_warnings(${name})
endfunction()

# quarn_add_gtest(NAME SOURCES ... [LIBS ...] [LABELS ...])
# One executable; every test case becomes its own CTest test.
function(quarn_add_gtest name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;LABELS;PROPERTIES" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  quarn_warnings(${name})
  set(labels unit ${ARG_LABELS})
  gtest_discover_tests(${name}
    DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS "${labels}" ${ARG_PROPERTIES})
endfunction()
