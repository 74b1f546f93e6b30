# The header-only libraries (nlohmann/json, spdlog with fmt) are the host's
# Debian packages. Their headers are staged into a folder of their own, so the
# cross compiler never sees the rest of the host's /usr/include.
set(_orvane_host_headers ${CMAKE_BINARY_DIR}/host-headers)
if(NOT EXISTS ${_orvane_host_headers})
  file(MAKE_DIRECTORY ${_orvane_host_headers})
  foreach(_dir nlohmann spdlog fmt)
    if(NOT IS_DIRECTORY /usr/include/${_dir})
      message(FATAL_ERROR "/usr/include/${_dir} is missing: run ./dev deps")
    endif()
    file(CREATE_LINK /usr/include/${_dir} ${_orvane_host_headers}/${_dir} SYMBOLIC)
  endforeach()
endif()
