# What `cmake --install` puts into a prefix. The programs live together in
# <prefix>/libexec/tovel-cove, because each finds the others, the sandbox
# launcher and the "helpers" folder beside itself; <prefix>/bin/tovel-cove is
# a link to the broker there. The desktop entry (the tovelcove:// handler)
# and the icon go into <prefix>/share. Registering the installed copy for a
# user is tovel-cove-register's job (scripts/install runs it).
include(GNUInstallDirs)

set(tc_programs_dir ${TC_INSTALL_PROGRAMS_DIR})
set(tc_installed_programs
  tovel-cove tovel-cove-browser tovel-cove-ssh tovel-cove-local tovel-cove-sandbox
  tovel-cove-pairing tovel-cove-vurur tovel-cove-updater tovel-cove-register)
foreach(program IN LISTS tc_installed_programs)
  if(TARGET ${program})
    install(TARGETS ${program} RUNTIME DESTINATION ${tc_programs_dir})
  endif()
endforeach()

# The helper packages uploaded to servers, whichever this build made.
install(DIRECTORY ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/helpers/ DESTINATION ${tc_programs_dir}/helpers
        FILES_MATCHING PATTERN "tovelcove-helper-*.tar.gz")

# The link in <prefix>/bin and the desktop entry need the final prefix.
file(RELATIVE_PATH tc_broker_from_bin /prefix/${CMAKE_INSTALL_BINDIR} /prefix/${tc_programs_dir}/tovel-cove)
set(tc_entry_template ${PROJECT_SOURCE_DIR}/client/desktop/org.tovelcove.windows.desktop.in)
configure_file(${CMAKE_CURRENT_LIST_DIR}/InstallDesktop.cmake.in ${CMAKE_BINARY_DIR}/install_desktop.cmake @ONLY)
install(SCRIPT ${CMAKE_BINARY_DIR}/install_desktop.cmake)

install(FILES ${TC_ICON_SVG} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
if(TC_ICON_PNGS)
  foreach(size IN LISTS TC_ICON_SIZES)
    install(FILES ${TC_ICON_FOLDER}/${size}/org.tovelcove.windows.png
            DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps)
  endforeach()
endif()

# What an install needs built, and nothing else: the programs, the helper
# packages and the icons (scripts/install builds this target alone).
add_custom_target(tc_programs)
get_property(tc_helper_packages GLOBAL PROPERTY TOVELSSH_HELPER_PACKAGE_TARGETS)
foreach(target IN LISTS tc_installed_programs tc_helper_packages ITEMS tc_icons)
  if(TARGET ${target})
    add_dependencies(tc_programs ${target})
  endif()
endforeach()

# The install test installs whatever the build made: build all of it first.
if(TARGET tc_desktop_system_tests)
  add_dependencies(tc_desktop_system_tests tc_programs)
endif()
