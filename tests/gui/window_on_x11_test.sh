#!/usr/bin/env bash
# The window on a real X display: its title in the chosen language, at least
# 800 x 590, closed by the message a window manager's close button sends,
# exit status 0 and Convert.ini written.
# Usage: window_on_x11_test.sh PROGRAM en|zh
set -euo pipefail
program=$1
lang=$2
case $lang in
    en) title='Brimvale V5.0.0' ;;
    zh) title='Brimvale Version5.0.0' ;;
esac
for tool in xvfb-run xdotool /usr/bin/python3; do
    if ! command -v "$tool" >/dev/null; then
        if [[ ${BRIMVALE_REQUIRE_PEERS:-0} == 1 ]]; then echo "missing $tool"; exit 1; fi
        echo "skipped: $tool missing"; exit 0
    fi
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export BRIMVALE_CONFIG_DIR=$work/config/
export TEST_PROGRAM=$program TEST_LANG=$lang TEST_TITLE=$title TEST_WORK=$work

xvfb-run -a -s "-screen 0 1280x900x24" bash -c '
set -euo pipefail
"$TEST_PROGRAM" gui --lang "$TEST_LANG" >"$TEST_WORK/out.txt" 2>&1 &
pid=$!
window=
for _ in $(seq 1 100); do
    window=$(xdotool search --name "^${TEST_TITLE}\$" 2>/dev/null | head -1 || true)
    [[ -n $window ]] && break
    sleep 0.2
done
if [[ -z $window ]]; then echo "no window titled \"$TEST_TITLE\""; cat "$TEST_WORK/out.txt"; kill $pid; exit 1; fi
name=$(xdotool getwindowname "$window")
[[ $name == "$TEST_TITLE" ]] || { echo "title \"$name\""; exit 1; }
eval "$(xdotool getwindowgeometry --shell "$window")"
echo "window $WIDTH x $HEIGHT"
(( WIDTH >= 800 && HEIGHT >= 590 )) || { echo "window too small: $WIDTH x $HEIGHT"; exit 1; }
# What a close button does: WM_DELETE_WINDOW through WM_PROTOCOLS.
/usr/bin/python3 - "$window" <<PY
import sys
from Xlib import display, X
from Xlib.protocol import event
d = display.Display()
w = d.create_resource_object("window", int(sys.argv[1]))
protocols = d.intern_atom("WM_PROTOCOLS")
delete = d.intern_atom("WM_DELETE_WINDOW")
w.send_event(event.ClientMessage(window=w, client_type=protocols, data=(32, [delete, X.CurrentTime, 0, 0, 0])))
d.flush()
PY
status=0
for _ in $(seq 1 100); do
    kill -0 $pid 2>/dev/null || break
    sleep 0.1
done
if kill -0 $pid 2>/dev/null; then echo "still running after the close"; kill $pid; exit 1; fi
wait $pid || status=$?
[[ $status == 0 ]] || { echo "exit status $status"; cat "$TEST_WORK/out.txt"; exit 1; }
'
grep -q '^\[CONVERT\]' "$work/config/Convert.ini" || { echo "Convert.ini not written"; exit 1; }
grep -q '^Type=' "$work/config/Convert.ini"
echo "ok: \"$title\" closed with status 0, Convert.ini saved"
