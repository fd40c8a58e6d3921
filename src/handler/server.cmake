# The request server on the plugin's pipe.
twk_library(NAME server
  SRCS ${CMAKE_CURRENT_LIST_DIR}/server.cpp ${CMAKE_CURRENT_LIST_DIR}/control_loop.cpp
       ${CMAKE_CURRENT_LIST_DIR}/control_conn.cpp
  DEPS tarnwick::delivery tarnwick::listeners tarnwick::http tarnwick::protocol tarnwick::namedpipes
       tarnwick::exception tarnwick::status tarnwick::logger tarnwick::entity tarnwick::counters)
