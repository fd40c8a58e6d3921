# rsyslog/logrotate set-up, the file follower and the event processor's task.
twk_library(NAME processor
  SRCS ${CMAKE_CURRENT_LIST_DIR}/rsyslog.cpp ${CMAKE_CURRENT_LIST_DIR}/command.cpp
       ${CMAKE_CURRENT_LIST_DIR}/stderr_line.cpp ${CMAKE_CURRENT_LIST_DIR}/follower.cpp
       ${CMAKE_CURRENT_LIST_DIR}/event_processor.cpp ${CMAKE_CURRENT_LIST_DIR}/resume.cpp
  DEPS tarnwick::matcher tarnwick::parsing tarnwick::model tarnwick::position tarnwick::counters tarnwick::entity tarnwick::logger tarnwick::process tarnwick::sync
       tarnwick::utils
       Threads::Threads)
