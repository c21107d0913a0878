# Installs the window's component into a fresh prefix and checks what a desktop needs:
# the program, its icon beside its data, the desktop entry naming the .vkn type, and
# the MIME type that claims *.vkn, with its icon.   cmake -DBUILD_DIR=... -DPREFIX=... -P check_install.cmake
file(REMOVE_RECURSE ${PREFIX})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${PREFIX} --component studio
                RESULT_VARIABLE status OUTPUT_QUIET)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "cmake --install failed: ${status}")
endif()
foreach(f bin/veldmoran-kestrabel share/veldmoran-kestrabel/kestrabel.ico
          share/icons/hicolor/256x256/apps/veldmoran-kestrabel.png
          share/icons/hicolor/256x256/mimetypes/application-x-vossikin-pack.png
          share/applications/veldmoran-kestrabel.desktop share/mime/packages/veldmoran-kestrabel.xml)
  if(NOT EXISTS ${PREFIX}/${f})
    message(FATAL_ERROR "not installed: ${f}")
  endif()
endforeach()
file(READ ${PREFIX}/share/applications/veldmoran-kestrabel.desktop entry)
foreach(line "Exec=veldmoran-kestrabel %f" "Icon=veldmoran-kestrabel" "MimeType=application/x-vossikin-pack;")
  string(FIND "${entry}" "${line}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "the desktop entry lacks: ${line}")
  endif()
endforeach()
file(READ ${PREFIX}/share/mime/packages/veldmoran-kestrabel.xml mime)
string(FIND "${mime}" "<glob pattern=\"*.vkn\"/>" at)
if(at EQUAL -1)
  message(FATAL_ERROR "the MIME type does not claim *.vkn")
endif()
file(REMOVE_RECURSE ${PREFIX})
