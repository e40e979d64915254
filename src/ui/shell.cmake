# The selection window, the update dialog, the server table and the console executable
# (included from CMakeLists.txt, after the main window's part of ptt_ui).
find_package(Qt5 5.15 REQUIRED COMPONENTS Network)

target_sources(ptt_ui PRIVATE
  IPView.cpp IPView.h IPView.ui
  centered_combo_box.cpp centered_combo_box.h
  server_table.cpp server_table.h
  update_answer.cpp update_answer.h
  shell_resources.cpp shell_resources.h
  app_start.cpp app_start.h
  update/UpdateView.cpp update/UpdateView.h
  update/DownloadHttpHandle.cpp update/DownloadHttpHandle.h
  res/shell.qrc)
target_link_libraries(ptt_ui PUBLIC ptt_config Qt5::Network)

add_executable(ptt-console main.cpp)
# The engine needs the media library: it must follow the engine on the link line.
target_link_libraries(ptt-console PRIVATE ptt_ui ptt_bridge ptt_engine poc_sdk)
ptt_set_warnings(ptt-console)
poc_sdk_ship(ptt-console)
# servers.json lies beside the executable; this example keeps every server on 127.0.0.1.
configure_file(servers.json ${CMAKE_CURRENT_BINARY_DIR}/servers.json COPYONLY)
