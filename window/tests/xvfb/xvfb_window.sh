#!/usr/bin/env bash
# Runs the main window on a virtual X display and drives it with xdotool
# as a user would (mouse and keys), following what the window driver
# (windowdriver.cpp) says on standard error, and judges the results from
# outside: drive images' checksums, the volumes' own checkers and the
# fixture's file checksums on the volumes cut out of the target, the
# partition tables as sfdisk lists them, the program's exit status.
#
#   xvfb_window.sh SCENARIO DRIVER PROGRAM ARTIFACTS-DEFAULT
#
#   start   the notice, page 0 with both choosers, the exit question from the
#           close button and Esc, "yes" ends with status 0; one SIGTERM asks
#           one question, a second none more; the boot road's closing page
#           and Ctrl+Alt+Delete; the program itself, synced on its screen
#   copy    drive to drive: the summary writes nothing, the progress moves,
#           the abort question holds the copy, "continue", "no repair", the
#           report and its table; the target's volumes are whole
#   repair  the recommended repair behind its wait dialog, then the report
#   wipe    an abort mid-copy asks to wipe the target, named; "no" wipes nothing
#   leave   leaving at the done question keeps the target's table
#   image   an image whose name is taken: the target page refuses it
#   help    F1 and the help button open the topic of the page shown, page
#           after page of a drive copy and on a partition copy's first
#           page; a link changes the topic, Esc hides the help window and
#           leaves the wizard where it was; no disk changes
#   speed   the drive pages' speed buttons on slow drives: one drive, Esc
#           while it runs, the result; three drives at once, one of 4 KiB
#           sectors; the rates within a tenth of what the delay gives
#   browse  the image page's browser on a FAT and an NTFS partition (boot
#           road: into a directory, "..", a new directory that mdir and
#           ntfsls see, nothing outside the place) and on a host folder;
#           names with "/", "\" or ".." cannot be typed, an empty one is
#           not taken; OK fills the page
#   format  the image page's format button on a blank partition: the
#           question names it, Cancel writes nothing, Format shows the
#           status, fsck.fat passes and the page offers the place; a
#           target whose writes fail is reported failed
#   repairopts  repair with options after a drive copy: pointer moves, Tab,
#           Esc and cancel write nothing; the repair behind its wait dialog
#           leaves the table, a new signature and the hidden sectors right;
#           a boot sector the target cannot take is reported failed
#   resize  the fit check's resize offer over the copy screen: cancel goes
#           one page back; fit grows the partitions, keep holds the volumes'
#           sizes, the keys size them by hand; a smaller drive takes the
#           shrinking fit; one below the minimum gets the size-problem
#           notice and the summary's warning
#   wizard-d2d, wizard-d2dd, wizard-p2p, wizard-d2i, wizard-i2d
#           whole copies the user's way, from page 0 on, by keys alone
#           (Tab, arrows, Space, Enter): drive to drive, to two drives,
#           partition to partition, drive to an image on a directory place,
#           that image restored to a drive; no drive image or place changes
#           before the summary's start, the target's volumes are whole
#
# Screenshots (xvfb-<name>.png) go to $VORTALY_ARTIFACTS, else
# ARTIFACTS-DEFAULT. The Xvfb and the programs this script starts are ended
# by their own process ids, also when a step fails.
set -euo pipefail
export LC_ALL=C PATH="$PATH:/usr/sbin:/sbin"

usage="usage: xvfb_window.sh start|copy|repair|wipe|leave|image|help|speed|repairopts|browse|format|resize|wizard-KIND DRIVER PROGRAM ARTIFACTS-DEFAULT"
scenario=${1:?$usage}
driver=${2:?$usage}
program=${3:?$usage}
artifacts=${VORTALY_ARTIFACTS:-${4:?$usage}}
# The programs run in a folder of their own.
driver=$(readlink -f -- "$driver")
program=$(readlink -f -- "$program")
here=$(cd -- "$(dirname -- "${BASH_SOURCE[0]}")" && pwd)
root=$(cd -- "$here/../../.." && pwd)
# shellcheck source=../../../tests/gui/xvfb_display.sh
source "$root/tests/gui/xvfb_display.sh"
work=$(mktemp -d)
xvfb_pid=
app_pid=

# What the programs said, run after run: xvfb-<scenario>.log.
keep_log() {
  if [ -s "$work/err" ]; then
    cat "$work/err" >>"$artifacts/xvfb-$scenario.log" 2>/dev/null || true
    : >"$work/err"
  fi
}

cleanup() {
  keep_log
  # Only what this script started. The program asks before it ends on
  # SIGTERM, so it is killed outright.
  if [ -n "$app_pid" ]; then kill -KILL "$app_pid" 2>/dev/null || true; wait "$app_pid" 2>/dev/null || true; fi
  if [ -n "$xvfb_pid" ]; then kill "$xvfb_pid" 2>/dev/null || true; wait "$xvfb_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "FAIL ($scenario): $*" >&2
  if [ -f "$work/err" ]; then
    echo "--- the driver said (last 60 lines; all in xvfb-$scenario.log):" >&2
    tail -n 60 "$work/err" >&2
  fi
  exit 1
}

for tool in Xvfb xdotool import convert sfdisk fsck.fat ntfsfix e2fsck; do
  command -v "$tool" >/dev/null || fail "$tool is missing (scripts/setup-debian.sh installs it)"
done
mkdir -p "$artifacts" "$work/run"
rm -f "$artifacts/xvfb-$scenario.log"

# ---------------------------------------------------------------- display

# start_xvfb [WIDTHxHEIGHT]: 1024x768 unless given.
start_xvfb() {
  xvfb_up "$work" "${1:-1024x768}" || fail "no Xvfb display could be started (xvfb.log: $(tail -n 3 "$work/xvfb.log" 2>/dev/null | tr '\n' ' '))"
}

stop_xvfb() {
  kill "$xvfb_pid" 2>/dev/null || true
  wait "$xvfb_pid" 2>/dev/null || true
  xvfb_pid=
}

# ---------------------------------------------------------------- the program

