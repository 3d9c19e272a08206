# Every ```cpp block of README.md, compiled as a translation unit of its own
# (target readme_snippets, part of every build), so that the README cannot
# drift from the API. A block with a main() is linked as a program (never
# run); the others are compiled only. The blocks are taken from README.md when
# the build is configured, and editing README.md configures again.
set(lirn_readme ${PROJECT_SOURCE_DIR}/README.md)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${lirn_readme})
set(lirn_snippet_dir ${PROJECT_BINARY_DIR}/readme_snippets)

file(READ ${lirn_readme} lirn_readme_text)
# A C++ block under another fence name would escape the check.
foreach(other "```c++" "```C++" "```cc" "```cxx" "```c\n")
  string(FIND "${lirn_readme_text}" "${other}" lirn_other_fence)
  if(NOT lirn_other_fence EQUAL -1)
    message(FATAL_ERROR "README.md: C++ blocks are fenced with ```cpp, so that the build compiles them")
  endif()
endforeach()

set(lirn_snippet_count 0)
set(lirn_snippet_objects)
set(lirn_rest "${lirn_readme_text}")
while(TRUE)
  string(FIND "${lirn_rest}" "\n```cpp\n" lirn_start)
  if(lirn_start EQUAL -1)
    break()
  endif()
  math(EXPR lirn_start "${lirn_start} + 8")
  string(SUBSTRING "${lirn_rest}" ${lirn_start} -1 lirn_rest)
  string(FIND "${lirn_rest}" "\n```" lirn_end)
  if(lirn_end EQUAL -1)
    message(FATAL_ERROR "README.md: a ```cpp block has no closing fence")
  endif()
  math(EXPR lirn_end "${lirn_end} + 1")
  string(SUBSTRING "${lirn_rest}" 0 ${lirn_end} lirn_code)
  string(SUBSTRING "${lirn_rest}" ${lirn_end} -1 lirn_rest)

  math(EXPR lirn_snippet_count "${lirn_snippet_count} + 1")
  set(lirn_snippet ${lirn_snippet_dir}/snippet_${lirn_snippet_count}.cpp)
  # Written only when it changed, so an unchanged block is not compiled again.
  file(WRITE ${lirn_snippet}.new "${lirn_code}")
  configure_file(${lirn_snippet}.new ${lirn_snippet} COPYONLY)
  string(FIND "${lirn_code}" "int main(" lirn_has_main)
  if(lirn_has_main EQUAL -1)
    list(APPEND lirn_snippet_objects ${lirn_snippet})
  else()
    add_executable(readme_snippet_${lirn_snippet_count} EXCLUDE_FROM_ALL ${lirn_snippet})
    target_link_libraries(readme_snippet_${lirn_snippet_count} PRIVATE lirn::lirn lirn_warnings)
    list(APPEND lirn_snippet_programs readme_snippet_${lirn_snippet_count})
  endif()
endwhile()
if(lirn_snippet_count EQUAL 0)
  message(FATAL_ERROR "README.md: no ```cpp block found; the snippet check would check nothing")
endif()

add_custom_target(readme_snippets ALL DEPENDS ${lirn_snippet_programs})
if(lirn_snippet_objects)
  add_library(readme_snippet_units OBJECT EXCLUDE_FROM_ALL ${lirn_snippet_objects})
  # A block may be a GoogleTest test (the README shows one).
  find_package(GTest REQUIRED)
  target_link_libraries(readme_snippet_units PRIVATE lirn::lirn lirn_warnings GTest::gtest)
  add_dependencies(readme_snippets readme_snippet_units)
endif()
