# Installation: headers, the libraries and the editor module, pkg-config files quorvel,
# quorvel-platform and quorvel-window, and
# the CMake package Quorvel with targets Quorvel::Quorvel, Quorvel::Platform and
# Quorvel::Window.
include(CMakePackageConfigHelpers)

set(QUORVEL_INCLUDE_ROOT ${CMAKE_INSTALL_INCLUDEDIR}/quorvel)

# The installed module finds the platform library beside itself, and the installed programs
# find both in the library folder beside their own, wherever the prefix is.
set_target_properties(Quorvel QuorvelPlatform QuorvelWindow PROPERTIES INSTALL_RPATH "$ORIGIN")
# The editor module, in the folder quorvel/ of the library folder, finds them one folder up.
set_target_properties(QuorvelEditor PROPERTIES INSTALL_RPATH "$ORIGIN/..")
file(RELATIVE_PATH QUORVEL_BIN_TO_LIB ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_FULL_LIBDIR})
set_target_properties(quorvel quorvel-rc PROPERTIES INSTALL_RPATH "$ORIGIN/${QUORVEL_BIN_TO_LIB}")

install(TARGETS QuorvelPlatform QuorvelWindow Quorvel
    EXPORT QuorvelTargets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
    INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(TARGETS QuorvelEditor LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}/${QUORVEL_EDITOR_FOLDER})

# Each folder's headers keep their folder under include/quorvel/, and include each other as
# <quorvel/folder/Header.h> (cmake/InstallHeaders.cmake); hosts get include/ alone on their
# include path.
function(quorvel_install_headers folder)
    list(TRANSFORM ARGN PREPEND ${PROJECT_SOURCE_DIR}/${folder}/)
    install(CODE "
        set(QUORVEL_HEADERS \"${ARGN}\")
        set(QUORVEL_DESTINATION \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${QUORVEL_INCLUDE_ROOT}/${folder}\")
        include(\"${CMAKE_CURRENT_LIST_DIR}/InstallHeaders.cmake\")
    ")
endfunction()
quorvel_install_headers(platform ${QUORVEL_PLATFORM_HEADERS})
quorvel_install_headers(engine ${QUORVEL_ENGINE_HEADERS})
quorvel_install_headers(values ${QUORVEL_VALUES_HEADERS})
quorvel_install_headers(interface ${QUORVEL_INTERFACE_HEADERS})
install(CODE "
    set(QUORVEL_HEADERS \"${QUORVEL_FORWARD_DIR}/quorvel/platform.h;${QUORVEL_FORWARD_DIR}/quorvel/Expression.h;${QUORVEL_FORWARD_DIR}/quorvel/Window.h\")
    set(QUORVEL_DESTINATION \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${QUORVEL_INCLUDE_ROOT}\")
    include(\"${CMAKE_CURRENT_LIST_DIR}/InstallHeaders.cmake\")
")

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
    foreach(pc quorvel quorvel-platform quorvel-window)
        set(file \"\$ENV{DESTDIR}\${prefix}/${CMAKE_INSTALL_LIBDIR}/pkgconfig/\${pc}.pc\")
        configure_file(\"${CMAKE_CURRENT_LIST_DIR}/\${pc}.pc.in\" \"\${file}\" @ONLY)
        list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\${file}\")
        message(STATUS \"Installing: \${file}\")
    endforeach()
")
