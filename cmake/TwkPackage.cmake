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

# name in the source tree -> compressed name in ${twk_pkg_out}
set(twk_gz_files
    docs/man/tarnwick.8 tarnwick.8.gz
    docs/man/tarnwick-agent.1 tarnwick-agent.1.gz
    docs/guide.md guide.md.gz
    docs/agent.md agent.md.gz
    packaging/changelog changelog.gz)
set(twk_gz_outputs)
while(twk_gz_files)
  list(POP_FRONT twk_gz_files src dst)
  add_custom_command(OUTPUT ${twk_pkg_out}/${dst}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${twk_pkg_out}
    COMMAND gzip -9n -c ${CMAKE_SOURCE_DIR}/${src} > ${twk_pkg_out}/${dst}
    DEPENDS ${CMAKE_SOURCE_DIR}/${src}
    COMMENT "Compressing ${src}"
    VERBATIM)
  list(APPEND twk_gz_outputs ${twk_pkg_out}/${dst})
endwhile()
# Cheap, so part of every build: the install rules below can rely on it.
add_custom_target(twk_package_files ALL DEPENDS ${twk_gz_outputs})

install(TARGETS tarnwick RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR})
install(TARGETS tarnwick-agent RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${twk_pkg_out}/tarnwick.8.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)
install(FILES ${twk_pkg_out}/tarnwick-agent.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES
    ${twk_pkg_out}/guide.md.gz ${twk_pkg_out}/agent.md.gz ${twk_pkg_out}/changelog.gz
    ${CMAKE_SOURCE_DIR}/packaging/copyright
    DESTINATION ${twk_doc_dir})
install(FILES ${CMAKE_SOURCE_DIR}/packaging/tarnwick_cfg.json DESTINATION ${twk_doc_dir}/examples)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${PROJECT_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "The Tarnwick Authors")
set(CPACK_PACKAGE_CONTACT "${TWK_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# Only the install rules above: no test or benchmark ends up in the package.
set(CPACK_STRIP_FILES ON)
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
