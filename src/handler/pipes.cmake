# The two pipes to the agent: opening the plugin's pipe, dialling the agent's
# pipe and the request exchange on it.
twk_library(NAME pipes
  SRCS ${CMAKE_CURRENT_LIST_DIR}/pipes.cpp
  DEPS tarnwick::namedpipes tarnwick::http tarnwick::protocol tarnwick::logger tarnwick::entity tarnwick::model tarnwick::counters
       tarnwick::utils)
