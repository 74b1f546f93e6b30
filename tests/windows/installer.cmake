# orvane-setup.exe installed, upgraded over a running tray and uninstalled
# under wine, each case in a fresh private prefix.

if(WIN32)
  # Asks Windows' shell what an installed link, version resource and icon say.
  add_executable(shell_probe shell_probe.cpp)
  target_link_options(shell_probe PRIVATE -municode)
  target_link_libraries(shell_probe PRIVATE ole32 uuid shell32 version orvane_warnings)
  return()
endif()

find_program(ORVANE_MAKENSIS makensis)
if(NOT ORVANE_MAKENSIS)
  message(STATUS "No installer tests (needs makensis: ./dev deps)")
  return()
endif()
find_package(Python3 REQUIRED COMPONENTS Interpreter)

set(_installer_args
  --setup ${ORVANE_WINDOWS_BUILD}/orvane-setup.exe
  --exe ${ORVANE_EXE_WINDOWS}
  --probe ${ORVANE_WINDOWS_BUILD}/tests/windows/shell_probe.exe
  --cross-build ${ORVANE_WINDOWS_BUILD}
  --makensis ${ORVANE_MAKENSIS}
  --installer-source ${PROJECT_SOURCE_DIR}/installer
  --version ${PROJECT_VERSION})
find_program(ORVANE_WIXL wixl)
if(ORVANE_WIXL)
  list(APPEND _installer_args --msi ${ORVANE_WINDOWS_BUILD}/orvane.msi --wixl ${ORVANE_WIXL})
endif()
find_program(ORVANE_OSSLSIGNCODE osslsigncode)
set(_check_signatures ${CMAKE_CURRENT_SOURCE_DIR}/check_signatures.sh)
set(_sign_dir ${ORVANE_WINDOWS_BUILD}/signing)
if(ORVANE_OSSLSIGNCODE)
  # The uninstaller as installed is checked by install_and_uninstall.
  list(APPEND _installer_args --check-signatures ${_check_signatures} --sign-dir ${_sign_dir})
  add_test(NAME windows.signatures
    COMMAND ${_check_signatures} ${_sign_dir} ${ORVANE_EXE_WINDOWS} ${ORVANE_WINDOWS_BUILD}/orvane-setup.exe
            ${ORVANE_WINDOWS_BUILD}/installer/orvane-policy-folder.exe
            $<$<BOOL:${ORVANE_WIXL}>:${ORVANE_WINDOWS_BUILD}/orvane.msi>)
  # A company's certificate with a time-stamp server of the test's own.
  add_test(NAME windows.signing_timestamp
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/test_sign_timestamp.py
            ${PROJECT_SOURCE_DIR}/installer/sign.sh ${ORVANE_EXE_WINDOWS})
  set_tests_properties(windows.signatures windows.signing_timestamp PROPERTIES LABELS windows TIMEOUT 120)
endif()
set(_installer_test ${CMAKE_CURRENT_SOURCE_DIR}/test_installer.py)

add_test(NAME windows.installer.install_and_uninstall
  COMMAND ${Python3_EXECUTABLE} ${_installer_test} ${_installer_args} install_and_uninstall)
# The tray's cases run on a private display with trayer (with_tray.sh).
add_test(NAME windows.installer.upgrade_over_running_tray
  COMMAND ${PROJECT_SOURCE_DIR}/tests/tray/with_tray.sh
          ${Python3_EXECUTABLE} ${_installer_test} ${_installer_args} upgrade_over_running_tray)
add_test(NAME windows.installer.interactive_without_startup
  COMMAND ${PROJECT_SOURCE_DIR}/tests/tray/with_tray.sh
          ${Python3_EXECUTABLE} ${_installer_test} ${_installer_args} interactive_without_startup)
# The deployment switches: the machine-wide policy and the all-users auto-start,
# switches quoted whole, switches refused; an uninstall that returns when done.
set(_switch_cases policy_switches all_users switches_quoted_whole switches_refused uninstall_returns_when_done)
# orvane.msi: per machine with the policy from its properties, upgraded, refused as a downgrade, removed.
if(ORVANE_WIXL)
  list(APPEND _switch_cases msi_install_upgrade_remove)
endif()
foreach(_case IN LISTS _switch_cases)
  add_test(NAME windows.installer.${_case}
    COMMAND ${Python3_EXECUTABLE} ${_installer_test} ${_installer_args} ${_case})
endforeach()
set_tests_properties(windows.installer.install_and_uninstall windows.installer.upgrade_over_running_tray
                     windows.installer.interactive_without_startup
  PROPERTIES LABELS "windows;installer" TIMEOUT 300 SKIP_RETURN_CODE 77)
list(TRANSFORM _switch_cases PREPEND windows.installer.)
set_tests_properties(${_switch_cases}
  PROPERTIES LABELS "windows;installer" TIMEOUT 300 SKIP_RETURN_CODE 77)
