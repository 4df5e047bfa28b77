# Installation: headers, libraries, pkg-config files and the CMake package.
