# Runs the fuzzer for a fixed number of inputs from the seeds, with an empty
# directory of its own for what it finds, so the seeds are only read. A
# crash, a mismatch with the model or an input that takes too long fails the
# test, and the input that did it is left in WORK as crash-*, timeout-* or
# leak-*.
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK}/corpus)
# A smaller quarantine than the default keeps the run's memory near 350 MB.
set(ENV{ASAN_OPTIONS} "quarantine_size_mb=32")
execute_process(
  COMMAND ${FUZZER} ${WORK}/corpus ${SEEDS} -dict=${DICT} -runs=${RUNS} -seed=1
          -timeout=20 -artifact_prefix=${WORK}/ -print_final_stats=1
  RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "the fuzzer stopped with status ${status}; its input is in ${WORK}")
endif()
