# Install rules: headers and module libraries (added by corvid_module), the CMake package
# (find_package(corvid) gives corvid::corvid and corvid::<module>), a pkg-config file, and the
# programs.
include(CMakePackageConfigHelpers)

set(CORVID_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/corvid)
install(EXPORT corvidTargets NAMESPACE corvid:: DESTINATION ${CORVID_CMAKE_DIR})
export(EXPORT corvidTargets NAMESPACE corvid:: FILE ${PROJECT_BINARY_DIR}/corvidTargets.cmake)

configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/corvidConfig.cmake.in
  ${PROJECT_BINARY_DIR}/corvidConfig.cmake INSTALL_DESTINATION ${CORVID_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/corvidConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/corvidConfig.cmake ${PROJECT_BINARY_DIR}/corvidConfigVersion.cmake
  DESTINATION ${CORVID_CMAKE_DIR})

# Static archives must be named users first: a depth-first walk over the modules' links puts every
# module after all the modules it uses, and the list is read backwards.
function(corvid_visit module)
  get_property(seen GLOBAL PROPERTY CORVID_VISITED)
  if(module IN_LIST seen)
    return()
  endif()
  set_property(GLOBAL APPEND PROPERTY CORVID_VISITED ${module})
  get_target_property(links corvid_${module} LINK_LIBRARIES)
  foreach(link ${links})
    if(link MATCHES "^corvid::(.+)$")
      corvid_visit(${CMAKE_MATCH_1})
    endif()
  endforeach()
  set_property(GLOBAL APPEND PROPERTY CORVID_LINK_ORDER ${module})
endfunction()
get_property(corvid_modules GLOBAL PROPERTY CORVID_MODULES)
foreach(module ${corvid_modules})
  corvid_visit(${module})
endforeach()
get_property(corvid_order GLOBAL PROPERTY CORVID_LINK_ORDER)
set(CORVID_PC_LIBS "")
foreach(module ${corvid_order})
  string(PREPEND CORVID_PC_LIBS "-lcorvid_${module} ")
endforeach()
file(RELATIVE_PATH CORVID_PC_UP /${CMAKE_INSTALL_LIBDIR}/pkgconfig /)
string(REGEX REPLACE "/$" "" CORVID_PC_UP "${CORVID_PC_UP}")
configure_file(${PROJECT_SOURCE_DIR}/cmake/corvid.pc.in ${PROJECT_BINARY_DIR}/corvid.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/corvid.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

if(CORVID_PROGRAMS)
  # Installed programs find shared corvid libraries beside them, wherever the tree is installed.
  set_target_properties(rxbench kiwisim owrxsim PROPERTIES INSTALL_RPATH "$ORIGIN/../${CMAKE_INSTALL_LIBDIR}")
  install(TARGETS rxbench kiwisim owrxsim RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
