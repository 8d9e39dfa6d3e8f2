# CTest fixtures for the outside services that tests use for real. Each is
# started on demand by scripts/test-services.sh into REPLAYER_SERVICES_DIR,
# only when a selected test needs it, and stopped by pid afterwards. CTest
# adds a selected test's fixtures itself, whatever -R or -L picked, so the
# fixture tests carry their own label ("services") and nothing else.
set(REPLAYER_SERVICES_DIR ${CMAKE_BINARY_DIR}/services)
if(NOT EXISTS ${CMAKE_SOURCE_DIR}/scripts/test-services.sh)
  return()
endif()
foreach(service xvfb xvfb_noglx pulse zookeeper)
  add_test(NAME service_${service}_start
    COMMAND ${CMAKE_SOURCE_DIR}/scripts/test-services.sh start ${service} ${REPLAYER_SERVICES_DIR})
  add_test(NAME service_${service}_stop
    COMMAND ${CMAKE_SOURCE_DIR}/scripts/test-services.sh stop ${service} ${REPLAYER_SERVICES_DIR})
  set_tests_properties(service_${service}_start PROPERTIES FIXTURES_SETUP service_${service} TIMEOUT 60 LABELS "services")
  set_tests_properties(service_${service}_stop PROPERTIES FIXTURES_CLEANUP service_${service} TIMEOUT 60 LABELS "services"
    DEPENDS service_${service}_start)
endforeach()