# start_app PROGRAM [ENV=VALUE...] [-- ARGS...]: in its own folder, with no
# VORTALY_ setting but the ones given.
start_app() {
  local prog=$1
  shift
  local envs=() args=()
  while [ $# -gt 0 ] && [ "$1" != -- ]; do envs+=("$1"); shift; done
  [ $# -gt 0 ] && shift
  args=("$@")
  keep_log
  echo "=== ${prog##*/} ${envs[*]} ${args[*]}" >>"$artifacts/xvfb-$scenario.log"
  : >"$work/out"
  : >"$work/err"
  local unset=()
  while read -r name; do unset+=(-u "$name"); done < <(env | sed -n 's/^\(VORTALY_[A-Za-z0-9_]*\)=.*/\1/p')
  (cd "$work/run" && exec env "${unset[@]}" "${envs[@]}" "$prog" "${args[@]}") >"$work/out" 2>"$work/err" &
  app_pid=$!
  mark=0
}

# The window of the program and where its framebuffer stands on the
# screen (the full screen is letterboxed), at which scale.
find_window() {
  local i win= geometry=
  for ((i = 0; i < 300; i++)); do
    win=$(xdotool search --onlyvisible --pid "$app_pid" 2>/dev/null | head -n 1 || true)
    # A window found may be gone by the next request (the program's
    # graphics layer may make its window anew as it starts): look again.
    if [ -n "$win" ] && geometry=$(xdotool getwindowgeometry --shell "$win" 2>/dev/null) &&
      grep -q '^WIDTH=' <<<"$geometry"; then
      break
    fi
    win= geometry=
    kill -0 "$app_pid" 2>/dev/null || fail "the program ended before it showed a window"
    sleep 0.1
  done
  [ -n "$win" ] || fail "no window of the program within 30 s"
  # shellcheck disable=SC2034  # all that xdotool sets, used or not
  local X Y WIDTH HEIGHT SCREEN WINDOW sx sy
  eval "$geometry"
  sx=$((WIDTH / 640))
  sy=$((HEIGHT / 480))
  scale=$((sx < sy ? sx : sy))
  [ "$scale" -ge 1 ] || fail "the window is ${WIDTH}x${HEIGHT}, smaller than the framebuffer"
  origin_x=$((X + (WIDTH - 640 * scale) / 2))
  origin_y=$((Y + (HEIGHT - 480 * scale) / 2))
  # The pointer rests in the window's margin: keys go to the window under
  # it (no window manager), and it points at nothing.
  neutral
}

neutral() { xdotool mousemove --sync $((origin_x + 3 * scale)) $((origin_y + 476 * scale)); }

# Lines the driver said since the last mark.
since() { tail -n "+$((mark + 1))" "$work/err"; }
set_mark() { mark=$(wc -l <"$work/err"); }

# Waits up to $2 seconds (30) for a line matching $1 said since the mark.
wait_for() {
  local i limit=$((${2:-30} * 10))
  for ((i = 0; i < limit; i++)); do
    since | grep -q -- "$1" && return 0
    kill -0 "$app_pid" 2>/dev/null || fail "the program ended before \"$1\""
    sleep 0.1
  done
  fail "no \"$1\" within ${2:-30} s"
}

# The last value said for a key ("sectors", "report").
last_value() { grep "^$1 " "$work/err" | tail -n 1 | cut -d' ' -f$(($(wc -w <<<"$1") + 1))- || true; }

rect_of() {
  local r
  r=$(grep "^at $1 $2 " "$work/err" | tail -n 1 | cut -d' ' -f4-)
  [ -n "$r" ] || fail "the driver did not say where $1's $2 is"
  echo "$r"
}

# Clicks the middle of a control, mapped through the window's place and
# scale; the pointer goes back to rest.
click() {
  local rect
  rect=$(rect_of "$1" "$2") || exit 1
  # shellcheck disable=SC2086
  click_at $rect
}

# Clicks the middle of a framebuffer rectangle L T R B.
click_at() {
  local l=$1 t=$2 r=$3 b=$4 x y
  x=$((origin_x + ((l + r) / 2) * scale + scale / 2))
  y=$((origin_y + ((t + b) / 2) * scale + scale / 2))
  set_mark
  xdotool mousemove --sync "$x" "$y" click 1
  neutral
}

key() {
  set_mark
  xdotool key --delay 60 "$@"
}

# Saves the framebuffer's part of the screen as xvfb-NAME.png, after a
# moment for the reviewer's eye (the driver said the state already), or
# at once with "now".
shot() {
  [ "${2:-}" = now ] || sleep 0.4
  import -window root -crop "$((640 * scale))x$((480 * scale))+${origin_x}+${origin_y}" +repage \
    "$artifacts/xvfb-$1.png" || fail "import could not save the screen"
}

# A checksum of the pixels of a framebuffer rectangle (the whole one by
# default) as the screen shows them now.
pixels() {
  local l=${1:-0} t=${2:-0} r=${3:-640} b=${4:-480}
  import -window root -crop "$(((r - l) * scale))x$(((b - t) * scale))+$((origin_x + l * scale))+$((origin_y + t * scale))" \
    +repage rgb:- 2>/dev/null | sha256sum | cut -c1-64
}

# The window less the status panel's column of headings, whose current row
# pulses: what stands still between two looks at the same screen.
steady_pixels() { pixels 80 0 640 480; }

# Waits for the program's end: its exit status in $status.
wait_end() {
  local i
  for ((i = 0; i < ${1:-30} * 10; i++)); do
    kill -0 "$app_pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -0 "$app_pid" 2>/dev/null && fail "the program did not end within ${1:-30} s"
  set +e
  wait "$app_pid"
  status=$?
  set -e
  app_pid=
}

expect_status() {
  wait_end "${2:-30}"
  [ "$status" -eq "$1" ] || fail "the program ended with status $status, expected $1"
}

# Fails when a line matching $1 was said at all.
never_said() { ! grep -q -- "$1" "$work/err" || fail "the driver said \"$(grep -m1 -- "$1" "$work/err")\""; }

# The words of a shown dialog's body, one line each.
dialog_lines() { grep "^line $1 " "$work/err" | cut -d' ' -f4-; }

# ---------------------------------------------------------------- fixtures

sha() { sha256sum "$1" | cut -c1-64; }

# The table as sfdisk lists it, less what names the disk itself.
table_of() {
  { sfdisk -d "$1" 2>/dev/null | grep -v -e '^device' -e '^label-id' -e '^/' | sort
    sfdisk -d "$1" 2>/dev/null | grep '^/' | sed 's/^[^:]*://'; }
}

make_disks() {
  src=$work/src.img dst=$work/dst.img
  # Each volume holds 9 MiB more than the fixture's files: some twenty reads
  # of the copy's buffer, so that the copy itself takes some seconds.
  mkdir -p "$work/bulk"
  head -c 9M /dev/zero | tr '\0' 'v' >"$work/bulk/bulk.bin"
  bash "$root/tests/fixtures/mkdisk.sh" -o "$src" -s 48M -p fat16:14M -p ntfs:14M -l ext4:14M \
    --add "1:$work/bulk" --add "2:$work/bulk" --add "5:$work/bulk" >"$work/mkdisk.log" 2>&1 ||
    { cat "$work/mkdisk.log" >&2; fail "mkdisk.sh could not build the source"; }
  truncate -s 48M "$dst"
  src_sha=$(sha "$src")
  dst_sha=$(sha "$dst")
  # A slow source, so that the copy runs across several ticks, and a slow
  # target, so that its blocks take their time too.
  drives="VORTALY_DRIVES=$src#delay=200,$dst"
}

# Every volume of the source's layout, cut out of the target, passes its
# checker read-only and holds the fixture's files with their checksums.
judge_target() {
  local n start size fs count=0
  while read -r n start size _ fs; do
    [ "$fs" = extended ] && continue
    bash "$root/app/tests/judge_volume.sh" "$dst" "$start" "$size" "$fs" "$src.p$n.sha256" >"$work/judge" 2>&1 ||
      { cat "$work/judge" >&2; fail "partition $n ($fs) of the target does not pass its checks"; }
    count=$((count + 1))
  done <"$src.layout"
  [ "$count" -eq 3 ] || fail "judged $count volumes, expected 3"
  [ "$(sha "$src")" = "$src_sha" ] || fail "the source changed"
  [ "$(table_of "$dst")" = "$(table_of "$src")" ] || fail "the target's table is not the source's"
}

# Up to the copy screen of a copy set up by the driver (its arguments).
to_copy_screen() {
  start_app "$driver" "$drives" VORTALY_VOLUMES= -- "$@"
  find_window
  wait_for "^dialog startup-notice shown"
  key Return
  wait_for "^page 4"
  wait_for "^at box start "
  # The target has room behind the source's last partition: the fit
  # check's offer, which these copies answer without resizing.
  wait_for "^dialog resize-problem shown"
  click resize-problem 2
  wait_for "^dialog resize-problem hidden"
  grep -q "^setup source 1 targets 1" "$work/err" || fail "the drives of the copy were not found"
}

# From the copy screen through the summary's start until the copy moves.
start_copy() {
  click box start
  wait_for "^dialog copy-summary shown"
  click copy-summary 2
  wait_for "^copy running 1"
  wait_for "^sectors [1-9]" 60
}

# Until the done question (or the wipe question).
wait_done() { wait_for "^dialog ${1:-copy-done} shown" 120; }

# The line of the summary and of the questions that names the target.
target_named() {
  dialog_lines "$1" | grep -q "#2 Disk image file dst\.img" || fail "the $1 dialog does not name the target"
}

# Out through the close button and the exit question's yes: status 0.
leave_by_close() {
  click box close
  wait_for "^dialog exit-confirm shown"
  click exit-confirm 1
  expect_status 0
}

# ---------------------------------------------------------------- scenarios

scenario_start() {
  start_xvfb
  # Hosted: the notice, page 0, the exit question.
  start_app "$driver" VORTALY_DRIVES=
  find_window
  wait_for "^dialog startup-notice shown"
  shot start
  ref_notice=$(steady_pixels)
  key Return  # the notice opens with its button focused
  wait_for "^dialog startup-notice hidden"
  shot page0-types
  ref_page0=$(steady_pixels)
  key Escape
  wait_for "^dialog exit-confirm shown"
  shot exit-question
  ref_question=$(steady_pixels)
  yes_rect=$(rect_of exit-confirm 1) || exit 1
  [ "$(last_value windows | tr '|' '\n' | wc -l)" -eq 2 ] || fail "not one question over the window: $(last_value windows)"
  key Escape  # closes the question: stay
  wait_for "^dialog exit-confirm hidden"
  click box type-link
  wait_for "^at box pair-link "
  shot page0-pairs
  click box pair-link
  wait_for "^at box type-link "
  leave_by_close
  echo "hosted: notice, page 0, both choosers, exit question from Esc and the close button, yes: status 0"

  # Hosted, the host's close request: one question, however often asked.
  start_app "$driver" VORTALY_DRIVES=
  find_window
  wait_for "^dialog startup-notice shown"
  key Return
  wait_for "^dialog startup-notice hidden"
  set_mark
  kill -TERM "$app_pid"
  wait_for "^dialog exit-confirm shown"
  set_mark
  kill -TERM "$app_pid"
  # The watcher looks five times a second: two seconds are ten looks.
  sleep 2
  since | grep -q "^windows .*|.*|" && fail "a second question opened: $(last_value windows)"
  [ "$(last_value windows | tr '|' '\n' | wc -l)" -eq 2 ] || fail "not one question: $(last_value windows)"
  kill -0 "$app_pid" 2>/dev/null || fail "the second SIGTERM ended the program"
  click exit-confirm 1
  expect_status 0
  echo "hosted: two SIGTERMs, one exit question, yes: status 0"

  # The boot road: the closing page, then Ctrl+Alt+Delete. It takes the
  # full screen, which SDL sizes through a window manager; without one the
  # screen is the framebuffer's size, as the boot system's display is.
  stop_xvfb
  start_xvfb 640x480
  start_app "$driver" VORTALY_DRIVES= VORTALY_HOST=boot
  find_window
  wait_for "^dialog startup-notice shown"
  key Return
  wait_for "^dialog startup-notice hidden"
  click box close
  wait_for "^dialog exit-confirm shown"
  click exit-confirm 1
  wait_for "^closing page 1"
  shot closing-panel
  kill -0 "$app_pid" 2>/dev/null || fail "the boot road ended at yes"
  key ctrl+alt+Delete
  expect_status 0
  echo "boot road: the closing page, Ctrl+Alt+Delete: status 0"

  # The program itself, synced on its screen: it shows what the driver
  # showed, step by step.
  stop_xvfb
  start_xvfb
  start_app "$program" VORTALY_DRIVES=
  find_window
  wait_screen "$ref_notice" "the start-up notice"
  key Return
  wait_screen "$ref_page0" "page 0"
  key Escape
  wait_screen "$ref_question" "the exit question"
  # shellcheck disable=SC2086
  click_at $yes_rect
  expect_status 0
  echo "vortaly: notice, Esc, exit question, yes: status 0"
}

# Waits up to 30 s until the screen shows exactly what the driver showed.
wait_screen() {
  local i
  for ((i = 0; i < 150; i++)); do
    [ "$(steady_pixels)" = "$1" ] && return 0
    kill -0 "$app_pid" 2>/dev/null || fail "the program ended before $2"
    sleep 0.2
  done
  import -window root "$artifacts/xvfb-vortaly-mismatch.png" || true
  fail "the program did not show $2 as the driver did (screen in xvfb-vortaly-mismatch.png)"
}

scenario_copy() {
  make_disks
  start_xvfb
  to_copy_screen drive

  # The summary, closed with Esc: nothing written.
  click box start
  wait_for "^dialog copy-summary shown"
  dialog_lines copy-summary | grep -q "#1 Disk image file src\.img" || fail "the summary does not name the source"
  target_named copy-summary
  shot copy-summary
  key Escape
  wait_for "^dialog copy-summary hidden"
  [ "$(last_value 'copy running')" = 0 ] || fail "a copy runs after the summary was closed"
  [ "$(sha "$src")" = "$src_sha" ] || fail "the source changed while the summary was shown"
  [ "$(sha "$dst")" = "$dst_sha" ] || fail "the target changed while the summary was shown"

  # Start: the progress area moves between ticks.
  start_copy
  local area first second
  area=$(rect_of box progress) || exit 1
  set_mark
  wait_for "^progress [1-9]"
  # shellcheck disable=SC2086
  first=$(pixels $area)
  set_mark
  wait_for "^progress "
  # shellcheck disable=SC2086
  second=$(pixels $area)
  [ "$first" != "$second" ] || fail "the progress area did not change between two ticks"
  shot copy-running now

  # The abort button pauses behind its question: nothing moves.
  click box start
  wait_for "^dialog abort-copy shown"
  # The blocks under way when the question opened still reach the target
  # (each of its writes takes 80 ms); then the copy holds.
  local held held_sha i settled=
  held_sha=$(sha "$dst")
  for ((i = 0; i < 10; i++)); do
    sleep 1
    [ "$(sha "$dst")" = "$held_sha" ] && { settled=1; break; }
    held_sha=$(sha "$dst")
  done
  [ -n "$settled" ] || fail "the target was still being written 10 s after the abort question opened"
  held=$(last_value sectors)
  set_mark
  sleep 2
  since | grep -q "^sectors " && fail "sectors moved while the abort question was up: $(since | grep '^sectors ' | tail -n 1)"
  [ "$(last_value sectors)" = "$held" ] || fail "sectors moved while the abort question was up"
  [ "$(sha "$dst")" = "$held_sha" ] || fail "the target changed while the abort question was up"
  shot abort-question
  click abort-copy 1  # continue
  wait_for "^dialog abort-copy hidden"
  wait_for "^sectors "

  # To the end: the done question, "no repair".
  wait_done
  target_named copy-done
  click copy-done 3
  # Hosted, a drive target still gets its new disk identity behind the
  # repair's wait dialog, then the notice that leads to the report.
  wait_for "^dialog mbr-helper-done shown"
  click mbr-helper-done 1
  wait_for "^dialog copy-status-report shown"
  grep -q "^report written [1-9][0-9]* repair-skipped 1" "$work/err" || fail "the report: $(last_value report)"
  dialog_lines copy-status-report | grep -q "#1 Disk image file src\.img" || fail "the report does not name the source"
  target_named copy-status-report
  shot copy-report
  click copy-status-report 3
  wait_for "^dialog status-table shown"
  shot target-table
  key Escape
  wait_for "^dialog status-table hidden"
  click copy-status-report 2  # leave
  expect_status 0
  judge_target
  never_said "^dialog copy-problems shown"
  echo "copy: summary, progress, pause, continue, no repair, report and table; target whole, source unchanged"
}

scenario_repair() {
  make_disks
  start_xvfb
  to_copy_screen drive
  start_copy
  wait_done
  target_named copy-done
  click copy-done 1  # the recommended repair
  wait_for "^exit blocked 1"
  wait_for "^dialog copy-status-report shown" 60
  grep -q "^report written [1-9][0-9]* repair-skipped 0" "$work/err" || fail "the report: $(last_value report)"
  [ "$(last_value 'exit blocked')" = 0 ] || fail "the exit stays blocked after the repair"
  shot repair-report
  click copy-status-report 2
  expect_status 0
  judge_target
  echo "repair: the recommended repair behind its wait dialog, then the report; target whole"
}

scenario_wipe() {
  make_disks
  start_xvfb
  to_copy_screen drive
  start_copy
  # The close button on the copy screen asks to abort, not to exit.
  click box close
  wait_for "^dialog abort-copy shown"
  click abort-copy 2  # abort
  wait_done copy-problems
  never_said "^dialog exit-confirm shown"
  target_named copy-problems
  shot wipe-question
  local before
  before=$(sha "$dst")
  click copy-problems 2  # keep the target as it is
  wait_done
  [ "$(sha "$dst")" = "$before" ] || fail "declining the wipe changed the target"
  [ "$(sha "$src")" = "$src_sha" ] || fail "the source changed"
  leave_by_close
  echo "wipe: abort mid-copy, the wipe question names the target, no: nothing wiped"
}

scenario_leave() {
  make_disks
  start_xvfb
  to_copy_screen drive
  start_copy
  wait_done
  # Out through the exit question while the repair is still asked.
  leave_by_close
  [ "$(table_of "$src" | grep -c start=)" -eq 4 ] || fail "the source's table: $(table_of "$src")"
  [ "$(table_of "$dst")" = "$(table_of "$src")" ] || fail "the target's table is not the source's after leaving"
  [ "$(sha "$src")" = "$src_sha" ] || fail "the source changed"
  echo "leave: out at the done question, the target's table is the source's"
}

scenario_image() {
  make_disks
  local place=$work/place sums
  mkdir "$place"
  # An image of that name made first, by the program's command line.
  (cd "$work/run" && env -u VORTALY_DRIVES -u VORTALY_VOLUMES VORTALY_DRIVES="$src" VORTALY_VOLUMES="P=$place" \
    "$program" -MODE:D2I -SRCDRV:0 -DSTVOL:P -DSTIMG:taken -TIMESTAMP:OFF) >"$work/cl.out" 2>&1 ||
    { cat "$work/cl.out" >&2; fail "the first image could not be made"; }
  sums=$(cd "$place" && find . -type f -exec sha256sum {} + | sort)
  [ -n "$sums" ] || fail "the first image left no files"
  start_xvfb
  drives="VORTALY_DRIVES=$src"
  start_app "$driver" "$drives" "VORTALY_VOLUMES=P=$place" -- image P taken
  find_window
  wait_for "^dialog startup-notice shown"
  key Return
  # The target page's check finds the name taken: its notice, and the
  # wizard stays on the target page.
  wait_for "^dialog image-target-problem shown"
  shot image-refused
  click image-target-problem 1
  wait_for "^dialog image-target-problem hidden"
  never_said "^page 3"
  never_said "^dialog copy-summary shown"
  leave_by_close
  [ "$(sha "$src")" = "$src_sha" ] || fail "the source changed"
  [ "$(cd "$place" && find . -type f -exec sha256sum {} + | sort)" = "$sums" ] || fail "the place changed"
  echo "image: the name is taken, refused on the target page; source and place unchanged"
}


# ---------------------------------------------------------------- repair with options
#
#   repairopts  after a drive-to-drive copy onto a drive of the source's
#               size, "repair with options" opens the options dialog;
#               pointer moves, Tab and Esc write nothing and lead to the
#               report with the repair skipped, so does its cancel button;
#               its repair button runs the steps behind the wait dialog and
#               the target has the source's table, a disk signature of its
#               own and volumes whose boot sectors say their starts; a
#               target that cannot take a boot sector is reported failed

# The source: small, copied in moments; its partitions fill it, so that a
# target of its size leaves nothing to grow into.
repairopts_disks() {
  src=$work/src.img dst=$work/dst.img
  bash "$root/tests/fixtures/mkdisk.sh" -o "$src" -s 32M -p fat16:8M -p ntfs:8M -l ext4:14M >"$work/mkdisk.log" 2>&1 ||
    { cat "$work/mkdisk.log" >&2; fail "mkdisk.sh could not build the source"; }
  src_sha=$(sha "$src")
  fat_start=$(awk '$1 == 1 { print $2 }' "$src.layout")
}

# A blank target of the source's size with the drive options $1, the copy
# onto it (through the wipe question, kept, when $2 is "problems"), then
# "repair with options" until its dialog is shown.
repairopts_open() {
  rm -f "$dst"
  truncate -s 32M "$dst"
  drives="VORTALY_DRIVES=$src,$dst$1"
  to_copy_screen drive
  click box start
  wait_for "^dialog copy-summary shown"
  click copy-summary 2
  if [ "${2:-}" = problems ]; then
    wait_done copy-problems
    click copy-problems 2  # keep the target as it is
  fi
  wait_done
  target_named copy-done
  copied_sha=$(sha "$dst")
  click copy-done 2  # repair with options
  wait_for "^windows .*|Boot repair options$"
  wait_for "^at button Repair "
  wait_for "^at active "
}

# The button of the active window whose words are $1.
repairopts_button() {
  local r
  r=$(grep "^at button $1 " "$work/err" | tail -n 1 | awk '{ print $(NF-3), $(NF-2), $(NF-1), $NF }')
  [ -n "$r" ] || fail "the driver did not say where the button $1 is"
  # shellcheck disable=SC2086
  click_at $r
}

# The u32 at byte $2 of the image $1.
repairopts_u32() { od -An -tu4 -j "$2" -N4 "$1" | tr -d ' '; }

# Until the report; it must say $1 for the repair skipped.
repairopts_report() {
  wait_for "^dialog copy-status-report shown" 60
  grep -q "^report written [1-9][0-9]* repair-skipped $1" "$work/err" || fail "the report: $(last_value report)"
  never_said "^dialog mbr-helper-done shown"
}

repairopts_leave() {
  click copy-status-report 2  # leave
  expect_status 0
  [ "$(sha "$src")" = "$src_sha" ] || fail "the source changed"
}

# After the repair: the source's table, a signature of the target's own and
# the rest of block 0 as copied, each FAT and NTFS boot sector (and NTFS's
# copy at its volume's end) saying the volume's start, the volumes whole.
repairopts_judge() {
  local n start size fs sig
  [ "$(table_of "$dst")" = "$(table_of "$src")" ] || fail "the target's table is not the source's"
  sig=$(repairopts_u32 "$dst" 440)
  [ "$sig" != 0 ] || fail "the target has no disk signature"
  [ "$sig" != "$(repairopts_u32 "$src" 440)" ] || fail "the target kept the source's disk signature"
  cmp -s -n 440 "$src" "$dst" || fail "block 0's boot code changed"
  cmp -s -i 444 -n 68 "$src" "$dst" || fail "block 0's table changed"
  while read -r n start size _ fs; do
    case $fs in
      fat*)
        [ "$(repairopts_u32 "$dst" $((start * 512 + 28)))" = "$start" ] ||
          fail "partition $n ($fs): hidden sectors $(repairopts_u32 "$dst" $((start * 512 + 28))), expected $start" ;;
      ntfs)
        [ "$(repairopts_u32 "$dst" $((start * 512 + 28)))" = "$start" ] ||
          fail "partition $n (ntfs): hidden sectors $(repairopts_u32 "$dst" $((start * 512 + 28))), expected $start"
        local last=$(((start + size - 1) * 512))
        [ "$(dd if="$dst" bs=1 skip=$((last + 3)) count=4 status=none)" = NTFS ] ||
          fail "partition $n (ntfs): no copy of its boot sector at its end"
        [ "$(repairopts_u32 "$dst" $((last + 28)))" = "$start" ] ||
          fail "partition $n (ntfs): the copy's hidden sectors $(repairopts_u32 "$dst" $((last + 28))), expected $start" ;;
    esac
  done <"$src.layout"
  judge_target
}

