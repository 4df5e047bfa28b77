# Installation: headers, both libraries, pkg-config files quorvel and quorvel-platform, and
# the CMake package Quorvel with targets Quorvel::Quorvel and Quorvel::Platform.
include(CMakePackageConfigHelpers)

set(QUORVEL_INCLUDE_ROOT ${CMAKE_INSTALL_INCLUDEDIR}/quorvel)

# The installed module finds the platform library beside itself, and the installed programs
# find both in the library folder beside their own, wherever the prefix is.
set_target_properties(Quorvel QuorvelPlatform PROPERTIES INSTALL_RPATH "$ORIGIN")
file(RELATIVE_PATH QUORVEL_BIN_TO_LIB ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_FULL_LIBDIR})
set_target_properties(quorvel quorvel-rc PROPERTIES INSTALL_RPATH "$ORIGIN/${QUORVEL_BIN_TO_LIB}")

install(TARGETS QuorvelPlatform Quorvel
    EXPORT QuorvelTargets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
    INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

# Each folder's headers keep their folder, so their relative includes hold once installed.
function(quorvel_install_headers folder)
    list(TRANSFORM ARGN PREPEND ${PROJECT_SOURCE_DIR}/${folder}/)
    install(FILES ${ARGN} DESTINATION ${QUORVEL_INCLUDE_ROOT}/${folder})
endfunction()
quorvel_install_headers(platform ${QUORVEL_PLATFORM_HEADERS})
quorvel_install_headers(engine ${QUORVEL_ENGINE_HEADERS})
quorvel_install_headers(values ${QUORVEL_VALUES_HEADERS})
quorvel_install_headers(interface ${QUORVEL_INTERFACE_HEADERS})
install(FILES
    ${QUORVEL_FORWARD_DIR}/quorvel/platform.h
    ${QUORVEL_FORWARD_DIR}/quorvel/Expression.h
    ${QUORVEL_FORWARD_DIR}/quorvel/Window.h
    DESTINATION ${QUORVEL_INCLUDE_ROOT})

install(EXPORT QuorvelTargets
    NAMESPACE Quorvel::
    DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/Quorvel)
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/QuorvelConfig.cmake.in
    ${CMAKE_BINARY_DIR}/QuorvelConfig.cmake
    INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/Quorvel)
write_basic_package_version_file(${CMAKE_BINARY_DIR}/QuorvelConfigVersion.cmake
    COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/QuorvelConfig.cmake ${CMAKE_BINARY_DIR}/QuorvelConfigVersion.cmake
    DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/Quorvel)

# pkg-config: the paths are written at install time, so that --prefix given to
# cmake --install is the one the files name.
install(CODE "
    set(prefix \"\${CMAKE_INSTALL_PREFIX}\")
    set(QUORVEL_VERSION \"${PROJECT_VERSION}\")
    set(QUORVEL_LIBDIR \"${CMAKE_INSTALL_LIBDIR}\")
    set(QUORVEL_INCLUDEDIR \"${CMAKE_INSTALL_INCLUDEDIR}\")
    foreach(pc quorvel quorvel-platform)
        set(file \"\$ENV{DESTDIR}\${prefix}/${CMAKE_INSTALL_LIBDIR}/pkgconfig/\${pc}.pc\")
        configure_file(\"${CMAKE_CURRENT_LIST_DIR}/\${pc}.pc.in\" \"\${file}\" @ONLY)
        list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\${file}\")
        message(STATUS \"Installing: \${file}\")
    endforeach()
")
