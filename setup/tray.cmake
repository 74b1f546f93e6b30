# Tray mode: the tray icon, the scan worker, the settings dialog, one tray per session.
find_package(Qt5 5.12 REQUIRED COMPONENTS Widgets Network)

add_library(orvane_tray
  tray_texts.cpp
  tray_state.cpp
  notice_mailbox.cpp
  scan_worker.cpp
  orvane_app.cpp
  settings_dialog.cpp
  single_instance.cpp
  tray_mode.cpp
)
set_target_properties(orvane_tray PROPERTIES AUTOMOC ON)
target_include_directories(orvane_tray PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(orvane_tray
  PUBLIC orvane_service orvane_reader Qt5::Widgets Qt5::Network
  PRIVATE orvane_warnings)
