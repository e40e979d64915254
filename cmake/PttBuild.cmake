# Shared build switches: warnings, sanitizers, checks and the test helper.

if(PTT_SANITIZE)
  string(REPLACE "," ";" _ptt_sanitizers "${PTT_SANITIZE}")
  foreach(_s IN LISTS _ptt_sanitizers)
    if(NOT _s MATCHES "^(address|undefined|thread)$")
      message(FATAL_ERROR "PTT_SANITIZE: unknown sanitizer '${_s}'")
    endif()
  endforeach()
  if("thread" IN_LIST _ptt_sanitizers AND "address" IN_LIST _ptt_sanitizers)
    message(FATAL_ERROR "PTT_SANITIZE: thread and address cannot be combined")
  endif()
  # Everything, dependencies' inline code included, is instrumented the same way.
  add_compile_options(-fsanitize=${PTT_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${PTT_SANITIZE})
endif()

if(PTT_DCHECKS)
  add_compile_definitions(PTT_DCHECKS=1)
else()
  add_compile_definitions(PTT_DCHECKS=0)
endif()

# Warnings for our own targets only; generated and third-party code keep their defaults.
function(ptt_set_warnings target)
  target_compile_options(${target} PRIVATE
    -Wall -Wextra -Wpedantic -Wnon-virtual-dtor -Woverloaded-virtual
    -Wimplicit-fallthrough -Wcast-qual -Wformat=2 -Wundef)
  if(PTT_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

# ptt_add_gtest(<exe> SOURCES ... LIBS ... [LABELS unit|integration|gui] [TIMEOUT s]
#               [RESOURCE_LOCK name...] [RUN_SERIAL])
# One GoogleTest executable; every test in it becomes a ctest test with the labels, time-out
# and resource locks. loopback_media: tests whose processes send media over loopback, run one at
# a time so a neighbour's bursts do not stall their schedules. RUN_SERIAL: nothing else runs
# beside them (real-time audio between processes on a two-core machine).
function(ptt_add_gtest target)
  cmake_parse_arguments(A "RUN_SERIAL" "TIMEOUT" "SOURCES;LIBS;LABELS;RESOURCE_LOCK" ${ARGN})
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 120)
  endif()
  if(NOT A_LABELS)
    set(A_LABELS unit)
  endif()
  add_executable(${target} ${A_SOURCES})
  target_link_libraries(${target} PRIVATE ${A_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  ptt_set_warnings(${target})
  set(lock "")
  if(A_RESOURCE_LOCK)
    set(lock RESOURCE_LOCK "${A_RESOURCE_LOCK}")
  endif()
  if(A_RUN_SERIAL)
    list(APPEND lock RUN_SERIAL TRUE)
  endif()
  gtest_discover_tests(${target}
    DISCOVERY_TIMEOUT 120
    PROPERTIES LABELS "${A_LABELS}" TIMEOUT ${A_TIMEOUT} ${lock})
endfunction()