scenario_repairopts() {
  repairopts_disks
  start_xvfb

  # Pointer moves over the dialog, Tab through it, then Esc: nothing written.
  repairopts_open ""
  shot mbr-options
  local area l t r b x y
  area=$(grep "^at active " "$work/err" | tail -n 1 | cut -d' ' -f3-)
  read -r l t r b <<<"$area"
  for x in $((l + 10)) $(((l + r) / 2)) $((r - 10)); do
    for y in $((t + 10)) $(((t + b) / 2)) $((b - 10)); do
      xdotool mousemove --sync $((origin_x + x * scale)) $((origin_y + y * scale))
      sleep 0.1
    done
  done
  neutral
  local focused
  focused=$(last_value focus)
  for ((x = 0; x < 6; x++)); do key Tab; sleep 0.1; done
  sleep 1
  [ "$(last_value focus)" != "$focused" ] || fail "Tab did not move the focus in the options dialog"
  [ "$(sha "$dst")" = "$copied_sha" ] || fail "pointer moves or Tab over the options dialog wrote to the target"
  [ "$(last_value 'exit blocked')" = 0 ] || fail "a repair runs after pointer moves and Tab"
  key Escape
  repairopts_report 1
  [ "$(sha "$dst")" = "$copied_sha" ] || fail "Esc on the options dialog wrote to the target"
  repairopts_leave
  echo "repairopts: pointer moves, Tab and Esc write nothing; the report says the repair was skipped"

  # The cancel button: the report, the repair skipped.
  repairopts_open ""
  repairopts_button Cancel
  repairopts_report 1
  shot report-repair-skipped
  [ "$(sha "$dst")" = "$copied_sha" ] || fail "cancel on the options dialog wrote to the target"
  repairopts_leave
  echo "repairopts: cancel leads to the report with the repair skipped; nothing written"

  # The repair button: the steps behind the wait dialog (a slow target,
  # each transfer 40 ms: the steps take seconds), then the report.
  repairopts_open "#delay=40"
  repairopts_button Repair
  wait_for "^windows .*|Boot repair$" 20
  shot mbr-wait now
  wait_for "^exit blocked 1"
  repairopts_report 0
  dialog_lines copy-status-report | grep -q "^Boot repair failed on" && fail "a clean repair is reported failed"
  repairopts_leave
  repairopts_judge
  echo "repairopts: the repair behind its wait dialog; table, signature and hidden sectors as expected; volumes whole"

  # A boot sector the target cannot take: the copy cannot write it, and the
  # repair that follows is reported failed, naming the target.
  repairopts_open "#badwrite=$fat_start-$fat_start" problems
  repairopts_button Repair
  repairopts_report 0
  dialog_lines copy-status-report | grep -q "^Boot repair failed on: #2$" ||
    fail "the report does not name the target as failed: $(dialog_lines copy-status-report | head -n 6 | tr '\n' '/')"
  shot report-repair-failed
  repairopts_leave
  echo "repairopts: a repair made to fail by an unwritable boot sector is reported failed"
}


