# The Windows programs this build ships are signed as their last step
# (installer/sign.sh: the company's certificate from ORVANE_SIGN_CERT and
# ORVANE_SIGN_KEY, else a throwaway one of this build folder): orvane.exe
# after its link, the installer and its uninstaller by makensis.
# A change of certificate (the identity file) links and signs them anew.

find_program(ORVANE_OSSLSIGNCODE osslsigncode)
set(ORVANE_SIGN_SCRIPT ${PROJECT_SOURCE_DIR}/installer/sign.sh)
set(ORVANE_SIGN_DIR ${CMAKE_BINARY_DIR}/signing)
set(ORVANE_SIGN_IDENTITY ${ORVANE_SIGN_DIR}/identity)
if(ORVANE_OSSLSIGNCODE)
  add_custom_target(orvane_signing_identity
    COMMAND ${ORVANE_SIGN_SCRIPT} ${ORVANE_SIGN_DIR} --stamp ${ORVANE_SIGN_IDENTITY}
    BYPRODUCTS ${ORVANE_SIGN_IDENTITY}
    VERBATIM)
else()
  message(STATUS "Windows programs unsigned (needs osslsigncode: ./dev deps)")
endif()

function(orvane_sign_after_build target)
  if(NOT ORVANE_OSSLSIGNCODE)
    return()
  endif()
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${ORVANE_SIGN_SCRIPT} ${ORVANE_SIGN_DIR} $<TARGET_FILE:${target}>
    VERBATIM)
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${ORVANE_SIGN_IDENTITY})
  add_dependencies(${target} orvane_signing_identity)
endfunction()
