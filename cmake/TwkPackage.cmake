# Install rules and the Debian package (cpack -G DEB, or `make package`).
#
# The package holds what an operator runs: the plugin in /usr/sbin (the agent
# starts it as root), the reference agent in /usr/bin, the man pages, the
# operator's guide and an example configuration. Files under /usr/share are
# compressed the way Debian wants them (gzip -9n: no name or time stamp, so
# two builds of one source give the same bytes).
include(GNUInstallDirs)

set(TWK_PACKAGE_MAINTAINER "Tarnwick Maintainers <maintainers@tarnwick.example>"
    CACHE STRING "Maintainer field of the Debian package")

set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

set(twk_doc_dir ${CMAKE_INSTALL_DATAROOTDIR}/doc/${PROJECT_NAME})
set(twk_pkg_out ${CMAKE_BINARY_DIR}/package-files)

# The package's changelog: an entry for this build's version (its commit,
# dated with the commit's date) above the entries of packaging/changelog.
file(READ ${CMAKE_SOURCE_DIR}/packaging/changelog twk_changelog)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/packaging/changelog)
set(twk_changelog_date "${TWK_BUILD_DATE}")
if(NOT twk_changelog_date)
  # Without git: the date of the newest entry.
  string(REGEX MATCH "\n -- [^\n]*>  ([^\n]+)" _ "${twk_changelog}")
  set(twk_changelog_date "${CMAKE_MATCH_1}")
endif()
if(TWK_BUILD_COMMIT STREQUAL "unknown")
  set(twk_changelog_what "Built from a source tree without git history.")
else()
  set(twk_changelog_what "Built from commit ${TWK_BUILD_COMMIT}.")
endif()
file(CONFIGURE OUTPUT ${twk_pkg_out}/changelog @ONLY CONTENT
"${PROJECT_NAME} (${TWK_PACKAGE_VERSION}) unstable; urgency=medium

  * ${twk_changelog_what}

 -- ${TWK_PACKAGE_MAINTAINER}  ${twk_changelog_date}

${twk_changelog}")

# name in the source or build tree -> compressed name in ${twk_pkg_out}
set(twk_gz_files
    ${CMAKE_SOURCE_DIR}/docs/man/tarnwick.8 tarnwick.8.gz
    ${CMAKE_SOURCE_DIR}/docs/man/tarnwick-agent.1 tarnwick-agent.1.gz
    ${CMAKE_SOURCE_DIR}/docs/guide.md guide.md.gz
    ${CMAKE_SOURCE_DIR}/docs/agent.md agent.md.gz
    ${twk_pkg_out}/changelog changelog.gz)
set(twk_gz_outputs)
while(twk_gz_files)
  list(POP_FRONT twk_gz_files src dst)
  add_custom_command(OUTPUT ${twk_pkg_out}/${dst}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${twk_pkg_out}
    COMMAND gzip -9n -c ${src} > ${twk_pkg_out}/${dst}
    DEPENDS ${src}
    COMMENT "Compressing ${src}"
    VERBATIM)
  list(APPEND twk_gz_outputs ${twk_pkg_out}/${dst})
endwhile()
# Cheap, so part of every build: the install rules below can rely on it.
add_custom_target(twk_package_files ALL DEPENDS ${twk_gz_outputs})

install(TARGETS tarnwick RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR})
install(TARGETS tarnwick-agent RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# Debug information out, the symbol table kept: the stacks of coded errors
# then name their functions on the host (the file:line of each frame needs
# the debug information and reads "unknown:0"). lintian's tag for a symbol
# table is overridden for these two (packaging/lintian-overrides).
if(CMAKE_STRIP)
  foreach(twk_prog ${CMAKE_INSTALL_SBINDIR}/tarnwick ${CMAKE_INSTALL_BINDIR}/tarnwick-agent)
    install(CODE "execute_process(COMMAND \"${CMAKE_STRIP}\" --strip-debug --remove-section=.comment
                    \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${twk_prog}\" COMMAND_ERROR_IS_FATAL ANY)")
  endforeach()
endif()
install(FILES ${twk_pkg_out}/tarnwick.8.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)
install(FILES ${twk_pkg_out}/tarnwick-agent.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES
    ${twk_pkg_out}/guide.md.gz ${twk_pkg_out}/agent.md.gz ${twk_pkg_out}/changelog.gz
    ${CMAKE_SOURCE_DIR}/packaging/copyright
    DESTINATION ${twk_doc_dir})
install(FILES ${CMAKE_SOURCE_DIR}/packaging/lintian-overrides
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides RENAME ${PROJECT_NAME})
install(FILES ${CMAKE_SOURCE_DIR}/packaging/tarnwick_cfg.json DESTINATION ${twk_doc_dir}/examples)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${PROJECT_NAME})
# The project's version with the build suffix (cmake/TwkVersion.cmake).
set(CPACK_PACKAGE_VERSION ${TWK_PACKAGE_VERSION})
set(CPACK_PACKAGE_VENDOR "The Tarnwick Authors")
set(CPACK_PACKAGE_CONTACT "${TWK_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# Only the install rules above: no test or benchmark ends up in the package.
# The install rules strip (debug information only); cpack's own strip would
# take the symbol table too.
set(CPACK_STRIP_FILES OFF)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${TWK_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Run-time libraries from dpkg-shlibdeps; the peers the plugin drives are
# named here, because no library link shows them.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "rsyslog, logrotate")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "curl")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# On purge, the rsyslog and logrotate files the plugin wrote go too.
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_SOURCE_DIR}/packaging/postrm)
# CPack indents the lines after the summary and turns the empty line into
# the paragraph mark.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "syslog plugin of a remote-management agent
Tarnwick makes the host's rsyslog write an RFC 5424 copy of every record,
follows that file, matches each record against the rules of its JSON
configuration, folds repeated records and reports the selected ones to the
agent as JSON requests over a unix-domain socket. The agent controls it
over a second socket: shutdown, reload, add rule, delete rule.

The package also holds tarnwick-agent, a reference agent for running and
testing the plugin without the real agent.")
include(CPack)