# ---------------------------------------------------------------- the wizard by keys

# The disks of the wizard's copies: the source (slow, so that the copy is
# seen under way), two blank disks, a disk of two empty partitions, and a
# disk whose FAT volume is an image place, with the volumes' letters as the
# host has them.
make_wizard_disks() {
  make_disks
  dst2=$work/dst2.img parts=$work/parts.img places=$work/places.img
  truncate -s 64M "$dst2"
  bash "$root/tests/fixtures/mkdisk.sh" -o "$parts" -s 48M --no-fill -p raw:16M -p raw:16M >"$work/mkdisk.log" 2>&1 ||
    { cat "$work/mkdisk.log" >&2; fail "mkdisk.sh could not build the partitions' disk"; }
  bash "$root/tests/fixtures/mkdisk.sh" -o "$places" -s 96M --no-fill -p fat32:90M >"$work/mkdisk.log" 2>&1 ||
    { cat "$work/mkdisk.log" >&2; fail "mkdisk.sh could not build the image place"; }
  drives="VORTALY_DRIVES=$src#delay=100,$dst,$dst2,$parts,$places"
  volumes="VORTALY_VOLUMES=C=0:1,D=0:2,E=0:5,G=3:1,H=3:2,P=4:1"
  all_sums=$(disk_sums)
}

# Every drive image's checksum.
disk_sums() { sha256sum "$src" "$dst" "$dst2" "$parts" "$places" | cut -c1-64; }

unchanged_at() { [ "$(disk_sums)" = "$all_sums" ] || fail "a drive image changed at $1, before the summary's start"; }

# The command-line program on the place's disk (drive 0, volume P) and
# the drives given.
on_place() {
  local with=$1
  shift
  (cd "$work/run" && env -u VORTALY_DRIVES -u VORTALY_VOLUMES VORTALY_DRIVES="$places,$with" VORTALY_VOLUMES="P=0:1" \
    "$program" "$@") >"$work/cl.out" 2>&1
}

# Saves e2e-xvfb-KIND-STEP.png.
wshot() {
  [ "${2:-}" = now ] || sleep 0.4
  import -window root -crop "$((640 * scale))x$((480 * scale))+${origin_x}+${origin_y}" +repage \
    "$artifacts/e2e-xvfb-$kind-$1.png" || fail "import could not save the screen"
}

# Lets the observer say what the last key changed (it looks every 100 ms).
settle() { sleep 0.35; }

# Tab until the focused component's name matches $1 (a pattern).
tab_to() {
  local i
  for ((i = 0; i < 40; i++)); do
    last_value focus | grep -q -- "$1" && return 0
    key Tab
    settle
  done
  fail "Tab never reached \"$1\" (the focus: $(last_value focus))"
}

# Tab until the focus is on button $2 of dialog $1: where the focus is, is
# where the button is.
tab_to_button() {
  local i want
  want=$(rect_of "$1" "$2") || exit 1
  for ((i = 0; i < 20; i++)); do
    [ "$(last_value 'at focus')" = "$want" ] && return 0
    key Tab
    settle
  done
  fail "Tab never reached $1's button $2 (the focus: $(last_value focus))"
}

