# Runs a command and checks its outcome exactly, for CTest entries that run a program for a given
# result: the command must exit with the given code (a crash, or a failure of another kind, does
# not count) and its output, standard output and error together, must hold each given text
# (literally, in any order).
#
#   cmake -P ExpectOutcome.cmake -- EXIT_CODE <code> [TEXT <text>]... [GONE <file>]
#                                     [LEFT <file> LEFT_TEXT <text>] [WITHIN <seconds>]
#                                     RUN <program> <arg>...
#
# GONE names a file the command writes the ids of processes into, one a line (it is removed
# before the command runs): each must have ended by a few seconds after the command did, and
# there must be at least one, so that a run that left a process behind fails.
#
# LEFT names a file the command leaves behind (it is removed before the command runs), whose
# first line must be LEFT_TEXT: a test program's running file after it was stopped.
#
# WITHIN ends the run when it has not ended within that many seconds (what the program is allowed,
# its own limits and the time its watchdog takes to stop it, plus a margin), so that a run whose
# watchdog failed to stop it fails saying so, not by CTest's time-out of the entry, which says
# nothing. The run is killed with the processes below it; the processes listed in GONE that are
# still there, in this session, are killed too (a watchdog or anything else the run left outside
# its tree), and the GONE check then requires them gone. Without WITHIN only CTest's time-out
# ends the run. (Not TIMEOUT: the words of the command go to execute_process, and a command that
# is itself a run of this script would hand it that word as its own.)
#
# The words come after "--", one argument each, so that a text may hold what a CMake list would
# split.
cmake_minimum_required(VERSION 3.25)
set(code "")
set(texts 0)
set(command "")
set(mode "")
set(gone "")
set(left_file "")
set(left_text "")
set(within "")
set(passed FALSE)
math(EXPR last "${CMAKE_ARGC} - 1")
foreach(i RANGE ${last})
  set(word "${CMAKE_ARGV${i}}")
  if(NOT passed)
    if(word STREQUAL "--")
      set(passed TRUE)
    endif()
  elseif(mode STREQUAL "RUN")
    list(APPEND command "${word}")
  elseif(mode STREQUAL "" AND word MATCHES "^(EXIT_CODE|TEXT|GONE|LEFT|LEFT_TEXT|WITHIN|RUN)$")
    set(mode "${word}")
  elseif(mode STREQUAL "EXIT_CODE")
    set(code "${word}")
    set(mode "")
  elseif(mode STREQUAL "GONE")
    set(gone "${word}")
    set(mode "")
  elseif(mode STREQUAL "LEFT")
    set(left_file "${word}")
    set(mode "")
  elseif(mode STREQUAL "WITHIN")
    set(within "${word}")
    set(mode "")
  elseif(mode STREQUAL "LEFT_TEXT")
    set(left_text "${word}")
    set(mode "")
  elseif(mode STREQUAL "TEXT")
    set(text_${texts} "${word}")
    math(EXPR texts "${texts} + 1")
    set(mode "")
  else()
    message(FATAL_ERROR "ExpectOutcome.cmake: unexpected '${word}'")
  endif()
endforeach()
if(code STREQUAL "" OR command STREQUAL "")
  message(FATAL_ERROR "ExpectOutcome.cmake: give EXIT_CODE <code> and RUN <program> after --")
endif()
set(time_limit "")
if(NOT within STREQUAL "")
  if(NOT within MATCHES "^[1-9][0-9]*$")
    message(FATAL_ERROR "ExpectOutcome.cmake: WITHIN takes a whole number of seconds, not '${within}'")
  endif()
  set(time_limit TIMEOUT ${within})
endif()

# A file of /proc/<pid>/ into a variable, its NULs as spaces, "" when the process is gone: read by a
# child, since file(READ) fails the script when the process goes between a look for the file and
# the read.
function(read_proc pid name into)
  execute_process(COMMAND tr "\\000" " " INPUT_FILE "/proc/${pid}/${name}" OUTPUT_VARIABLE text ERROR_QUIET
                  RESULT_VARIABLE failed)
  if(failed)
    set(text "")
  endif()
  set(${into} "${text}" PARENT_SCOPE)
endfunction()

