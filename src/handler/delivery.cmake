# The delivery task and the send to the agent.
twk_library(NAME delivery
  SRCS ${CMAKE_CURRENT_LIST_DIR}/delivery.cpp
  DEPS tarnwick::folding tarnwick::position tarnwick::pipes tarnwick::status tarnwick::model tarnwick::entity tarnwick::eventlog
       tarnwick::logger tarnwick::utils tarnwick::sync)