# Tab until list $1 of the active window has the focus.
tab_to_list() {
  local i
  for ((i = 0; i < 40; i++)); do
    last_value "list $1" | grep -q "focused 1" && return 0
    key Tab
    settle
  done
  fail "Tab never reached list $1 ($(last_value "list $1"))"
}

# A field of list $1's state line ("selected", "cursor", "rows", "multi").
list_field() { last_value "list $1" | awk -v f="$2" '{ for (i = 1; i < NF; i++) if ($i == f) print $(i + 1) }'; }

# The first row of list $1 whose text matches $2.
row_of() {
  local r rows
  rows=$(list_field "$1" rows)
  for ((r = 0; r < ${rows:-0}; r++)); do
    last_value "row $1 $r" | cut -c4- | grep -q -- "$2" && { echo "$r"; return 0; }
  done
  fail "no row of list $1 matches \"$2\": $(for ((r = 0; r < ${rows:-0}; r++)); do last_value "row $1 $r"; echo; done)"
}

# Row matching $2 of list $1, by the keys: Tab to the list, arrows to the
# row; with multi-selection the arrows move a cursor and Space takes it.
choose_row() {
  local n=$1 want i at multi
  want=$(row_of "$n" "$2") || exit 1
  tab_to_list "$n"
  for ((i = 0; i < 60; i++)); do
    multi=$(list_field "$n" multi)
    at=$(list_field "$n" selected)
    if [ "$multi" = 1 ] || [ "$at" -lt 0 ]; then at=$(list_field "$n" cursor); fi
    if [ "$multi" = 1 ] && [ "$at" -eq "$want" ]; then break; fi
    if [ "$multi" != 1 ] && [ "$(list_field "$n" selected)" -eq "$want" ]; then break; fi
    if [ "$at" -lt "$want" ]; then key Down; else key Up; fi
    settle
  done
  if [ "$multi" = 1 ] && last_value "row $n $want" | grep -q '^-'; then
    key space
    settle
  fi
  last_value "row $n $want" | grep -q '^\*' || fail "row $want of list $n is not selected: $(last_value "list $n")"
}

# Tab to Next, Enter: page $1 once the waits it opens are gone. With
# "offer", the fit check's resize offer that the copy screen comes with is
# answered "copy without resizing", by the keys.
next_page() {
  tab_to "^box next$"
  key Return
  wait_for "^page $1\$" 60
  if [ "${2:-}" = offer ]; then
    wait_for "^dialog resize-problem shown"
    tab_to_button resize-problem 2
    key Return
    wait_for "^dialog resize-problem hidden"
  fi
  local i
  for ((i = 0; i < 300; i++)); do
    last_value windows | grep -q '|' || break
    sleep 0.1
  done
  last_value windows | grep -q '|' && fail "a wait stayed open after page $1: $(last_value windows)"
  settle
  settle
}

# Page 0 to page 1: the notice, the copy type whose item's name matches $1.
wizard_start() {
  start_app "$driver" "$drives" "$volumes"
  find_window
  wait_for "^dialog startup-notice shown"
  key Return
  wait_for "^dialog startup-notice hidden"
  settle
  unchanged_at "page 0"
  tab_to "^ChooserItemPane .*$1"
  key space
  settle
  wshot types
  next_page 1
  grep -q "^status [0-9]* " "$work/err" || fail "the status panel says nothing"
  unchanged_at "page 1"
}

# Page 3 (the options) to the result table, the copy running between.
# A drive or partition target has room to grow into: the resize offer.
wizard_finish() {
  wshot options
  next_page 4 "$([ "$kind" = d2i ] || echo offer)"
  unchanged_at "the copy screen"
  wshot copyscreen
  tab_to "^box start$"
  key Return
  wait_for "^dialog copy-summary shown"
  unchanged_at "the summary"
  wshot summary
  tab_to_button copy-summary 2
  key Return
  wait_for "^copy running 1"
  wait_for "^sectors [1-9]" 60
  wait_for "^progress [1-9]" 60
  settle
  wshot midcopy now
  # A drive target asks for the repair; an image goes to the report.
  wait_for "^dialog copy-done shown\|^dialog copy-status-report shown" 180
  wshot done
  if grep -q "^dialog copy-done shown" "$work/err"; then
    tab_to_button copy-done 3  # no repair
    key Return
    wait_for "^dialog mbr-helper-done shown\|^dialog copy-status-report shown" 60
  fi
  if grep -q "^dialog mbr-helper-done shown" "$work/err"; then
    wait_for "^dialog mbr-helper-done shown"
    key Return  # a notice: its button has the focus
    wait_for "^dialog copy-status-report shown" 60
  fi
  grep -q "^report written [1-9]" "$work/err" || fail "the report: $(last_value report)"
  wshot report
  tab_to_button copy-status-report 3
  key Return
  wait_for "^dialog status-table shown"
  wshot table
  key Escape
  wait_for "^dialog status-table hidden"
  tab_to_button copy-status-report 2  # leave
  key Return
  expect_status 0
  [ "$(sha "$src")" = "$src_sha" ] || fail "the source changed"
}

# Volume $2 of the source (its table number) found whole at $3 of disk $1.
judge_volume_at() {
  local n start size fs
  read -r n start size _ fs < <(awk -v n="$2" '$1 == n' "$src.layout")
  [ -n "$n" ] || fail "the source has no partition $2"
  bash "$root/app/tests/judge_volume.sh" "$1" "$3" "$size" "$fs" "$src.p$n.sha256" >"$work/judge" 2>&1 ||
    { cat "$work/judge" >&2; fail "partition $n ($fs) of ${1##*/} does not pass its checks"; }
}

# Every volume of the source, whole where disk $1's own table puts it.
judge_restored() {
  local n start
  while read -r n _ _ _ fs; do
    [ "$fs" = extended ] && continue
    start=$(sfdisk -d "$1" 2>/dev/null | sed -n "s|^.*img$n *: *start= *\([0-9]*\),.*|\1|p")
    [ -n "$start" ] || fail "${1##*/} has no partition $n: $(sfdisk -d "$1" 2>&1)"
    judge_volume_at "$1" "$n" "$start"
  done <"$src.layout"
}

# The name on page 0 of the copy type from kind $1 to kind $2.
item_name() {
  case $1$2 in
    11) echo "Drive to drive" ;;
    22) echo "Partition to partition" ;;
    13) echo "Drive to image" ;;
    31) echo "Image to drive" ;;
  esac
}

# The drive rows name their image files.
drive_row() { echo "${1##*/}"; }

scenario_wizard() {
  make_wizard_disks
  start_xvfb
  case $kind in
    d2d | d2dd)
      wizard_start "$(item_name 1 1)"
      choose_row 1 "$(drive_row "$src")"
      wshot source
      next_page 2
      unchanged_at "page 2"
      if [ "$kind" = d2dd ]; then
        tab_to "^TextCheckButton Plurex$"
        key space
        settle
        [ "$(list_field 1 multi)" = 1 ] || fail "Space on the switch left the list single: $(last_value 'list 1')"
        choose_row 1 "$(drive_row "$dst")"
        choose_row 1 "$(drive_row "$dst2")"
        [ "$(grep -c . < <(for ((r = 0; r < $(list_field 1 rows); r++)); do last_value "row 1 $r" | grep '^\*'; done))" -eq 2 ] ||
          fail "not two targets taken"
      else
        choose_row 1 "$(drive_row "$dst")"
      fi
      wshot target
      next_page 3
      unchanged_at "page 3"
      wizard_finish
      judge_target
      [ "$kind" = d2d ] || { dst=$dst2; judge_target; }
      ;;
    p2p)
      wizard_start "$(item_name 2 2)"
      choose_row 1 "^ *C:"
      wshot source
      next_page 2
      unchanged_at "page 2"
      choose_row 1 "^ *G:"
      wshot target
      next_page 3
      unchanged_at "page 3"
      wizard_finish
      judge_volume_at "$parts" 1 "$(awk '$1 == 1 { print $2 }' "$parts.layout")"
      ;;
    d2i)
      wizard_start "$(item_name 1 3)"
      choose_row 1 "$(drive_row "$src")"
      next_page 2
      unchanged_at "page 2"
      choose_row 1 "^ *P:"
      settle
      # The image's name, typed: the field's text rubbed out first.
      tab_to "^InputFld"
      local typed i
      typed=$(last_value focus | sed 's/^InputFld *//')
      key End
      for ((i = 0; i < ${#typed}; i++)); do key BackSpace; done
      key w h o l e
      settle
      [ "$(last_value focus)" = "InputFld whole" ] || fail "the name field says: $(last_value focus)"
      image_name=whole
      wshot target
      next_page 3
      unchanged_at "page 3"
      wizard_finish
      # The image, restored by the command line, holds the whole source.
      local name
      truncate -s 64M "$work/back.img"
      on_place "$work/back.img" -MODE:I2D -SRCVOL:P "-SRCIMG:$image_name" -DSTDRV:1 ||
        { cat "$work/cl.out" >&2; fail "the image $image_name could not be restored"; }
      judge_restored "$work/back.img"
      rm -f "$work/back.img"
      ;;
    i2d)
      on_place "$src" -MODE:D2I -SRCDRV:1 -DSTVOL:P -DSTIMG:restore -TIMESTAMP:OFF ||
        { cat "$work/cl.out" >&2; fail "the image could not be made"; }
      all_sums=$(disk_sums)
      wizard_start "$(item_name 3 1)"
      choose_row 1 "^ *P:"
      settle
      choose_row 2 "restore"
      wshot source
      next_page 2
      unchanged_at "page 2"
      choose_row 1 "$(drive_row "$dst2")"
      wshot target
      next_page 3
      unchanged_at "page 3"
      wizard_finish
      judge_restored "$dst2"
      ;;
    *) fail "$usage" ;;
  esac
  echo "wizard-$kind: page 0 to the result table by keys alone; no change before the start; the target whole"
}

