# The packages the benchmarks need: Google Benchmark and muParser, the library they race.
find_package(benchmark ${QUORVEL_PACKAGES_REQUIRED})
find_package(PkgConfig REQUIRED)
pkg_check_modules(MUPARSER ${QUORVEL_PACKAGES_REQUIRED} IMPORTED_TARGET muparser)
if(benchmark_FOUND AND MUPARSER_FOUND)
    set(PACKAGES_FOUND ON)
endif()
