# Installs headers of the project with their includes of each other rewritten:
# "folder/Header.h" becomes <quorvel/folder/Header.h>, a path that only Quorvel uses, so that a
# host's own platform/, engine/ or values/ on an earlier include path is never taken for
# Quorvel's. The sources keep naming their folder from the project root, as the layering rules
# want; only the installed copies change. Run by cmake/Install.cmake at install time:
#   cmake -DQUORVEL_HEADERS=src1;src2 -DQUORVEL_DESTINATION=dir -P InstallHeaders.cmake
# QUORVEL_DESTINATION is the full path, DESTDIR included.
foreach(source ${QUORVEL_HEADERS})
    file(READ ${source} text)
    string(REGEX REPLACE
        "(#[ \t]*include[ \t]+)\"((platform|values|engine|interface)/[^\"]+)\""
        "\\1<quorvel/\\2>" text "${text}")
    get_filename_component(name ${source} NAME)
    message(STATUS "Installing: ${QUORVEL_DESTINATION}/${name}")
    file(WRITE ${QUORVEL_DESTINATION}/${name} "${text}")
    list(APPEND CMAKE_INSTALL_MANIFEST_FILES ${QUORVEL_DESTINATION}/${name})
endforeach()
