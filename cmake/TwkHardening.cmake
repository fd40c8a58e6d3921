# Debian's hardening flags, for every build that is not a sanitizer build:
# stack protector, FORTIFY_SOURCE, format-string checks, full RELRO with
# BIND_NOW, and position-independent executables. The flags are the ones
# `dpkg-buildflags` gives with every hardening feature on, so the programs
# are built as a Debian package of them would be; optimisation and debug
# levels stay with the build type (dpkg-buildflags' -O2 -g and its file
# prefix map are left out: the stacks of coded errors name source files by
# their full paths).
#
# Sanitizer builds go without: AddressSanitizer and FORTIFY_SOURCE each
# replace the same string and memory functions. FORTIFY_SOURCE needs an
# optimised build, so a Debug build goes without that one flag.
option(TWK_HARDENING "Build with Debian's hardening flags (dpkg-buildflags, hardening=+all)" ON)

if(TWK_HARDENING AND NOT TWK_SANITIZE)
  # What dpkg-buildflags says on Debian 12 with hardening=+all, for a host
  # without dpkg-dev.
  set(twk_cppflags -Wdate-time -D_FORTIFY_SOURCE=2)
  set(twk_cxxflags -fstack-protector-strong -Wformat -Werror=format-security)
  set(twk_ldflags -Wl,-z,relro -Wl,-z,now)
  find_program(TWK_DPKG_BUILDFLAGS dpkg-buildflags)
  if(TWK_DPKG_BUILDFLAGS)
    foreach(kind CPPFLAGS CXXFLAGS LDFLAGS)
      # Only the hardening features: the environment's own flag settings
      # (DEB_CXXFLAGS_APPEND and the like) would make the build depend on
      # the shell it runs in.
      execute_process(
        COMMAND ${CMAKE_COMMAND} -E env --unset=DEB_CPPFLAGS_APPEND --unset=DEB_CXXFLAGS_APPEND
                --unset=DEB_LDFLAGS_APPEND --unset=DEB_CPPFLAGS_SET --unset=DEB_CXXFLAGS_SET --unset=DEB_LDFLAGS_SET
                --unset=DEB_BUILD_OPTIONS DEB_BUILD_MAINT_OPTIONS=hardening=+all
                ${TWK_DPKG_BUILDFLAGS} --get ${kind}
        OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE rc)
      if(NOT rc EQUAL 0)
        message(FATAL_ERROR "dpkg-buildflags --get ${kind} failed")
      endif()
      separate_arguments(flags UNIX_COMMAND "${flags}")
      list(FILTER flags EXCLUDE REGEX "^-(O.*|g.*|ffile-prefix-map=.*|fdebug-prefix-map=.*)$")
      string(TOLOWER "twk_${kind}" var)
      set(${var} ${flags})
    endforeach()
  endif()
  foreach(flag ${twk_cppflags} ${twk_cxxflags})
    if(flag MATCHES "^-D_FORTIFY_SOURCE")
      add_compile_options($<$<NOT:$<CONFIG:Debug>>:${flag}>)
    else()
      add_compile_options(${flag})
    endif()
  endforeach()
  add_link_options(${twk_ldflags})
  # -fPIE for the objects and -pie for the link, whatever the compiler's
  # default is.
  include(CheckPIESupported)
  check_pie_supported()
  set(CMAKE_POSITION_INDEPENDENT_CODE ON)
  message(STATUS "Hardening: ${twk_cppflags} ${twk_cxxflags} ${twk_ldflags} -fPIE -pie")
endif()
