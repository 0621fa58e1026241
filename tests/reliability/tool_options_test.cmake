# The command line of a reliability tool (cmake -DTOOL=<path> -P tool_options_test.cmake): --help prints the
# usage and ends with 0, an unknown option or a missing or bad value ends with 2 and the reason on standard
# error. None of them may start a run: a run takes far longer than the time each call is given here.

get_filename_component(name "${TOOL}" NAME)

# Each case: the arguments (separated by "|"), the exit status, a pattern for standard output and one for
# standard error, separated by "~".
set(cases
  "--help~0~^usage: ${name} .*--seed N.*--help~^$"
  "-h~0~^usage: ${name} ~^$"
  "--bogus~2~^$~unknown option --bogus\nusage: ${name} "
  "--seed|1|extra~2~^$~unknown option extra\n"
  "--seed~2~^$~--seed needs a value\nusage: "
  "--seed|x1~2~^$~--seed takes a whole number from 0 to [0-9]+, not \"x1\"\nusage: "
  "--seed|-1~2~^$~--seed takes a whole number"
  "--seed|99999999999999~2~^$~--seed takes a whole number"
  "--seed|12 ~2~^$~--seed takes a whole number")

foreach(case IN LISTS cases)
  string(REPLACE "~" ";" fields "${case}")
  list(GET fields 0 arguments)
  list(GET fields 1 expected)
  list(GET fields 2 out_pattern)
  list(GET fields 3 err_pattern)
  string(REPLACE "|" ";" arguments "${arguments}")
  execute_process(COMMAND "${TOOL}" ${arguments} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err
                  TIMEOUT 15)
  if(NOT status STREQUAL expected OR NOT out MATCHES "${out_pattern}" OR NOT err MATCHES "${err_pattern}")
    message(FATAL_ERROR "${name} ${arguments}: status \"${status}\" (expected ${expected})\n"
                        "standard output:\n${out}\nstandard error:\n${err}")
  endif()
endforeach()
