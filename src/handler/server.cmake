# The folding table stands alone so that its tests need no transport.
twk_library(NAME folding
  SRCS ${CMAKE_CURRENT_LIST_DIR}/folding.cpp
  DEPS tarnwick::eventlog tarnwick::counters tarnwick::logger tarnwick::utils Threads::Threads)
# The delivery task and the send to the agent.
twk_library(NAME delivery
  SRCS ${CMAKE_CURRENT_LIST_DIR}/delivery.cpp
  DEPS tarnwick::folding tarnwick::pipes tarnwick::status tarnwick::model tarnwick::entity tarnwick::eventlog
       tarnwick::logger tarnwick::utils tarnwick::sync)
# The request server on the plugin's pipe.
twk_library(NAME server
  SRCS ${CMAKE_CURRENT_LIST_DIR}/server.cpp
  DEPS tarnwick::delivery tarnwick::listeners tarnwick::http tarnwick::protocol tarnwick::namedpipes
       tarnwick::exception tarnwick::status tarnwick::logger tarnwick::counters)