# ---------------------------------------------------------------- help

# Small disks: a source of one FAT volume (C:), a blank disk, a disk of two
# empty partitions (G: and H:).
make_help_disks() {
  src=$work/src.img dst=$work/dst.img parts=$work/parts.img
  bash "$root/tests/fixtures/mkdisk.sh" -o "$src" -s 16M -p fat16:8M >"$work/mkdisk.log" 2>&1 ||
    { cat "$work/mkdisk.log" >&2; fail "mkdisk.sh could not build the source"; }
  truncate -s 16M "$dst"
  bash "$root/tests/fixtures/mkdisk.sh" -o "$parts" -s 16M --no-fill -p raw:6M -p raw:6M >"$work/mkdisk.log" 2>&1 ||
    { cat "$work/mkdisk.log" >&2; fail "mkdisk.sh could not build the partitions' disk"; }
  help_sums=$(sha256sum "$src" "$dst" "$parts" | cut -c1-64)
}

# The help window at topic $1 (vortaly.$1.en.hlp) with the title $2, shown.
help_at() {
  wait_for "^help vortaly\.$1\.en\.hlp\$"
  wait_for "^help title $2\$"
  settle
}

# Esc hides the help window: the wizard stays on page $1, nothing asked.
help_hidden() {
  key Escape
  wait_for "^help hidden\$"
  settle
  [ "$(last_value page)" = "$1" ] || fail "Esc in the help window left page $1: page $(last_value page)"
  never_said "^dialog exit-confirm shown"
}

# F1 on page $1 opens topic $2 (title $3): its screenshot, Esc hides it.
help_by_f1() {
  key F1
  help_at "$2" "$3"
  shot "help-$2"
  help_hidden "$1"
}

# A click on the help window's link whose text is $1.
click_help_link() {
  local n
  n=$(grep "^text help-link [0-9]* $1\$" "$work/err" | tail -n 1 | cut -d' ' -f3)
  [ -n "$n" ] || fail "the help window shows no link \"$1\""
  click help-link "$n"
}

scenario_help() {
  make_help_disks
  start_xvfb
  start_app "$driver" "VORTALY_DRIVES=$src,$dst,$parts" "VORTALY_VOLUMES=C=0:1,G=2:1,H=2:2"
  find_window
  wait_for "^dialog startup-notice shown"
  key Return
  wait_for "^dialog startup-notice hidden"
  settle
  # Page 0, the copy types: F1, then the help button.
  help_by_f1 0 copytype "Copy type"
  click box help
  help_at copytype "Copy type"
  help_hidden 0
  # The links: by the keys (Tab to the topic's one link, Enter), by a
  # click on the list of topics, by the keys again.
  key F1
  help_at copytype "Copy type"
  key Tab
  settle
  key Return
  help_at topics "Vortaly help"
  shot help-topics
  click_help_link "Source drive"
  help_at srcdrv "Source drive"
  key Tab  # the source drive's first link
  settle
  key Return
  help_at dstdrv "Target drive"
  help_hidden 0
  # A drive copy, page by page: each page's own topic.
  tab_to "^ChooserItemPane .*$(item_name 1 1)"
  key space
  settle
  next_page 1
  help_by_f1 1 srcdrv "Source drive"
  choose_row 1 "${src##*/}"
  click box help
  help_at srcdrv "Source drive"
  help_hidden 1
  next_page 2
  help_by_f1 2 dstdrv "Target drive"
  choose_row 1 "${dst##*/}"
  next_page 3
  help_by_f1 3 options "Options"
  # The target has room to grow into: the resize offer comes first.
  next_page 4 offer
  help_by_f1 4 copyscreen "The copy screen"
  # Back to page 0 and a partition copy: the source partition's topic.
  local i
  for i in 3 2 1 0; do
    click box back
    wait_for "^page $i\$"
    settle
  done
  tab_to "^ChooserItemPane .*$(item_name 2 2)"
  key space
  settle
  next_page 1
  help_by_f1 1 srcpart "Source partition"
  leave_by_close
  [ "$(sha256sum "$src" "$dst" "$parts" | cut -c1-64)" = "$help_sums" ] || fail "a disk changed"
  echo "help: F1 and the help button open each page's topic, links change it, Esc hides it; no disk changed"
}

# ---------------------------------------------------------------- speed test

# The rate the speed window shows, in KB/s: its line "5.0 MB/s" (or
# "3,200 KB/s"), or the measured row of a test of several, "... 15 MB/s".
speed_shown() {
  local text
  text=$(grep -a "^wline SpeedTest " "$work/err" | cut -d' ' -f4- | grep -a -E "$1" | tail -n 1 || true)
  [ -n "$text" ] || fail "the speed window shows no line matching \"$1\""
  awk '{
    if (match($0, /[0-9][0-9.,]* (KB|MB)\/s$/) == 0) { print 0; exit }
    t = substr($0, RSTART, RLENGTH); split(t, w, " "); n = w[1]
    if (w[2] == "KB/s") { gsub(/,/, "", n); print n + 0 } else { print int(n * 1024) }
  }' <<<"$text"
}

# $1 (KB/s) within a tenth of $2, $3 more for a rate shown in whole MB.
speed_near() {
  local low=$(($2 - $2 / 10 - ${3:-0})) high=$(($2 + $2 / 10 + ${3:-0}))
  [ "$1" -ge "$low" ] && [ "$1" -le "$high" ] || fail "$4: $1 KB/s, expected $2 within a tenth"
}

# Tab to the page's speed button, Space: the window opens with the
# running panel.
speed_start() {
  tab_to "^ImageButton$"
  key space
  wait_for "^window SpeedTest shown"
  wait_for "^wline SpeedTest [0-9]* Measuring"
}

# The speed buttons of the drive pages on slow drives, by the keys: every
# read waits 25 ms, so that one drive reads 128 KiB per 25 ms, 5120 KB/s.
# The source page measures one drive: Esc hides the window while it runs,
# the result shows it again. The target page with Plurex on measures three
# drives at once, one of 4096-byte sectors, which adds what the others add.
scenario_speed() {
  local d rate expected=5120
  for d in 0 1 2 3; do truncate -s 16M "$work/speed$d.img"; done
  drives="VORTALY_DRIVES=$work/speed0.img#delay=25,$work/speed1.img#delay=25,$work/speed2.img#delay=25,$work/speed3.img#delay=25&sector=4096"
  start_xvfb
  start_app "$driver" "$drives" VORTALY_VOLUMES=
  find_window
  wait_for "^dialog startup-notice shown"
  key Return
  wait_for "^dialog startup-notice hidden"
  settle
  tab_to "^ChooserItemPane .*$(item_name 1 1)"
  key space
  settle
  next_page 1
  choose_row 1 "speed0\.img"
  speed_start
  shot speedtest-running
  key Escape
  wait_for "^window SpeedTest hidden"
  set_mark
  wait_for "^window SpeedTest shown" 30
  wait_for "^wline SpeedTest [0-9]* [0-9.,]* [KM]B/s$"
  rate=$(speed_shown " [KM]B/s$")
  speed_near "$rate" "$expected" 0 "one drive"
  grep -a -q "^wline SpeedTest .*Some reads failed" "$work/err" && fail "the test of one drive says a read failed"
  shot speedtest-result
  key Escape
  wait_for "^window SpeedTest hidden"
  settle
  next_page 2
  tab_to "^TextCheckButton Plurex$"
  key space
  settle
  for d in 1 2 3; do choose_row 1 "speed$d\.img"; done
  set_mark
  speed_start
  wait_for "^wline SpeedTest [0-9]* Measured with 3 drives.* MB/s$" 30
  rate=$(speed_shown "Measured with 3 drives")
  speed_near "$rate" $((3 * expected)) 512 "three drives at once"
  since | grep -a -q "^wline SpeedTest .*Some reads failed" && fail "the test of three says a read failed"
  shot speedtest-multi
  key Escape
  wait_for "^window SpeedTest hidden"
  echo "speed: one drive $((expected)) KB/s expected, shown within a tenth; Esc hid the running test, its result showed the window; three at once, one of 4 KiB sectors, within a tenth of three times it"
}

# ---------------------------------------------------------------- the image page's buttons

