# Puts beside mek_im.exe what it needs on a Windows machine without Qt: Qt's
# DLLs and plugins, Qt's own Chinese texts, the C++ runtime that those DLLs
# share with the client (one runtime in the process), and the send picture
# (which the installed client reads from the folder it was built for).
set(dir $<TARGET_FILE_DIR:mek_im>)

set(libraries)
set(copies)
foreach(module Core Gui Widgets)
  list(APPEND libraries $<TARGET_FILE:Qt6::${module}>)
  list(APPEND copies ${dir}/$<TARGET_FILE_NAME:Qt6::${module}>)
endforeach()
foreach(runtime libstdc++-6.dll libgcc_s_seh-1.dll libwinpthread-1.dll)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${runtime}
                  OUTPUT_VARIABLE found OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT IS_ABSOLUTE "${found}" OR NOT EXISTS "${found}")
    message(FATAL_ERROR "${CMAKE_CXX_COMPILER} does not know ${runtime}")
  endif()
  list(APPEND libraries ${found})
  list(APPEND copies ${dir}/${runtime})
endforeach()
find_file(MEK_QT_WINDOWS_TEXTS qtbase_zh_CN.qm PATHS ${QT6_INSTALL_PREFIX}/translations
          /usr/share/qt6/translations NO_CMAKE_FIND_ROOT_PATH NO_DEFAULT_PATH REQUIRED)

set(commands COMMAND ${CMAKE_COMMAND} -E copy ${libraries} ${dir}
             COMMAND ${CMAKE_COMMAND} -E copy ${MEK_QT_WINDOWS_TEXTS} ${PROJECT_SOURCE_DIR}/assets/send.jpg ${dir})
foreach(plugin QWindowsIntegrationPlugin:platforms QJpegPlugin:imageformats QWindowsVistaStylePlugin:styles)
  string(REPLACE ":" ";" plugin ${plugin})
  list(GET plugin 0 target)
  list(GET plugin 1 folder)
  list(APPEND commands COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}/${folder}
                       COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:Qt6::${target}> ${dir}/${folder})
  list(APPEND copies ${dir}/${folder}/$<TARGET_FILE_NAME:Qt6::${target}>)
endforeach()
# Debug information stays behind: it is most of the runtime's size.
list(APPEND commands COMMAND ${CMAKE_STRIP} --strip-unneeded ${copies})
add_custom_command(TARGET mek_im POST_BUILD ${commands} VERBATIM)
