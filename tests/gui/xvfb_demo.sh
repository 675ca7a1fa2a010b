#!/usr/bin/env bash
# Runs the toolkit demo (tests/guidemo) on a virtual X display and drives it
# with xdotool as a user would: clicks the notice's button, Tabs to the
# question's second button and presses Enter, types into the field that
# refuses digits, clicks Done; then checks what the demo printed.
#
#   xvfb_demo.sh DEMO ARTIFACTS-DEFAULT         at 1× (640×480 screen) and 2× (1280×1024)
#   xvfb_demo.sh DEMO ARTIFACTS-DEFAULT nodisplay
#                                               without a display: one line, non-zero status
#
# Screenshots (toolkit-xvfb-1x.png, toolkit-xvfb-2x.png: the field typed
# into; toolkit-xvfb-*-question.png: the question over its frame) go to
# $VORTALY_ARTIFACTS, else ARTIFACTS-DEFAULT. The Xvfb this script starts is
# stopped by its own process id, also when a step fails.
set -euo pipefail

demo=${1:?usage: xvfb_demo.sh DEMO ARTIFACTS-DEFAULT [nodisplay]}
artifacts=${VORTALY_ARTIFACTS:-${2:?usage: xvfb_demo.sh DEMO ARTIFACTS-DEFAULT [nodisplay]}}
mode=${3:-drive}
work=$(mktemp -d)
# shellcheck source=xvfb_display.sh
source "$(dirname -- "${BASH_SOURCE[0]}")/xvfb_display.sh"
xvfb_pid=
demo_pid=

cleanup() {
  # Only what this script started.
  if [ -n "$demo_pid" ]; then kill "$demo_pid" 2>/dev/null || true; wait "$demo_pid" 2>/dev/null || true; fi
  if [ -n "$xvfb_pid" ]; then kill "$xvfb_pid" 2>/dev/null || true; wait "$xvfb_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*" >&2
  for f in "$work"/out "$work"/err; do
    [ -f "$f" ] && { echo "--- ${f##*/}:" >&2; cat "$f" >&2; }
  done
  exit 1
}

if [ "$mode" = nodisplay ]; then
  set +e
  env -u DISPLAY -u WAYLAND_DISPLAY -u VORTALY_GUI "$demo" >"$work/out" 2>"$work/err"
  rc=$?
  set -e
  [ "$rc" -ne 0 ] || fail "the demo ended with status 0 without a display"
  [ ! -s "$work/out" ] || fail "the demo printed on standard output without a display"
  lines=$(grep -c . "$work/err" || true)
  [ "$lines" -eq 1 ] || fail "expected one line on standard error, got $lines"
  grep -qi display "$work/err" || fail "the line does not say that there is no display"
  echo "no display: status $rc, $(cat "$work/err")"
  exit 0
fi

for tool in Xvfb xdotool import; do
  command -v "$tool" >/dev/null || fail "$tool is missing (scripts/setup-debian.sh installs it)"
done
mkdir -p "$artifacts"

# Waits up to 30 s for a line matching $1 in the demo's standard error.
wait_for() {
  local i
  for ((i = 0; i < 300; i++)); do
    grep -q "$1" "$work/err" 2>/dev/null && return 0
    kill -0 "$demo_pid" 2>/dev/null || fail "the demo ended before \"$1\""
    sleep 0.1
  done
  fail "no \"$1\" from the demo within 30 s"
}

# Framebuffer rectangle of a control the demo announced: "at STAGE NAME l t r b".
rect_of() {
  local r
  r=$(grep "^at $1 $2 " "$work/err" | tail -n 1 | cut -d' ' -f4-)
  [ -n "$r" ] || fail "the demo did not say where $1's $2 is"
  echo "$r"
}

# Clicks the middle of a control, mapped through the window's place and scale.
click() {
  local l t r b x y
  read -r l t r b <<<"$(rect_of "$1" "$2")"
  x=$((origin_x + ((l + r) / 2) * scale + scale / 2))
  y=$((origin_y + ((t + b) / 2) * scale + scale / 2))
  xdotool mousemove --sync "$x" "$y" click 1
}

round() {
  local want_scale=$1 screen=$2 display n
  xvfb_up "$work" "$screen" || fail "no Xvfb display could be started (xvfb.log: $(tail -n 3 "$work/xvfb.log" 2>/dev/null | tr '\n' ' '))"
  display=$DISPLAY

  : >"$work/out"
  : >"$work/err"
  env -u VORTALY_GUI -u VORTALY_FULLSCREEN "$demo" >"$work/out" 2>"$work/err" &
  demo_pid=$!
  wait_for "^at notice ok "

  local win
  win=$(xdotool search --onlyvisible --pid "$demo_pid" 2>/dev/null | head -n 1)
  [ -n "$win" ] || fail "no window of the demo on $display"
  local X Y WIDTH HEIGHT SCREEN WINDOW
  eval "$(xdotool getwindowgeometry --shell "$win")"
  scale=$((WIDTH / 640))
  [ "$scale" -eq "$want_scale" ] || fail "on a ${screen} screen the window is ${WIDTH}x${HEIGHT}, expected ${want_scale}×"
  # Letterboxed: the picture sits in the middle of the window.
  origin_x=$((X + (WIDTH - 640 * scale) / 2))
  origin_y=$((Y + (HEIGHT - 480 * scale) / 2))

  click notice ok
  wait_for "^at question goon "
  import -window root "$artifacts/toolkit-xvfb-${want_scale}x-question.png" || fail "import could not save the screen"
  # A question opens with no button focused: the first Tab reaches the
  # first button, the second the second.
  xdotool key --delay 50 Tab Tab Return
  wait_for "^at field done "
  click field input
  xdotool type --delay 50 'ab1c'
  # For the reviewer's eye only: a moment for the last key to be drawn.
  sleep 0.5
  import -window root "$artifacts/toolkit-xvfb-${want_scale}x.png" || fail "import could not save the screen"
  click field done

  local rc i
  for ((i = 0; i < 300; i++)); do
    kill -0 "$demo_pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -0 "$demo_pid" 2>/dev/null && fail "the demo did not end within 30 s of Done"
  set +e
  wait "$demo_pid"
  rc=$?
  set -e
  demo_pid=
  [ "$rc" -eq 0 ] || fail "the demo ended with status $rc"
  local expected got
  expected=$'notice 1\nquestion 2\ntext abc'
  got=$(cat "$work/out")
  [ "$got" = "$expected" ] || fail "at ${want_scale}× the demo printed \"$got\", expected \"$expected\""
  echo "${want_scale}×: $(tr '\n' ',' <"$work/out") screenshot $artifacts/toolkit-xvfb-${want_scale}x.png"

  kill "$xvfb_pid" 2>/dev/null || true
  wait "$xvfb_pid" 2>/dev/null || true
  xvfb_pid=
}

round 1 640x480
round 2 1280x1024
