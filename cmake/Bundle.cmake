# Kelvane.app in the build folder: the desktop program, the helper inside its own bundle among the
# resources, and the background item's job description, with an Info.plist carrying the
# identifier and the version of config/kelvane.app.json, sealed (the helper's bundle, then the whole)
# by the simulated Mac's `codesign` as a signed copy is on a Mac: its designated requirement and a
# manifest of every file, so a copy changed after the build no longer verifies. `make run` installs
# it into the simulated Mac's /Applications (tools/run.sh).
set(KELVANE_SIGNING_IDENTITY "Kelvane Development" CACHE STRING
    "Identity Kelvane.app is sealed with (its designated requirement names it)")
set(KELVANE_BUNDLE ${CMAKE_BINARY_DIR}/Kelvane.app)
set(KELVANE_HELPER_BUNDLE ${KELVANE_BUNDLE}/Contents/Resources/KelvaneHelper.app)

set(BUNDLE_ID in.kelvane.desktop)
set(BUNDLE_NAME Kelvane)
set(BUNDLE_EXECUTABLE kelvane)
configure_file(${CMAKE_SOURCE_DIR}/cmake/bundle/Info.plist.in ${CMAKE_BINARY_DIR}/bundle/Kelvane.Info.plist @ONLY)
set(BUNDLE_ID in.kelvane.desktop.helper)
set(BUNDLE_NAME KelvaneHelper)
set(BUNDLE_EXECUTABLE kelvane-helper)
configure_file(${CMAKE_SOURCE_DIR}/cmake/bundle/Info.plist.in ${CMAKE_BINARY_DIR}/bundle/KelvaneHelper.Info.plist @ONLY)

add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/bundle/Kelvane.app.stamp
  COMMAND ${CMAKE_COMMAND} -E make_directory ${KELVANE_BUNDLE}/Contents/MacOS
          ${KELVANE_BUNDLE}/Contents/Library/LaunchAgents ${KELVANE_HELPER_BUNDLE}/Contents/MacOS
  COMMAND ${CMAKE_COMMAND} -E copy_if_different ${CMAKE_BINARY_DIR}/bundle/Kelvane.Info.plist
          ${KELVANE_BUNDLE}/Contents/Info.plist
  COMMAND ${CMAKE_COMMAND} -E copy_if_different $<TARGET_FILE:kelvane> ${KELVANE_BUNDLE}/Contents/MacOS/kelvane
  COMMAND ${CMAKE_COMMAND} -E copy_if_different ${CMAKE_SOURCE_DIR}/cmake/bundle/in.kelvane.desktop.agent.plist
          ${KELVANE_BUNDLE}/Contents/Library/LaunchAgents/in.kelvane.desktop.agent.plist
  COMMAND ${CMAKE_COMMAND} -E copy_if_different ${CMAKE_BINARY_DIR}/bundle/KelvaneHelper.Info.plist
          ${KELVANE_HELPER_BUNDLE}/Contents/Info.plist
  COMMAND ${CMAKE_COMMAND} -E copy_if_different $<TARGET_FILE:kelvane-helper>
          ${KELVANE_HELPER_BUNDLE}/Contents/MacOS/kelvane-helper
  COMMAND $<TARGET_FILE:standin_codesign> --force --sign "${KELVANE_SIGNING_IDENTITY}" ${KELVANE_HELPER_BUNDLE}
  COMMAND $<TARGET_FILE:standin_codesign> --force --sign "${KELVANE_SIGNING_IDENTITY}" ${KELVANE_BUNDLE}
  COMMAND ${CMAKE_COMMAND} -E touch ${CMAKE_BINARY_DIR}/bundle/Kelvane.app.stamp
  DEPENDS kelvane kelvane-helper standin_codesign ${CMAKE_BINARY_DIR}/bundle/Kelvane.Info.plist
          ${CMAKE_BINARY_DIR}/bundle/KelvaneHelper.Info.plist
          ${CMAKE_SOURCE_DIR}/cmake/bundle/in.kelvane.desktop.agent.plist
  COMMENT "Assembling Kelvane.app"
  VERBATIM)
add_custom_target(kelvane_bundle ALL DEPENDS ${CMAKE_BINARY_DIR}/bundle/Kelvane.app.stamp)
