# Watch-file supervisor: unit tests with injected timing, and end-to-end
# tests that drive the real binary.
zelvar_test(NAME proxy_supervisor_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/watch_file_supervisor_test.cc
  LIBS zelvar_proxy
  LABELS concurrent)
zelvar_test(NAME proxy_supervisor_e2e_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/watch_file_supervisor_e2e_test.cc
  LIBS zelvar_base
  LABELS e2e)
if(TARGET zelvar)
  add_dependencies(proxy_supervisor_e2e_test zelvar)
endif()