# The disks of the browse and format scenarios: a small source, a disk of
# places (FAT16, NTFS, a blank partition) and a disk whose one blank
# partition cannot be written; a host folder for the hosted road.
make_place_disks() {
  src=$work/src.img places=$work/places.img failing=$work/failing.img folder=$work/folder
  local shape
  for shape in "$src|-s 16M -p fat16:8M" "$places|-s 72M -p fat16:16M -p ntfs:8M -p raw:40M" "$failing|-s 48M -p raw:40M"; do
    # shellcheck disable=SC2086
    bash "$root/tests/fixtures/mkdisk.sh" -o "${shape%%|*}" ${shape#*|} >"$work/mkdisk.log" 2>&1 ||
      { cat "$work/mkdisk.log" >&2; fail "mkdisk.sh could not build ${shape%%|*}"; }
  done
  mkdir -p "$folder/Older"
  drives="VORTALY_DRIVES=$src,$places,$failing#badwrite=0-200000"
  place_sums=$(sha256sum "$src" "$places" "$failing" | cut -c1-64)
}

# Every name under the scenario's folder, the programs' own folder aside.
names_outside() { (cd "$work" && find . -path ./run -prune -o -path ./err -prune -o -path ./out -prune -o -print | grep -v '\.vol$' | sort); }

# Clicks the push button of window $1 whose words are $2.
click_control() {
  local r
  r=$(grep "^at control $1|$2 " "$work/err" | tail -n 1 | sed "s/^at control $1|$2 //")
  [ -n "$r" ] || fail "the driver did not say where $1's button \"$2\" is"
  # shellcheck disable=SC2086
  click_at $r
}

# Up to the target page of a drive-to-image copy of the source.
to_image_page() {
  start_app "$driver" "$drives" "$@"
  find_window
  wait_for "^dialog startup-notice shown"
  key Return
  wait_for "^dialog startup-notice hidden"
  settle
  tab_to "^ChooserItemPane .*Drive to image"
  key space
  settle
  next_page 1
  choose_row 1 "src\.img"
  next_page 2
}

# Waits until the browser's window is the active one.
browser_open() { wait_for "^windows .*|Choose where the image goes"; settle; settle; }

# The browser: into directory $1 and, on the boot road, back up by "..".
into_and_up() {
  choose_row 1 "^$1"
  key Return
  settle
  if [ "$2" = boot ]; then
    last_value "row 1 $(($(list_field 1 rows) - 1))" | grep -q ' \.\.$' || fail "no \"..\" row inside $1"
    choose_row 1 '^\.\.$'
    key Return
    settle
    last_value "row 1 $(($(list_field 1 rows) - 1))" | grep -q ' \.\.$' && fail "a \"..\" row at the root"
    row_of 1 "^$1" >/dev/null
  else
    for ((r = 0; r < $(list_field 1 rows); r++)); do
      last_value "row 1 $r" | grep -q ' \.\.$' && fail "a \"..\" row on the hosted road"
    done
  fi
}

# The browser's name field: refused signs are not typed, an empty name is
# not taken (the window stays).
refused_names() {
  tab_to "^InputFld"
  key a slash b backslash period period c
  settle
  [ "$(last_value focus)" = "InputFld abc" ] || fail "the browser's name field took: $(last_value focus)"
  key BackSpace BackSpace BackSpace
  settle
  key Return
  settle
  settle
  last_value windows | grep -q "Choose where the image goes" || fail "an empty name was taken"
}

# A new directory $1 through the browser's button and its dialog.
new_directory() {
  click_control "Choose where the image goes" "New directory"
  wait_for "^windows .*|New directory"
  settle
  # shellcheck disable=SC2046
  key $(sed 's/./& /g' <<<"$1")
  settle
  click_control "New directory" "Create"
  wait_for "^row 1 [0-9]* .* $1"
}

# In the browser: into the new directory Work, the name Nightly, Enter:
# the page's name field has it.
name_in_work() {
  tab_to_list 1
  choose_row 1 "^Work"
  key Return
  settle
  tab_to "^InputFld"
  key N i g h t l y Return
  wait_for "^windows Vortaly$"
  settle
  tab_to "^InputFld"
  [ "$(last_value focus)" = "InputFld Nightly" ] || fail "the page's name field says: $(last_value focus)"
}

scenario_browse() {
  make_place_disks
  local before fat ntfs listed
  read -r _ fat _ < <(awk '$1 == 1' "$places.layout")
  read -r _ ntfs ntfs_size _ < <(awk '$1 == 2' "$places.layout")
  start_xvfb 640x480
  to_image_page VORTALY_HOST=boot VORTALY_VOLUMES=
  # The FAT place.
  before=$(names_outside)
  choose_row 1 "VTY_P1.* 16 MB"
  click_control Vortaly Browser
  browser_open
  into_and_up dir boot
  refused_names
  new_directory Work
  shot image-browser
  listed=$(mdir -b -i "$places@@$((fat * 512))" ::/ 2>&1) || fail "mdir: $listed"
  grep -q '^::/Work/$' <<<"$listed" || fail "mdir does not list the new directory: $listed"
  [ "$(names_outside)" = "$before" ] || fail "files appeared outside the place"
  # Into it, a name, Enter: the page has it.
  name_in_work
  # The page's field refuses them too.
  key End slash backslash period space
  settle
  [ "$(last_value focus)" = "InputFld Nightly" ] || fail "the page's name field took: $(last_value focus)"
  echo "boot road, FAT: into dir and up by .., refused names, New directory seen by mdir, OK fills the page"

  # The NTFS place.
  choose_row 1 "VTY_P2"
  click_control Vortaly Browser
  browser_open
  into_and_up dir boot
  new_directory Work
  dd if="$places" of="$work/ntfs.vol" bs=512 skip="$ntfs" count="$ntfs_size" status=none
  listed=$(ntfsls "$work/ntfs.vol" 2>&1) || fail "ntfsls: $listed"
  rm -f "$work/ntfs.vol"
  grep -qx 'Work' <<<"$listed" || fail "ntfsls does not list the new directory: $listed"
  [ "$(names_outside)" = "$before" ] || fail "files appeared outside the place"
  key Escape
  wait_for "^windows Vortaly$"
  echo "boot road, NTFS: into dir and up by .., New directory seen by ntfsls"
  kill -KILL "$app_pid"
  wait "$app_pid" 2>/dev/null || true
  app_pid=
  stop_xvfb

  # Hosted, a folder of the host: into a directory (no way up), a new
  # directory there and nowhere else, OK fills the page.
  start_xvfb
  to_image_page "VORTALY_VOLUMES=C=0:1,F=1:1,Q=$folder"
  tab_to "^TextCheckButton Show all volumes"
  key space
  settle
  choose_row 1 "^ *Q:"
  before=$(names_outside)
  click_control Vortaly Browser
  browser_open
  into_and_up Older hosted
  new_directory Work
  [ "$(names_outside)" = "$(printf '%s\n' "$before" ./folder/Older/Work | sort)" ] ||
    fail "not one new directory inside the folder: $(diff <(echo "$before") <(names_outside))"
  shot image-browser-folder
  name_in_work
  [ "$(sha "$src")" = "$(sed -n 1p <<<"$place_sums")" ] || fail "the source changed"
  [ "$(sha "$failing")" = "$(sed -n 3p <<<"$place_sums")" ] || fail "a drive that is no place changed"
  echo "hosted, a folder: into Older, no .., New directory there only, OK fills the page"
}

# The label lines of the format status window.
status_lines() { grep "^text Formatting " "$work/err" | tail -n 4; }

# Format the selected place: the question, then yes; the status's result.
format_yes() {
  click_control Vortaly Format
  wait_for "^dialog format-confirm shown"
  click format-confirm 1
  wait_for "^windows .*Formatting"
  wait_for "^text Formatting 1 The target \(was\|could not be\)" 60
}

scenario_format() {
  make_place_disks
  local n start size line
  start_xvfb 640x480
  to_image_page VORTALY_HOST=boot VORTALY_VOLUMES=
  choose_row 1 "#3:.*Type DAh"
  # The question names the drive and the blank partition; Cancel writes
  # nothing.
  click_control Vortaly Format
  wait_for "^dialog format-confirm shown"
  dialog_lines format-confirm | grep -q "places\.img" || fail "the question does not name the drive: $(dialog_lines format-confirm)"
  dialog_lines format-confirm | grep -q "^Partition: Type DAh .*(40 MB)" || fail "the question does not name the partition: $(dialog_lines format-confirm)"
  shot format-confirm
  click format-confirm 2
  wait_for "^dialog format-confirm hidden"
  settle
  [ "$(sha256sum "$src" "$places" "$failing" | cut -c1-64)" = "$place_sums" ] || fail "a declined question wrote"

  # Format: the status, a sound volume, the place offered.
  format_yes
  wait_for "^text Formatting 1 The target was formatted"
  shot format-status
  read -r n start size _ < <(awk '$1 == 3' "$places.layout")
  dd if="$places" of="$work/blank.vol" bs=512 skip="$start" count="$size" status=none
  fsck.fat -n "$work/blank.vol" >"$work/fsck.out" 2>&1 || { cat "$work/fsck.out" >&2; fail "fsck.fat finds faults"; }
  rm -f "$work/blank.vol"
  click_control Formatting Close
  wait_for "^windows Vortaly$"
  wait_for "^row 1 [0-9]* \*+ .*#3:.*FAT32.*free"
  tab_to "^InputFld"
  key f r e s h
  settle
  [ "$(last_value focus)" = "InputFld fresh" ] || fail "the page's name field is not offered: $(last_value focus)"
  [ "$(sha "$src")" = "$(sed -n 1p <<<"$place_sums")" ] || fail "the source changed"
  echo "format: the question names the partition, Cancel writes nothing, the status, fsck.fat passes, the place is offered"

  # A target whose writes fail: reported so, nothing written.
  choose_row 1 "#1:.*Type DAh"
  format_yes
  status_lines | grep -q "could not be formatted" || fail "the failure is not reported: $(status_lines)"
  shot format-failed
  [ "$(sha "$failing")" = "$(sed -n 3p <<<"$place_sums")" ] || fail "the failing target changed"
  click_control Formatting Close
  wait_for "^windows Vortaly$"
  settle
  line=$(last_value "row 1 $(row_of 1 "#1:.*Type DAh")")
  grep -q "free" <<<"$line" && fail "the failed place is offered: $line"
  echo "format: a target whose writes fail is reported failed and left as it was"
}

# ---------------------------------------------------------------- the resize offer

# The resize scenario's source, made once: a FAT, an NTFS and a logical ext
# volume, quick to copy. A blank target of size $1.
resize_disks() {
  src=$work/src.img dst=$work/dst.img
  if [ ! -f "$src" ]; then
    bash "$root/tests/fixtures/mkdisk.sh" -o "$src" -s 48M -p fat16:12M -p ntfs:12M -l ext4:20M >"$work/mkdisk.log" 2>&1 ||
      { cat "$work/mkdisk.log" >&2; fail "mkdisk.sh could not build the source"; }
    src_sha=$(sha "$src")
  fi
  rm -f "$dst"
  truncate -s "$1" "$dst"
  dst_sha=$(sha "$dst")
  drives="VORTALY_DRIVES=$src,$dst"
}

# Drive 0 onto drive 1 through the pages, to the copy screen with the fit
# check's dialog over it: $1 resize-problem or size-problem.
resize_start() {
  start_app "$driver" "$drives" VORTALY_VOLUMES= -- drive
  find_window
  wait_for "^dialog startup-notice shown"
  key Return
  wait_for "^page 4"
  wait_for "^dialog $1 shown"
  [ "$(last_value page)" = 4 ] || fail "the copy screen is not shown under the $1 dialog"
}

# The target's data partitions' sizes in table order, joined by |.
table_sizes() {
  sfdisk -d "$1" 2>/dev/null | awk -F'[=,]' '/^\// && !/type= *(5|f|85)$/ { gsub(/ /, "", $4); print $4 }' | paste -sd'|'
}
nth() { cut -d'|' -f"$2" <<<"$1"; }

# From the copy screen through the summary's start, no repair, the report,
# out; the source unchanged, the target's volumes whole where its own table
# puts them.
resize_copy() {
  click box start
  wait_for "^dialog copy-summary shown"
  click copy-summary 2
  wait_done
  click copy-done 3  # no repair
  wait_for "^dialog mbr-helper-done shown"
  click mbr-helper-done 1
  wait_for "^dialog copy-status-report shown"
  click copy-status-report 2  # leave
  expect_status 0
  [ "$(sha "$src")" = "$src_sha" ] || fail "the source changed"
  resize_judge
}

# Every volume of the source, whole in the partition of its number that
# the target's own table has, at that partition's size.
resize_judge() {
  local n fs entry start size
  while read -r n _ _ _ fs; do
    [ "$fs" = extended ] && continue
    entry=$(sfdisk -d "$dst" 2>/dev/null | grep "img$n :") || fail "the target has no partition $n: $(sfdisk -d "$dst" 2>&1)"
    start=$(sed 's/.*start= *\([0-9]*\).*/\1/' <<<"$entry")
    size=$(sed 's/.*size= *\([0-9]*\).*/\1/' <<<"$entry")
    bash "$root/app/tests/judge_volume.sh" "$dst" "$start" "$size" "$fs" "$src.p$n.sha256" >"$work/judge" 2>&1 ||
      { cat "$work/judge" >&2; fail "partition $n ($fs) of the target does not pass its checks"; }
  done <"$src.layout"
}

scenario_resize() {
  local source_sizes plan sizes volumes bar i n
  start_xvfb
  resize_disks 80M
  source_sizes=$(table_sizes "$src")
  [ "$(tr '|' '\n' <<<"$source_sizes" | wc -l)" -eq 3 ] || fail "the source's table: $source_sizes"

  # A larger drive: the offer, fit chosen. Cancel goes one page back and
  # writes nothing; Next offers again; fit grows every partition.
  resize_start resize-problem
  [ "$(last_value 'resize choice')" = fit ] || fail "the offer opened with $(last_value 'resize choice')"
  shot resize-problem-fit
  click resize-problem 3
  wait_for "^dialog resize-problem hidden"
  wait_for "^page 3$"
  [ "$(sha "$dst")" = "$dst_sha" ] || fail "the cancelled offer changed the target"
  click box next
  wait_for "^page 4$"
  wait_for "^dialog resize-problem shown"
  click resize-problem 1
  wait_for "^resize plan 1 "
  plan=$(last_value 'resize plan' | cut -d' ' -f2)
  resize_copy
  sizes=$(table_sizes "$dst")
  for n in 1 2 3; do
    [ "$(nth "$sizes" $n)" -gt "$(nth "$source_sizes" $n)" ] || fail "fit: partition $n did not grow: $sizes from $source_sizes"
  done
  # The last one may get less than planned where the new table's cylinder
  # starts leave less room before the end of the disk.
  [ "$(nth "$sizes" 1)|$(nth "$sizes" 2)" = "$(nth "$plan" 1)|$(nth "$plan" 2)" ] || fail "fit: $sizes, planned $plan"
  [ "$(nth "$sizes" 3)" -le "$(nth "$plan" 3)" ] || fail "fit: $sizes, planned $plan"
  echo "resize: cancel one page back, nothing written; fit grows $source_sizes to $sizes; volumes whole"

  # Keep: each partition holds its volume at the volume's own size.
  resize_disks 80M
  resize_start resize-problem
  click resize-problem keep
  wait_for "^resize choice keep"
  click resize-problem 1
  wait_for "^resize plan 1 "
  volumes=$(last_value 'resize volumes')
  resize_copy
  sizes=$(table_sizes "$dst")
  [ "$sizes" = "$volumes" ] || fail "keep: the partitions are $sizes, the volumes $volumes"
  echo "resize: keep gives the volumes' own sizes $sizes"

  # By hand, with the keys: Left and Right select a bar, + and - size it.
  resize_disks 80M
  resize_start resize-problem
  click resize-problem manual
  wait_for "^resize choice manual"
  # The hint names the keys.
  wait_for "^line resize-problem [0-9]* .*Left and Right.*+ and -"
  key Left
  for ((i = 0; i < 40; i++)); do key minus; done
  key Right
  for ((i = 0; i < 30; i++)); do key KP_Subtract; done
  key Right
  for ((i = 0; i < 10; i++)); do key minus; done
  key Left Left
  for ((i = 0; i < 10; i++)); do key plus; done
  sleep 0.5
  bar=$(last_value 'resize bar')
  [ "${bar%% *}" = 0 ] || fail "the keys left bar ${bar%% *} selected, not the first"
  shot resize-problem-manual
  click resize-problem 1
  wait_for "^resize plan 1 "
  bar=${bar#* }
  resize_copy
  sizes=$(table_sizes "$dst")
  for n in 1 2 3; do
    [ "$(nth "$sizes" $n)" -eq $(($(nth "$bar" $n) * 2048)) ] || fail "by hand: the partitions are $sizes, the bar showed $bar MiB"
  done
  echo "resize: by the keys, the bar's $bar MiB are the partitions $sizes"

  # A smaller drive the data fit once shrunk: the fit shrinks them.
  resize_disks 36M
  resize_start resize-problem
  [ "$(last_value 'resize choice')" = fit ] || fail "the offer opened with $(last_value 'resize choice')"
  click resize-problem 1
  wait_for "^resize plan 1 "
  resize_copy
  sizes=$(table_sizes "$dst")
  for n in 1 2 3; do
    [ "$(nth "$sizes" $n)" -le "$(nth "$source_sizes" $n)" ] || fail "shrink: partition $n grew: $sizes from $source_sizes"
  done
  [ "$sizes" != "$source_sizes" ] || fail "shrink: nothing shrank"
  echo "resize: the smaller drive takes the shrunk $sizes; volumes whole"

  # Below the minimum: the notice, no offer, and the summary's warning.
  resize_disks 3M
  resize_start size-problem
  shot size-problem
  never_said "^dialog resize-problem shown"
  click size-problem 1
  wait_for "^dialog size-problem hidden"
  click box start
  wait_for "^dialog copy-summary shown"
  dialog_lines copy-summary | grep -q "^Warning: the source is larger than the target" ||
    fail "the summary does not warn: $(dialog_lines copy-summary)"
  key Escape
  wait_for "^dialog copy-summary hidden"
  leave_by_close
  [ "$(sha "$dst")" = "$dst_sha" ] || fail "the too small target changed"
  [ "$(sha "$src")" = "$src_sha" ] || fail "the source changed"
  echo "resize: below the minimum, the notice and the summary's warning; nothing written"
}

case $scenario in
  start | copy | repair | wipe | leave | image | speed | browse | format | resize) "scenario_$scenario" ;;
  help) scenario_help ;;
  repairopts) scenario_repairopts ;;
  wizard-*) kind=${scenario#wizard-}; scenario_wizard ;;
  *) fail "$usage" ;;
esac
