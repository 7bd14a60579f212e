# SPDX-License-Identifier: Apache-2.0
# The uploader for Windows: h7boot-upload.exe, statically linked; the unit tests of its
# Windows parts, run under Wine; and a ZIP with the executable, the licence and the README's
# Windows section.
enable_testing()

# fmt, CLI11 and nlohmann/json header-only, their headers staged from the build machine's
# Debian packages so that nothing else of its /usr/include is seen.
set(staged ${CMAKE_BINARY_DIR}/headers)
file(MAKE_DIRECTORY ${staged})
foreach(dir fmt CLI nlohmann)
  if(NOT EXISTS /usr/include/${dir})
    message(FATAL_ERROR "/usr/include/${dir} is missing (libfmt-dev, libcli11-dev, nlohmann-json3-dev)")
  endif()
  file(CREATE_LINK /usr/include/${dir} ${staged}/${dir} SYMBOLIC)
endforeach()
add_library(h7_headers INTERFACE)
target_include_directories(h7_headers SYSTEM INTERFACE ${staged})
target_compile_definitions(h7_headers INTERFACE FMT_HEADER_ONLY)
add_library(fmt::fmt ALIAS h7_headers)
add_library(CLI11::CLI11 ALIAS h7_headers)
add_library(nlohmann_json::nlohmann_json ALIAS h7_headers)

add_subdirectory(tools/common)
add_subdirectory(tools/upload)

# GoogleTest from Debian's sources, built for Windows.
set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
# A Wine prefix of the build's own, made at the first test.
set(H7_WINE_ENV "WINEPREFIX=${CMAKE_BINARY_DIR}/wine-prefix;WINEDEBUG=-all;WINEDLLOVERRIDES=mscoree,mshtml=")
foreach(name upload_instance_id_test)
  add_executable(${name} tests/upload/${name}.cpp)
  target_compile_options(${name} PRIVATE ${H7_WARNINGS})
  target_link_libraries(${name} PRIVATE h7upload GTest::gtest_main)
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES ENVIRONMENT "${H7_WINE_ENV}" TIMEOUT 120)
endforeach()

# The ZIP: the executable, LICENSE, and README.md with the README's Windows section and the
# exit statuses.
file(READ ${PROJECT_SOURCE_DIR}/README.md readme)
set(heading "\n## The uploader on Windows\n")
string(FIND "${readme}" "${heading}" from)
string(REGEX MATCH "\n\\| Exit status \\|[^\n]*\n(\\|[^\n]*\n)*" exit_table "${readme}")
if(from EQUAL -1 OR NOT exit_table)
  message(FATAL_ERROR "README.md: no Windows section or no exit-status table")
endif()
string(LENGTH "${heading}" skip)
math(EXPR from "${from} + ${skip}")
string(SUBSTRING "${readme}" ${from} -1 windows_section)
string(FIND "${windows_section}" "\n## " to)
string(SUBSTRING "${windows_section}" 0 ${to} windows_section)
set(windows_section "# h7boot-upload for Windows\n${windows_section}")
file(WRITE ${CMAKE_BINARY_DIR}/README.md "${windows_section}\n## Exit statuses\n${exit_table}")
install(TARGETS h7boot-upload RUNTIME DESTINATION .)
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE ${CMAKE_BINARY_DIR}/README.md DESTINATION .)
set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME h7boot-upload)
set(CPACK_SYSTEM_NAME windows-x86_64)
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
include(CPack)
