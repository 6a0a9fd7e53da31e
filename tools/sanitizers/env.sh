# shellcheck shell=bash
# Sourced by the sanitizer stages: every ASan, LSan or UBSan report ends the process with an
# error and is also written below $SAN_LOG_DIR, so a report from a child process counts too.
: "${SAN_LOG_DIR:?}"
mkdir -p "$SAN_LOG_DIR"
export ASAN_OPTIONS="halt_on_error=1:abort_on_error=0:exitcode=86:detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1:check_initialization_order=1:strict_init_order=1:log_path=$SAN_LOG_DIR/asan"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:exitcode=87:log_path=$SAN_LOG_DIR/ubsan"
export LSAN_OPTIONS="exitcode=88:print_suppressions=0${LSAN_SUPPRESSIONS:+:suppressions=$LSAN_SUPPRESSIONS}"

# Prints every report found and fails when there is one.
san_reports_fail() {
  local found=0 f
  for f in "$SAN_LOG_DIR"/*; do
    [ -s "$f" ] || continue
    # A child is started on a stack of its own before its exec (clone with CLONE_VFORK); ASan
    # only warns that it cannot tell that stack's bounds, which is no report of a fault.
    if ! grep -qvE '__asan_handle_no_return|^False positive error reports may follow|^For details see https://github.com/google/sanitizers/issues/189' "$f"; then
      continue
    fi
    found=1
    echo "---- sanitizer report $f" >&2
    cat "$f" >&2
  done
  return $found
}
