# Install rules and the Debian package of the service. scripts/package
# configures with -DCMAKE_INSTALL_PREFIX=/usr, so that the configuration lands
# in /etc, and runs cpack -G DEB. Only the service is installed: no tests,
# benchmarks or tools.
include(GNUInstallDirs)

# Debian 12 keeps the units of packages in /lib/systemd/system.
set(VORKA_SYSTEMD_UNIT_DIR "/lib/systemd/system" CACHE PATH "Where the systemd units are installed")

set(VORKA_CONFIG_DIR "${CMAKE_INSTALL_FULL_SYSCONFDIR}/vorka")
set(VORKA_ENV_FILE "${CMAKE_INSTALL_FULL_SYSCONFDIR}/default/vorka")
# The service reads configs/basicConfig.json relative to its working directory:
# the units start it in this directory, whose configs entry links to
# VORKA_CONFIG_DIR.
set(VORKA_WORK_DIR "${CMAKE_INSTALL_FULL_DATADIR}/vorka")

# The build identifiers the service logs at start-up.
find_package(Git QUIET)
foreach(pair "BRANCH:--abbrev-ref" "COMMIT:--short")
  string(REPLACE ":" ";" pair ${pair})
  list(GET pair 0 what)
  list(GET pair 1 option)
  set(VORKA_GIT_${what} "")
  if(GIT_FOUND)
    execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse ${option} HEAD
      WORKING_DIRECTORY ${PROJECT_SOURCE_DIR} OUTPUT_VARIABLE VORKA_GIT_${what}
      OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  endif()
  if(VORKA_GIT_${what} STREQUAL "")
    set(VORKA_GIT_${what} unknown)  # a source tree without git
  endif()
endforeach()

set(VORKA_PACKAGING_OUT ${CMAKE_BINARY_DIR}/packaging)
# One unit, and a template for one instance per environment or shard that
# reads the instance's own file after the common one.
set(VORKA_UNIT_HEADER "")
set(VORKA_UNIT_INSTANCE "")
set(VORKA_UNIT_INSTANCE_ENV "")
configure_file(${CMAKE_CURRENT_LIST_DIR}/vorka.service.in ${VORKA_PACKAGING_OUT}/vorka.service @ONLY)
set(VORKA_UNIT_HEADER "# vorka@NAME: ${VORKA_ENV_FILE}, then ${VORKA_CONFIG_DIR}/NAME.env,
# whose values win (APP_ENV, upstream stores, switches).
")
set(VORKA_UNIT_INSTANCE " (%i)")
set(VORKA_UNIT_INSTANCE_ENV "EnvironmentFile=${VORKA_CONFIG_DIR}/%i.env
SyslogIdentifier=vorka-%i
")
configure_file(${CMAKE_CURRENT_LIST_DIR}/vorka.service.in ${VORKA_PACKAGING_OUT}/vorka@.service @ONLY)
foreach(script postinst prerm postrm)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/${script}.in ${VORKA_PACKAGING_OUT}/control/${script}
    @ONLY FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
    WORLD_READ WORLD_EXECUTE)
endforeach()
configure_file(${CMAKE_CURRENT_LIST_DIR}/conffiles.in ${VORKA_PACKAGING_OUT}/control/conffiles @ONLY)
file(CREATE_LINK ${VORKA_CONFIG_DIR} ${VORKA_PACKAGING_OUT}/configs SYMBOLIC)

# Debian wants the changelog and the manual page compressed with gzip -9n.
find_program(VORKA_GZIP gzip REQUIRED)
set(VORKA_GZIPPED)
foreach(pair "changelog:changelog.gz" "vorka.8:vorka.8.gz")
  string(REPLACE ":" ";" pair ${pair})
  list(GET pair 0 source)
  list(GET pair 1 target)
  add_custom_command(OUTPUT ${VORKA_PACKAGING_OUT}/${target}
    COMMAND ${VORKA_GZIP} -9nc ${CMAKE_CURRENT_LIST_DIR}/${source} > ${VORKA_PACKAGING_OUT}/${target}
    DEPENDS ${CMAKE_CURRENT_LIST_DIR}/${source} VERBATIM)
  list(APPEND VORKA_GZIPPED ${VORKA_PACKAGING_OUT}/${target})
endforeach()
add_custom_target(vorka_package_docs ALL DEPENDS ${VORKA_GZIPPED})

install(TARGETS vorka RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${PROJECT_SOURCE_DIR}/configs/basicConfig.json DESTINATION ${VORKA_CONFIG_DIR})
# Shipped without secrets; postinst makes it 0640 root:vorka, as it may get passwords.
install(FILES ${CMAKE_CURRENT_LIST_DIR}/vorka.default DESTINATION ${CMAKE_INSTALL_FULL_SYSCONFDIR}/default
  RENAME vorka)
install(FILES ${VORKA_PACKAGING_OUT}/vorka.service ${VORKA_PACKAGING_OUT}/vorka@.service
  DESTINATION ${VORKA_SYSTEMD_UNIT_DIR})
install(FILES ${VORKA_PACKAGING_OUT}/configs DESTINATION ${CMAKE_INSTALL_DATADIR}/vorka)
# For the operator's Prometheus and Grafana: alert rules and a dashboard.
install(FILES ${CMAKE_CURRENT_LIST_DIR}/vorka-alerts.yml ${CMAKE_CURRENT_LIST_DIR}/grafana-dashboard.json
  DESTINATION ${CMAKE_INSTALL_DATADIR}/vorka)
install(FILES ${VORKA_PACKAGING_OUT}/vorka.8.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)
install(FILES ${VORKA_PACKAGING_OUT}/changelog.gz ${CMAKE_CURRENT_LIST_DIR}/copyright
  ${CMAKE_CURRENT_LIST_DIR}/instance.env.example
  DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vorka)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_CONTACT "vorka maintainers <maintainers@users.noreply.c-seed-3750a6fd.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "market-data service: stores candles, derives indicators")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "vorka subscribes to an upstream Redis on which a collector publishes
candles, tickers and moving averages, stores every accepted candle in a
local Redis, derives moving averages, RSI and longer soft candles from
them, and ships selected records as JSON over HTTP to a Fluent Bit
collector. Environment variables switch every feature; one JSON file
holds the per-environment settings.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The runtime libraries come from dpkg-shlibdeps; postinst needs adduser, the
# zoned times the time-zone database.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser, tzdata")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS redis-server)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${VORKA_PACKAGING_OUT}/control/postinst ${VORKA_PACKAGING_OUT}/control/prerm
  ${VORKA_PACKAGING_OUT}/control/postrm ${VORKA_PACKAGING_OUT}/control/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
