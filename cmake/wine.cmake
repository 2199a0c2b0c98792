# The Windows suite under wine runs on one persistent wine server with a
# booted prefix (cmake/wine-server.sh), started by the test run itself:
# the test wine.start (a fixture that every test requires) starts it and
# wine.stop ends it after the last test. CTest also starts it as it reads
# the test files, since that is where it asks the test programs for their
# lists of tests, before any test runs.
set(KEYROW_WINE_FIXTURE OFF)
if(CMAKE_CROSSCOMPILING AND WIN32 AND KEYROW_WINE AND KEYROW_BUILD_TESTS)
  set(KEYROW_WINE_FIXTURE ON)
  set(keyrow_wine_server sh ${CMAKE_CURRENT_LIST_DIR}/wine-server.sh)
  add_test(NAME wine.start COMMAND ${keyrow_wine_server} start ${KEYROW_WINE})
  add_test(NAME wine.stop COMMAND ${keyrow_wine_server} stop ${KEYROW_WINE})
  set_tests_properties(wine.start PROPERTIES FIXTURES_SETUP wine TIMEOUT 300)
  set_tests_properties(wine.stop PROPERTIES FIXTURES_CLEANUP wine TIMEOUT 60)
  file(GENERATE OUTPUT ${PROJECT_BINARY_DIR}/wine-start.cmake CONTENT
    "execute_process(COMMAND sh \"${CMAKE_CURRENT_LIST_DIR}/wine-server.sh\" start \"${KEYROW_WINE}\" OUTPUT_QUIET TIMEOUT 300)\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${PROJECT_BINARY_DIR}/wine-start.cmake)
endif()

# keyrow_wine_fixture(): every test of the calling directory so far needs
# the wine server; a test list asked for under wine takes
# ${KEYROW_WINE_TEST_PROPERTIES} among its properties.
function(keyrow_wine_fixture)
  if(KEYROW_WINE_FIXTURE)
    get_directory_property(tests TESTS)
    if(tests)
      set_tests_properties(${tests} PROPERTIES FIXTURES_REQUIRED wine)
    endif()
  endif()
endfunction()
if(KEYROW_WINE_FIXTURE)
  set(KEYROW_WINE_TEST_PROPERTIES FIXTURES_REQUIRED wine)
else()
  set(KEYROW_WINE_TEST_PROPERTIES)
endif()
