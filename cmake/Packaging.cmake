# Installation and the Debian package (scripts/package.sh, or cpack -G DEB in the build folder).
#   bin/                          the programs
#   lib/ptt-console/              the media library, private: programs find it through their
#                                 RUNPATH $ORIGIN/../lib/ptt-console
#   share/ptt-console/            read-only data: sos.wav, the demo page, the simulator scenario
#   share/applications/, share/icons/hicolor/   desktop entry and icon
# Included last, so every target exists; rules for programs and folders still to come apply
# once they are in the tree.

set(PTT_APP_NAME ptt-console)  # also kAppName in src/base/app_paths.h
set(PTT_CONSOLE_TARGET ptt-console CACHE STRING "Target of the console executable")
set(PTT_PRIVATE_LIBDIR lib/${PTT_APP_NAME})
set(PTT_DATADIR share/${PTT_APP_NAME})

# ---- programs and the media library ----

set(_ptt_programs ${PTT_CONSOLE_TARGET} pttcli poc-sim poc-relay silk2mp3 silk2pcm)
set(PTT_INSTALLED_PROGRAMS "")
foreach(_t IN LISTS _ptt_programs)
  if(NOT TARGET ${_t})
    continue()
  endif()
  install(TARGETS ${_t} RUNTIME DESTINATION bin)
  get_target_property(_out ${_t} OUTPUT_NAME)
  if(NOT _out)
    set(_out ${_t})
  endif()
  list(APPEND PTT_INSTALLED_PROGRAMS ${_out})
  get_target_property(_libs ${_t} LINK_LIBRARIES)
  if("poc_sdk" IN_LIST _libs)
    set_target_properties(${_t} PROPERTIES INSTALL_RPATH "$ORIGIN/../${PTT_PRIVATE_LIBDIR}")
  endif()
endforeach()
install(TARGETS poc_sdk LIBRARY DESTINATION ${PTT_PRIVATE_LIBDIR})

# ---- read-only data ----

install(FILES ${POC_SOS_WAV} DESTINATION ${PTT_DATADIR})
set(_ptt_sim_dir ${PROJECT_SOURCE_DIR}/tools/poc_sim)
if(EXISTS ${_ptt_sim_dir}/page)
  install(DIRECTORY ${_ptt_sim_dir}/page DESTINATION ${PTT_DATADIR})
endif()
if(EXISTS ${_ptt_sim_dir}/voice)
  install(DIRECTORY ${_ptt_sim_dir}/voice DESTINATION ${PTT_DATADIR} FILES_MATCHING PATTERN "*.silk")
endif()
if(DEFINED POC_SIM_SPEECH_DIR)
  # The simulated members' speech, synthesised at build time.
  install(DIRECTORY ${POC_SIM_SPEECH_DIR}/ DESTINATION ${PTT_DATADIR}/speech FILES_MATCHING PATTERN "*.wav")
