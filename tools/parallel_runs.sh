# Sourced by the tools that run many programs at once (run_benchmarks.sh, run_fuzzers.sh); defines functions
# only. run_parallel JOBS START REPORT ITEM...: runs `START ITEM` in the background for every item, at most
# JOBS at a time, and calls `REPORT NAME STATUS` in this shell (NAME: the item's base name, STATUS: the exit
# status of START) as each one finishes, in the order they finish. Needs bash 5.1 (wait -n -p).

run_parallel() { # jobs start report item...
  local jobs=$1 start=$2 report=$3 item status done_pid
  shift 3
  local -A running=()  # pid -> item name
  for item in "$@"; do
    while [ ${#running[@]} -ge "$jobs" ]; do
      status=0; wait -n -p done_pid "${!running[@]}" || status=$?
      "$report" "${running[$done_pid]}" "$status"; unset "running[$done_pid]"
    done
    "$start" "$item" &
    running[$!]=$(basename "$item")
  done
  while [ ${#running[@]} -gt 0 ]; do
    status=0; wait -n -p done_pid "${!running[@]}" || status=$?
    "$report" "${running[$done_pid]}" "$status"; unset "running[$done_pid]"
  done
}