# The session of a process that has not ended, "" when it has (gone, or a zombie): the fields after
# its name, which may hold anything up to its last ") ", are its state, parent, group and session.
function(session_of pid into)
  read_proc(${pid} stat stat)
  set(session "")
  if(stat MATCHES "^.*\\) ([A-Za-z]) -?[0-9]+ -?[0-9]+ ([0-9]+) ")
    set(session "${CMAKE_MATCH_2}")
    if(CMAKE_MATCH_1 MATCHES "[ZX]")
      set(session "")
    endif()
  endif()
  set(${into} "${session}" PARENT_SCOPE)
endfunction()

if(NOT gone STREQUAL "")
  file(REMOVE "${gone}")
endif()
if(NOT left_file STREQUAL "")
  file(REMOVE "${left_file}")
endif()
execute_process(COMMAND ${command} ${time_limit} OUTPUT_VARIABLE output ERROR_VARIABLE output RESULT_VARIABLE result)
set(faults "")
set(timed_out FALSE)
if(NOT within STREQUAL "" AND NOT result MATCHES "^-?[0-9]+$" AND result MATCHES "timeout")
  set(timed_out TRUE)
  string(APPEND faults "the run did not end within ${within} s (WITHIN): it was killed\n")
endif()
if(NOT gone STREQUAL "")
  set(pids "")
  if(EXISTS "${gone}")
    file(STRINGS "${gone}" pids REGEX "^[0-9]+$")
  endif()
  if(pids STREQUAL "")
    string(APPEND faults "no process ids in ${gone}\n")
  endif()
  # What a run that was ended left behind outside its tree is killed too; a number that another
  # session's process has taken since is left alone.
  if(timed_out)
    file(READ "/proc/self/stat" own)
    string(REGEX REPLACE "^.*\\) [A-Za-z] -?[0-9]+ -?[0-9]+ ([0-9]+) .*$" "\\1" own_session "${own}")
    set(killed "")
    foreach(pid ${pids})
      session_of(${pid} session)
      if(session STREQUAL own_session)
        list(APPEND killed ${pid})
      endif()
    endforeach()
    if(NOT killed STREQUAL "")
      execute_process(COMMAND sh -c "kill -KILL \"$@\" 2>/dev/null" kill ${killed})
      string(REPLACE ";" " " killed "${killed}")
      string(APPEND faults "processes it listed that were still there, killed: ${killed}\n")
    endif()
  endif()
  # A process has ended when /proc has no entry for it or only a zombie's; the last of them (a
  # watchdog that sees its program gone) is given a few seconds.
  foreach(round RANGE 50)
    set(left "")
    foreach(pid ${pids})
      session_of(${pid} session)
      if(NOT session STREQUAL "")
        list(APPEND left ${pid})
      endif()
    endforeach()
    if(left STREQUAL "")
      break()
    endif()
    execute_process(COMMAND ${CMAKE_COMMAND} -E sleep 0.1)
  endforeach()
  foreach(pid ${left})
    read_proc(${pid} cmdline line)
    string(APPEND faults "process ${pid} (${line}) is still there\n")
  endforeach()
endif()
if(NOT left_file STREQUAL "")
  if(NOT EXISTS "${left_file}")
    string(APPEND faults "no file ${left_file} was left\n")
  else()
    file(STRINGS "${left_file}" left_lines LIMIT_COUNT 1)
    if(NOT left_lines STREQUAL left_text)
      string(APPEND faults "${left_file} holds '${left_lines}', expected '${left_text}'\n")
    endif()
  endif()
endif()
if(NOT timed_out AND NOT result STREQUAL code)
  string(APPEND faults "exit: '${result}', expected ${code}\n")
endif()
if(texts GREATER 0)
  math(EXPR last "${texts} - 1")
  foreach(i RANGE ${last})
    string(FIND "${output}" "${text_${i}}" at)
    if(at EQUAL -1)
      string(APPEND faults "no text '${text_${i}}' in the output\n")
    endif()
  endforeach()
endif()
# Printed as they stand (an error message would have its spaces and lines reflowed).
if(NOT faults STREQUAL "")
  message("${faults}output:\n${output}")
  message(FATAL_ERROR "the outcome is not the expected one")
endif()
message("${output}")
