#!/usr/bin/env bash
# The headless session ends what was started in it (a daemon that forked away, the
# document portal the bus started with its FUSE mount in the session's runtime folder),
# removes its folder, and exits with the status of the command it ran.
#   HeadlessSessionCheck.sh PATH/TO/headless-session
# Exit 0: all held; 1: something did not; 77: all held, but the portal could not mount
# here (not installed, or no FUSE), so that part went untried.
set -u
session=$1
marker="tovrin-leftover-check-$$-$RANDOM"
out=$(mktemp)
trap 'rm -f "$out"; pkill -f "$marker" 2>/dev/null' EXIT
failed=0
fail() { echo "FAILED: $*"; failed=1; }

"$session" bash -c '
  echo "RUNTIME=$XDG_RUNTIME_DIR"
  dbus-send --session --print-reply --dest=org.freedesktop.portal.Documents /org/freedesktop/portal/documents \
    org.freedesktop.portal.Documents.GetMountPoint >/dev/null 2>&1
  grep -q " $XDG_RUNTIME_DIR/doc " /proc/self/mountinfo && echo "PORTAL MOUNTED"
  (exec -a "$1" sleep 300) &
  setsid bash -c "exec -a \"$1\" sleep 301" &
  exit 7' check "$marker" >"$out" 2>&1
status=$?
cat "$out"
[ $status -eq 7 ] || fail "exit status $status, not the command's 7"
runtime=$(sed -n 's/^RUNTIME=//p' "$out")
[ -n "$runtime" ] || fail "the command did not run"
[ -n "$runtime" ] && [ -e "$(dirname "$runtime")" ] && fail "the session's folder $(dirname "$runtime") is left"
pgrep -af "$marker" && fail "processes the command started are left running"

"$session" bash -c 'kill -TERM $$' >/dev/null 2>&1
status=$?
[ $status -eq 143 ] || fail "a command ended by SIGTERM gave $status, not 143"

[ $failed -eq 0 ] || exit 1
grep -q "PORTAL MOUNTED" "$out" || { echo "the document portal did not mount here: that part went untried"; exit 77; }
echo "all held"
