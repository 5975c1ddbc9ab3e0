# The Debian package (scripts/package): the installation layout of scripts/install-layout under
# /opt/tarvex with the system-shutdown hook, man pages from docs/man, the documentation, and the
# client's desktop entry and icon when the tree has them. The registry store is created by the
# package's postinst, never shipped, so an upgrade cannot replace it.

find_program(TRVX_SCDOC scdoc REQUIRED)
find_program(TRVX_GZIP gzip REQUIRED)

set(TRVX_INSTALL_FOLDER /opt/tarvex)
set(TRVX_DEBIAN_DIR ${PROJECT_SOURCE_DIR}/packaging/debian)
set(TRVX_STAGE ${CMAKE_BINARY_DIR}/package-files)

# Installing builds nothing: scripts/package builds exactly what the package holds.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

# Man pages: docs/man/<name>.<section>.scd -> share/man/man<section>/<name>.<section>.gz.
# gzip -n leaves out the time stamp, so the same sources give the same package.
file(GLOB TRVX_MAN_SOURCES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/docs/man/*.scd)
set(TRVX_MAN_PAGES)
foreach(source ${TRVX_MAN_SOURCES})
  get_filename_component(page ${source} NAME_WLE)  # TrvxS.8
  string(REGEX MATCH "[0-9]$" section ${page})
  set(out ${TRVX_STAGE}/man/${page}.gz)
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${TRVX_STAGE}/man
    COMMAND sh -c "\"$0\" < \"$1\" | \"$2\" -9n > \"$3\"" ${TRVX_SCDOC} ${source} ${TRVX_GZIP}
            ${out}
    DEPENDS ${source}
    COMMENT "Man page ${page}"
    VERBATIM)
  list(APPEND TRVX_MAN_PAGES ${out})
  install(FILES ${out} DESTINATION /usr/share/man/man${section})
endforeach()

# The changelog of a native package, compressed as policy wants it.
configure_file(${TRVX_DEBIAN_DIR}/changelog.in ${TRVX_STAGE}/changelog @ONLY)
add_custom_command(
  OUTPUT ${TRVX_STAGE}/changelog.gz
  COMMAND ${TRVX_GZIP} -9nc ${TRVX_STAGE}/changelog > ${TRVX_STAGE}/changelog.gz
  DEPENDS ${TRVX_STAGE}/changelog
  VERBATIM)

# What the package holds, built by `cmake --build <dir> --target trvx_package_inputs`.
set(TRVX_PACKAGE_PROGRAMS TrvxS TrvxC Server Client trvx-turnoff upsim)
foreach(tool trvx-status trvx-config trvx-nut-account trvx-web)
  if(TARGET ${tool})
    list(APPEND TRVX_PACKAGE_PROGRAMS ${tool})
  endif()
endforeach()
add_custom_target(trvx_package_inputs DEPENDS ${TRVX_MAN_PAGES} ${TRVX_STAGE}/changelog.gz)
add_dependencies(trvx_package_inputs ${TRVX_PACKAGE_PROGRAMS})

# The layout itself comes from the same script an installation by hand uses, staged below
# $DESTDIR; the binaries are stripped there (their debugging data stays in the build).
install(CODE "
  set(root \"\$ENV{DESTDIR}\")
  set(args)
  if(root)
    set(args --root \"\${root}\" --no-registry)
  endif()
  execute_process(
    COMMAND bash ${PROJECT_SOURCE_DIR}/scripts/install-layout \${args}
            ${CMAKE_BINARY_DIR} ${TRVX_INSTALL_FOLDER}
    RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR \"scripts/install-layout failed (\${rc})\")
  endif()
  foreach(program ${TRVX_PACKAGE_PROGRAMS})
    set(file \"\${root}${TRVX_INSTALL_FOLDER}/\${program}\")
    if(EXISTS \"\${file}\")
      execute_process(COMMAND ${CMAKE_STRIP} --strip-unneeded --remove-section=.comment
                              --remove-section=.note \"\${file}\" RESULT_VARIABLE rc)
      if(NOT rc EQUAL 0)
        message(FATAL_ERROR \"cannot strip \${file}\")
      endif()
    endif()
  endforeach()
")

# Tools an administrator types, on the PATH.
foreach(tool trvx-status trvx-config trvx-web)
  if(TARGET ${tool})
    install(CODE "
      file(MAKE_DIRECTORY \"\$ENV{DESTDIR}/usr/bin\")
      file(CREATE_LINK ${TRVX_INSTALL_FOLDER}/${tool} \"\$ENV{DESTDIR}/usr/bin/${tool}\" SYMBOLIC)
    ")
  endif()
endforeach()

# trvx-web's settings, every one commented out: an example to copy to /etc/tarvex, which the
# package never ships into (its store is made by the postinst, so an upgrade never replaces it).
install(FILES ${TRVX_DEBIAN_DIR}/trvx-web.conf DESTINATION /usr/share/doc/tarvex
        RENAME trvx-web.conf.example)

install(FILES ${PROJECT_SOURCE_DIR}/README.md ${TRVX_DEBIAN_DIR}/copyright
              ${TRVX_STAGE}/changelog.gz
        DESTINATION /usr/share/doc/tarvex)
install(FILES ${TRVX_DEBIAN_DIR}/lintian-overrides DESTINATION /usr/share/lintian/overrides
        RENAME tarvex)

# The client's desktop entry and icon, when the tree has them: in the menus and in every
# session's autostart. In a desktop session it is the window of the client service (its
# front-end), which the members of group "tarvex" see; it monitors nothing itself while the
# service runs, so starting it for everyone is safe.
set(TRVX_DESKTOP_IN ${PROJECT_SOURCE_DIR}/resources/TrvxC/desktop/tarvex-client.desktop.in)
set(TRVX_DESKTOP_ICON ${PROJECT_SOURCE_DIR}/resources/TrvxC/desktop/tarvex-client.svg)
if(EXISTS ${TRVX_DESKTOP_IN})
  set(FOLDER ${TRVX_INSTALL_FOLDER})
  # The autostart entry says so ("-autostart"): a run it starts for a user outside group
  # tarvex ends quietly instead of showing a message at every login.
  set(AUTOSTART "")
  configure_file(${TRVX_DESKTOP_IN} ${TRVX_STAGE}/tarvex-client.desktop @ONLY)
  set(AUTOSTART " -autostart")
  configure_file(${TRVX_DESKTOP_IN} ${TRVX_STAGE}/autostart/tarvex-client.desktop @ONLY)
  install(FILES ${TRVX_STAGE}/tarvex-client.desktop DESTINATION /usr/share/applications)
  install(FILES ${TRVX_STAGE}/autostart/tarvex-client.desktop DESTINATION /etc/xdg/autostart)
endif()
if(EXISTS ${TRVX_DESKTOP_ICON})
  install(FILES ${TRVX_DESKTOP_ICON} DESTINATION /usr/share/icons/hicolor/scalable/apps)
endif()

# CPack: one binary package, installed below a staging root so the absolute paths (/opt, /etc,
# /usr/lib/systemd) land inside the package, never on this machine.
set(CPACK_GENERATOR DEB)
set(CPACK_SET_DESTDIR ON)
set(CPACK_PACKAGE_NAME tarvex)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR Halvorn)
set(CPACK_PACKAGE_CONTACT "Tarvex maintainers <tarvex@halvorn.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "UPS power protection: server, client monitor and starters")
set(CPACK_PACKAGE_DESCRIPTION
    "Tarvex shuts computers fed by an uninterruptible power supply down
cleanly before the battery runs out, and switches the UPS off afterwards.
The UPS server TrvxS talks to a UPS on a serial port (caret-framed, ESC,
Q1 or a bare signal-line interface) and answers clients over UDP; the
client monitor TrvxC watches any number of UPS servers and turns their
state changes into events with actions: log lines, warnings, programs,
e-mail or SMS, and an orderly shutdown. The starters Server and Client
install both as systemd services; trvx-web, an unprivileged service beside
the client, keeps years of power history and serves it read-only over HTTP.
Installing the package starts nothing.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE amd64)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# TrvxC opens libcurl only to send mail through an account, so dpkg-shlibdeps cannot see it.
# trvx-web serves the plotting library of Debian's package to the dashboard.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libcurl4 (>= 7.85.0), libjs-dygraphs")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${TRVX_DEBIAN_DIR}/postinst ${TRVX_DEBIAN_DIR}/prerm ${TRVX_DEBIAN_DIR}/postrm)
if(EXISTS ${TRVX_DESKTOP_IN})
  # The autostart entry in /etc is the administrator's to change or remove.
  list(APPEND CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${TRVX_DEBIAN_DIR}/conffiles)
endif()
set(CPACK_STRIP_FILES OFF)  # stripped above, where the layout is staged
set(CPACK_OUTPUT_FILE_PREFIX ${CMAKE_BINARY_DIR})
include(CPack)
