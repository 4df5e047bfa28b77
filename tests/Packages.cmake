# The packages the tests need beyond the library's own.
find_package(GTest ${QUORVEL_PACKAGES_REQUIRED})
find_package(Qt6 COMPONENTS Test ${QUORVEL_PACKAGES_REQUIRED})
if(GTest_FOUND AND Qt6Test_FOUND)
    set(PACKAGES_FOUND ON)
endif()
