include(/usr/lib/x86_64-linux-gnu/cmake/spdlog/spdlogConfigVersion.cmake OPTIONAL RESULT_VARIABLE _found)
if(NOT _found)
  set(PACKAGE_VERSION_UNSUITABLE TRUE)
endif()
