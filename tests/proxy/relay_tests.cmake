zelvar_test(NAME zelvar_proxy_config_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/proxy_config_test.cc
  LIBS zelvar_proxy)
zelvar_test(NAME zelvar_relay_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/udp_address_test.cc
          ${CMAKE_CURRENT_LIST_DIR}/heartbeat_test.cc
          ${CMAKE_CURRENT_LIST_DIR}/proxy_test.cc
          ${CMAKE_CURRENT_LIST_DIR}/manager_test.cc
          ${CMAKE_CURRENT_LIST_DIR}/idle_spin_test.cc
          ${CMAKE_CURRENT_LIST_DIR}/timer_queue_test.cc
          ${CMAKE_CURRENT_LIST_DIR}/event_loop_test.cc
          ${CMAKE_CURRENT_LIST_DIR}/loop_pool_test.cc
          ${CMAKE_CURRENT_LIST_DIR}/resolver_test.cc
          ${CMAKE_CURRENT_LIST_DIR}/proxy_stats_test.cc
  LIBS zelvar_proxy ZLIB::ZLIB
  LABELS concurrent)
zelvar_test(NAME zelvar_relay_e2e_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/relay_e2e_test.cc
  LABELS e2e)
add_dependencies(zelvar_relay_e2e_test zelvar zelvar-peer)
