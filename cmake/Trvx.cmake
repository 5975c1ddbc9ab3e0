# Helpers shared by every folder.

# A program that always fails: the systemctl of every test process.
find_program(TRVX_NO_SYSTEMCTL NAMES false REQUIRED)

# trvx_library(<name> [UI] SOURCES ... DEPS ...)
# A library outside a ui/ folder must never reach Qt Widgets; trvx_check_no_widgets()
# walks the link graph of every such library at the end of configuration.
function(trvx_library name)
  cmake_parse_arguments(ARG "UI" "" "SOURCES;DEPS" ${ARGN})
  if(NOT ARG_SOURCES)
    # A folder whose code has not landed yet still configures.
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  else()
    add_library(${name} STATIC ${ARG_SOURCES})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  endif()
  if(NOT ARG_UI)
    set_property(GLOBAL APPEND PROPERTY TRVX_CORE_TARGETS ${name})
  else()
    # The screens tool links every widgets library.
    set_property(GLOBAL APPEND PROPERTY TRVX_UI_TARGETS ${name})
  endif()
endfunction()

# trvx_isolate_test(<test>)
# Every test process gets its own registry store, unit folder, status and session sockets and shared-memory
# name, serial lock folder, and no systemctl: a test that forgets to pass its own can still never read or change the machine's
# installation (/etc/tarvex, /etc/systemd/system, /run/tarvex, running services). The stores
# are emptied before a run.
function(trvx_isolate_test name)
  _trvx_test_stores_fixture()
  set(store ${CMAKE_BINARY_DIR}/test-stores/${name})
  set_tests_properties(${name} PROPERTIES
    ENVIRONMENT "QT_QPA_PLATFORM=offscreen;TRVX_REGISTRY=${store}/registry;TRVX_UNIT_DIR=${store}/units;TRVX_SYSTEMCTL=${TRVX_NO_SYSTEMCTL};TRVX_STATUS_SOCKET=${store}/trvxc.sock;TRVX_SESSION_SOCKET=${store}/trvxc.session;TRVX_SHARED_MEMORY=${store}/shm/Trvx3sharedmem;TRVX_SERIAL_LOCK_DIR=${store}/lock;TRVX_SYSTEMD_RUN="
    FIXTURES_REQUIRED trvx_test_stores
    WORKING_DIRECTORY ${CMAKE_BINARY_DIR})
endfunction()

# trvx_test(<name> SOURCES ... DEPS ... [CORE] [RESOURCE_LOCK lock] [LABELS ...])
# CORE marks a test of headless logic: it is checked like a core library.
function(trvx_test name)
  cmake_parse_arguments(ARG "CORE" "RESOURCE_LOCK;TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  add_test(NAME ${name} COMMAND ${name})
  trvx_isolate_test(${name})
  if(ARG_RESOURCE_LOCK)
    set_tests_properties(${name} PROPERTIES RESOURCE_LOCK ${ARG_RESOURCE_LOCK})
  endif()
  if(ARG_TIMEOUT)
    set_tests_properties(${name} PROPERTIES TIMEOUT ${ARG_TIMEOUT})
  endif()
  if(ARG_LABELS)
    set_tests_properties(${name} PROPERTIES LABELS "${ARG_LABELS}")
  endif()
  if(ARG_CORE)
    set_property(GLOBAL APPEND PROPERTY TRVX_CORE_TARGETS ${name})
  endif()
endfunction()

# The test that empties the per-test stores before the tests that use them; added once.
function(_trvx_test_stores_fixture)
  get_property(done GLOBAL PROPERTY TRVX_TEST_STORES_FIXTURE)
  if(done)
    return()
  endif()
  set_property(GLOBAL PROPERTY TRVX_TEST_STORES_FIXTURE TRUE)
  # The tests' own shared-memory blocks live in their stores; blocks of older builds
  # (POSIX names under /dev/shm) go too.
  add_test(NAME trvx_test_stores_reset
           COMMAND sh -c "rm -rf '${CMAKE_BINARY_DIR}/test-stores' /dev/shm/Trvx3sharedmem-test-*")
  set_tests_properties(trvx_test_stores_reset PROPERTIES FIXTURES_SETUP trvx_test_stores)
endfunction()

function(_trvx_collect_links target out_var)
  set(seen ${${out_var}})
  if(NOT TARGET ${target})
    set(${out_var} ${seen} PARENT_SCOPE)
    return()
  endif()
  get_target_property(aliased ${target} ALIASED_TARGET)
  if(aliased)
    set(target ${aliased})
  endif()
  get_target_property(type ${target} TYPE)
  set(libs)
  if(NOT type STREQUAL "INTERFACE_LIBRARY")
    get_target_property(l ${target} LINK_LIBRARIES)
    if(l)
      list(APPEND libs ${l})
    endif()
  endif()
  get_target_property(il ${target} INTERFACE_LINK_LIBRARIES)
  if(il)
    list(APPEND libs ${il})
  endif()
  foreach(lib ${libs})
    if(NOT lib IN_LIST seen)
      list(APPEND seen ${lib})
      _trvx_collect_links(${lib} seen)
    endif()
  endforeach()
  set(${out_var} ${seen} PARENT_SCOPE)
endfunction()

# Fails configuration when a core target reaches Qt Widgets through its link graph.
function(trvx_check_no_widgets)
  get_property(targets GLOBAL PROPERTY TRVX_CORE_TARGETS)
  foreach(t ${targets})
    set(all)
    _trvx_collect_links(${t} all)
    foreach(lib ${all})
      if(lib MATCHES "Qt6?::Widgets|Qt6Widgets|Qt::Widgets|_ui$")
        message(FATAL_ERROR "${t} is headless but links ${lib}")
      endif()
    endforeach()
  endforeach()
endfunction()

# trvx_string_table(<program>)
# Builds library trvx_strings_<program>: the Polish catalogue of resources/<program>/*.pl
# compiled in (function trvx::res::<program>Polish()), and the English language module
# bin/<program>__.en concatenated from resources/<program>/*.en.
function(trvx_string_table program)
  set(dir ${PROJECT_SOURCE_DIR}/resources/${program})
  file(GLOB pl_files CONFIGURE_DEPENDS ${dir}/*.pl)
  file(GLOB en_files CONFIGURE_DEPENDS ${dir}/*.en)
  list(SORT pl_files)
  list(SORT en_files)
  set(gen_cpp ${CMAKE_CURRENT_BINARY_DIR}/${program}_polish.cpp)
  set(en_out ${CMAKE_BINARY_DIR}/bin/${program}__.en)
  add_custom_command(
    OUTPUT ${gen_cpp} ${en_out}
    COMMAND ${CMAKE_COMMAND} -DPROGRAM=${program} -DOUT_CPP=${gen_cpp} -DOUT_EN=${en_out}
            "-DPL_FILES=${pl_files}" "-DEN_FILES=${en_files}"
            -P ${PROJECT_SOURCE_DIR}/cmake/embed_catalogue.cmake
    DEPENDS ${pl_files} ${en_files} ${PROJECT_SOURCE_DIR}/cmake/embed_catalogue.cmake
    VERBATIM)
  add_library(trvx_strings_${program} STATIC ${gen_cpp})
  target_include_directories(trvx_strings_${program} PUBLIC ${PROJECT_SOURCE_DIR})
  set_property(GLOBAL APPEND PROPERTY TRVX_CORE_TARGETS trvx_strings_${program})
endfunction()
