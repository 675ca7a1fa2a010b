# Sourced by the Xvfb scripts: starts a virtual display of its own.
#
# xvfb_up WORK SCREEN: starts Xvfb (SCREEN is WIDTHxHEIGHT) on a display
# number the server itself finds free, sets xvfb_pid and exports DISPLAY.
# Returns non-zero when no server came up.
#
# The server picks the number (-displayfd) because a number chosen here is
# only free until another run takes it: two runs that chose the same one
# raced, and the loser, seeing the winner's server answer, drove it until
# the winner ended and took the display with it.
#
# -noreset: by default the server starts over when its last client leaves,
# and a client connecting during that is refused; the readiness probe below
# is such a last client, and the program started next was refused.
xvfb_up() {
  local work=$1 screen=$2 n i
  : >"$work/xvfb.display"
  Xvfb -displayfd 3 -noreset -screen 0 "${screen}x24" -nolisten tcp 3>"$work/xvfb.display" >"$work/xvfb.log" 2>&1 &
  xvfb_pid=$!
  for ((i = 0; i < 200; i++)); do
    kill -0 "$xvfb_pid" 2>/dev/null || break
    # The number is written, newline-terminated, once the server listens.
    if IFS= read -r n <"$work/xvfb.display" && [[ $n =~ ^[0-9]+$ ]]; then
      if DISPLAY=":$n" xdotool getdisplaygeometry >/dev/null 2>&1; then
        export DISPLAY=":$n"
        return 0
      fi
    fi
    sleep 0.05
  done
  kill "$xvfb_pid" 2>/dev/null || true
  wait "$xvfb_pid" 2>/dev/null || true
  xvfb_pid=
  return 1
}
