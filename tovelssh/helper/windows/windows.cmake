# The Windows helper, built by the mingw-w64 sub-build as a static console
# program and packaged as a gzip-compressed tar archive that holds
# tovelssh-helper.exe (the server's installer extracts that member alone).
set(windows_dir ${TOVELSSH_HELPER_DIR}/windows)
add_executable(tovelssh-helper
  ${windows_dir}/win_main.c ${windows_dir}/win_loop.c ${windows_dir}/win_pipes.c
  ${windows_dir}/win_tasks.c ${windows_dir}/win_endpoints.c ${windows_dir}/win_home.c
  ${windows_dir}/pipe_rules.c
  ${TOVELSSH_COMMON_DIR}/src/endpoint_records.c ${TOVELSSH_COMMON_DIR}/src/trb1.c)
target_include_directories(tovelssh-helper PRIVATE ${windows_dir} ${TOVELSSH_COMMON_DIR}/include)
target_compile_definitions(tovelssh-helper PRIVATE _WIN32_WINNT=0x0A00 WINVER=0x0A00)
target_link_libraries(tovelssh-helper PRIVATE taskschd shell32 ole32 oleaut32 advapi32 uuid)
target_link_options(tovelssh-helper PRIVATE -static)
tc_target_warnings(tovelssh-helper)

if(NOT TOVELSSH_HELPER_PACKAGE_DIR)
  set(TOVELSSH_HELPER_PACKAGE_DIR ${CMAKE_CURRENT_BINARY_DIR}/helpers)
endif()
string(TOLOWER "${CMAKE_SYSTEM_PROCESSOR}" windows_processor)
if(windows_processor MATCHES "^(amd64|x86_64|x64)$")
  set(windows_platform windows-x64)
elseif(windows_processor MATCHES "^(x86|i[3-6]86)$")
  set(windows_platform windows-x86)
else()
  message(FATAL_ERROR "No Windows helper package for the processor ${CMAKE_SYSTEM_PROCESSOR}")
endif()
set(package ${TOVELSSH_HELPER_PACKAGE_DIR}/tovelcove-helper-${windows_platform}.tar.gz)
set(staging ${CMAKE_CURRENT_BINARY_DIR}/package)
# Stripped, and with fixed owner, time and order, so the archive is the same
# from build to build.
add_custom_command(
  OUTPUT ${package}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${TOVELSSH_HELPER_PACKAGE_DIR} ${staging}
  COMMAND sh -c "cp \"$1\" \"$3/tovelssh-helper.exe\" && \"$2\" \"$3/tovelssh-helper.exe\" && tar --format=ustar --owner=0 --group=0 --numeric-owner --mtime=@0 -C \"$3\" -cf - tovelssh-helper.exe | gzip -9 -n > \"$4.part\" && mv \"$4.part\" \"$4\"" sh
          $<TARGET_FILE:tovelssh-helper> ${CMAKE_STRIP} ${staging} ${package}
  DEPENDS tovelssh-helper
  COMMENT "Packaging ${windows_platform} helper"
  VERBATIM)
add_custom_target(tovelssh-helper-package ALL DEPENDS ${package})

# A named-pipe web app stand-in for the tests: it echoes what each client sends.
add_executable(tovelssh-pipe-echo ${TOVELSSH_HELPER_DIR}/tests/windows/pipe_echo.c)
target_compile_definitions(tovelssh-pipe-echo PRIVATE _WIN32_WINNT=0x0A00 WINVER=0x0A00)
target_link_options(tovelssh-pipe-echo PRIVATE -static)
tc_target_warnings(tovelssh-pipe-echo)