endif()
file(GLOB _ptt_scenarios ${_ptt_sim_dir}/*scenario*.json)
if(_ptt_scenarios)
  install(FILES ${_ptt_scenarios} DESTINATION ${PTT_DATADIR})
endif()

# ---- desktop entry and icon ----

set(_ptt_pkg_src ${PROJECT_SOURCE_DIR}/packaging)
set(_ptt_pkg_bin ${PROJECT_BINARY_DIR}/packaging)
if(TARGET ${PTT_CONSOLE_TARGET})
  get_target_property(PTT_CONSOLE_EXE ${PTT_CONSOLE_TARGET} OUTPUT_NAME)
endif()
if(NOT PTT_CONSOLE_EXE)
  set(PTT_CONSOLE_EXE ${PTT_CONSOLE_TARGET})
endif()
configure_file(${_ptt_pkg_src}/${PTT_APP_NAME}.desktop.in ${_ptt_pkg_bin}/${PTT_APP_NAME}.desktop
  @ONLY)
# A launcher without its program would be a dead menu entry.
if(TARGET ${PTT_CONSOLE_TARGET})
  install(FILES ${_ptt_pkg_bin}/${PTT_APP_NAME}.desktop DESTINATION share/applications)
endif()

# The PNG sizes are drawn from the one SVG at build time.
set(PTT_ICON_SIZES 16 22 24 32 48 64 128 256)
find_program(PTT_RSVG_CONVERT rsvg-convert)
if(PTT_RSVG_CONVERT)
  set(_ptt_icons "")
  foreach(_s IN LISTS PTT_ICON_SIZES)
    set(_png ${_ptt_pkg_bin}/icons/${_s}x${_s}/${PTT_APP_NAME}.png)
    add_custom_command(OUTPUT ${_png}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${_ptt_pkg_bin}/icons/${_s}x${_s}
      COMMAND ${PTT_RSVG_CONVERT} -w ${_s} -h ${_s} -o ${_png} ${_ptt_pkg_src}/${PTT_APP_NAME}.svg
      DEPENDS ${_ptt_pkg_src}/${PTT_APP_NAME}.svg
      COMMENT "Drawing the ${_s}x${_s} icon")
    list(APPEND _ptt_icons ${_png})
    install(FILES ${_png} DESTINATION share/icons/hicolor/${_s}x${_s}/apps)
  endforeach()
  add_custom_target(ptt_icons ALL DEPENDS ${_ptt_icons})
  install(FILES ${_ptt_pkg_src}/${PTT_APP_NAME}.svg DESTINATION share/icons/hicolor/scalable/apps)
else()
  message(WARNING "rsvg-convert (librsvg2-bin) not found: no icons, so no complete package")
endif()

# ---- the Debian package ----

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${PTT_APP_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "dispatch console for a push-to-talk-over-cellular voice service")
# CPack puts the summary above this and indents it as the control file wants.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
  "The console keeps a dispatcher in talk groups, talks into them, places and takes
calls and temporary group calls, sounds SOS alarms and fetches voice messages.
Also included: pttcli (the engine without a window), poc-relay (a media relay),
silk2pcm and silk2mp3 (voice-file converters) and, where built, the local service
simulator poc-sim with its demo page.")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "Dispatch console developers <ptt-console@localhost>")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Relative to the package's staging root, where dpkg-shlibdeps runs.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS usr/${PTT_PRIVATE_LIBDIR})
# Stripped programs in the package, their symbols in a -dbgsym package beside it for reading
# crash reports.
set(CPACK_DEBIAN_DEBUGINFO_PACKAGE ON)
include(CPack)

# ---- checks ----

if(PTT_BUILD_TESTS)
  find_program(PTT_DESKTOP_FILE_VALIDATE desktop-file-validate)
  if(PTT_DESKTOP_FILE_VALIDATE)
    add_test(NAME DesktopEntryValid
      COMMAND ${PTT_DESKTOP_FILE_VALIDATE} ${_ptt_pkg_bin}/${PTT_APP_NAME}.desktop)
    set_tests_properties(DesktopEntryValid PROPERTIES LABELS "unit;package" TIMEOUT 30)
  endif()
  # Builds the package, unpacks it into a throw-away root and runs the installed programs.
  string(REPLACE ";" " " _programs "${PTT_INSTALLED_PROGRAMS}")
  string(REPLACE ";" " " _sizes "${PTT_ICON_SIZES}")
  add_test(NAME InstalledPackage
    COMMAND bash ${PROJECT_SOURCE_DIR}/scripts/check-package.sh ${PROJECT_BINARY_DIR}
            ${PROJECT_VERSION} "${_programs}" "${_sizes}" ${PTT_CONSOLE_EXE}
    WORKING_DIRECTORY ${PROJECT_BINARY_DIR})
  set_tests_properties(InstalledPackage PROPERTIES LABELS package TIMEOUT 600 RUN_SERIAL ON)
endif()
