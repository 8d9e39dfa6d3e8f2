# The player's widgets: the static library player_gui, its pictures (drawn at
# build time by resource/make_pictures) and its style sheet, compiled into
# the library's resources, and its tests.
add_executable(player_make_pictures resource/make_pictures.cpp)
target_link_libraries(player_make_pictures PRIVATE Qt6::Gui)

set(PLAYER_PICTURE_NAMES
  v2_play_mid.png v2_min.png v2_min_hover.png v2_max.png v2_max_hover.png
  v2_reduct.png v2_reduct_hover.png v2_close.png v2_close_hover.png v2_slider.png
  v2_play.png v2_play_hover.png v2_play_dis.png v2_pause.png v2_pause_hover.png
  v2_vol.png v2_vol_hover.png v2_mute.png v2_mute_hover.png
  v2_export.png v2_export_hover.png v2_export_dis.png
  v2_full.png v2_full_hover.png v2_unfull.png v2_unfull_hover.png
  center_widget_bk.png display_bk.png v2_full_screen_over.png v2_default_screen_over.png
  max_widget_close.png min_widget_close.png vedio_time_bg.png export_path_bg.png
  vedio_export_btn.png vedio_export_suc_btn.png v2_export_suc.png v2_export_unsuc.png
  msg_close.png msg_close_hove.png msg_confirm.png msg_confirm_hove.png update_btn.png
  vertical-add-line.png vertical-sub-line.png v2_loading.gif)
set(PLAYER_PICTURE_DIR ${CMAKE_CURRENT_BINARY_DIR}/pictures)
set(PLAYER_PICTURES "")
foreach(name IN LISTS PLAYER_PICTURE_NAMES)
  list(APPEND PLAYER_PICTURES ${PLAYER_PICTURE_DIR}/${name})
endforeach()
# A build tool, not under test: in the sanitizer builds what Qt's own
# threads do inside it must not fail the build (nor the runtimes' guess at
# dynamic TLS bounds: see scripts/test.sh).
add_custom_command(OUTPUT ${PLAYER_PICTURES}
  COMMAND ${CMAKE_COMMAND} -E env QT_QPA_PLATFORM=offscreen TSAN_OPTIONS=report_bugs=0:intercept_tls_get_addr=0
          ASAN_OPTIONS=detect_leaks=0:intercept_tls_get_addr=0
          $<TARGET_FILE:player_make_pictures> ${PLAYER_PICTURE_DIR}
  DEPENDS player_make_pictures
  COMMENT "Drawing the player's pictures")
set_source_files_properties(${PLAYER_PICTURES} PROPERTIES GENERATED TRUE)

replayer_helper_library(player_gui
  control/base_widget.cpp control/base_button.cpp control/base_slider.cpp
  control/progress_bar.cpp control/volume_adjust_widget.cpp
  control/message_button.cpp control/round_progress_bar.cpp
  standarddialog/standard_dialog.cpp standarddialog/standard_header.cpp
  standarddialog/transparent_bottom.cpp standarddialog/back_frame.cpp
  display_widget.cpp center_widget.cpp center_grid.cpp center_layout.cpp center_deferred.cpp
  loading_widget.cpp message_dialog.cpp update_check_dlg.cpp mask_widget.cpp compositing.cpp
  video_export_dlg.cpp video_export_state_dlg.cpp)
target_include_directories(player_gui PUBLIC ${CMAKE_SOURCE_DIR}/player ${CMAKE_SOURCE_DIR})
find_package(X11 REQUIRED)
target_link_libraries(player_gui PUBLIC Qt6::Widgets player_utils log_sink PRIVATE gmhelper platform X11::X11)
qt_add_resources(player_gui player_pictures
  PREFIX /image/resource
  BASE ${PLAYER_PICTURE_DIR}
  FILES ${PLAYER_PICTURES})
qt_add_resources(player_gui player_skin
  PREFIX /skin/resource
  BASE ${CMAKE_CURRENT_SOURCE_DIR}/resource
  FILES ${CMAKE_CURRENT_SOURCE_DIR}/resource/skin_default.skin)

if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/tests/CMakeLists.txt)
  add_subdirectory(tests)
endif()
