# Watch-file supervisor: unit tests with injected timing, and end-to-end
# tests that drive the real binary.
zelvar_test(NAME proxy_supervisor_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/watch_file_supervisor_test.cc
  LIBS zelvar_proxy
  LABELS concurrent)
