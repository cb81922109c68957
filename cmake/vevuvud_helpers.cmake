# Warnings for our own targets only; third-party headers come in as system includes.
add_library(vevuvud_warnings INTERFACE)
if(MSVC)
  target_compile_options(vevuvud_warnings INTERFACE /W4)
else()
  target_compile_options(vevuvud_warnings INTERFACE -Wall -Wextra -Wshadow -Wconversion -Wno-sign-conversion)
endif()

# One gtest binary per library; each TEST becomes its own ctest entry.
function(vevuvud_tests library)
  if(NOT VEVUVUD_BUILD_TESTS)
    return()
  endif()
  add_executable(${library}_tests ${ARGN})
  target_link_libraries(${library}_tests PRIVATE ${library} GTest::gtest GTest::gmock GTest::gtest_main vevuvud_warnings)
  gtest_discover_tests(${library}_tests DISCOVERY_TIMEOUT 30 PROPERTIES TIMEOUT 120)
endfunction()
