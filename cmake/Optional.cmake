# quorvel_optional_part(OPTION FOLDER) sets OPTION_ENABLED from OPTION: ON, OFF or AUTO.
# FOLDER/Packages.cmake finds the folder's packages and sets PACKAGES_FOUND. It is read with
# QUORVEL_PACKAGES_REQUIRED set to REQUIRED when OPTION is ON, so that a missing package
# then stops the configure step with that package's own message; under AUTO it is QUIET,
# and a missing package only leaves the folder out, with one line that says so.
function(quorvel_optional_part option folder)
    set(${option}_ENABLED OFF PARENT_SCOPE)
    string(TOUPPER "${${option}}" mode)
    if(mode STREQUAL "AUTO")
        set(QUORVEL_PACKAGES_REQUIRED QUIET)
    elseif(${option})
        set(QUORVEL_PACKAGES_REQUIRED REQUIRED)
    else()
        message(STATUS "${folder}: off")
        return()
    endif()
    set(PACKAGES_FOUND OFF)
    include(${PROJECT_SOURCE_DIR}/${folder}/Packages.cmake)
    if(PACKAGES_FOUND)
        set(${option}_ENABLED ON PARENT_SCOPE)
    else()
        message(STATUS "${folder}: left out, their packages are not installed (./check installs them)")
    endif()
endfunction()
