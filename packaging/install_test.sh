#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Installs a build into a fresh prefix and packages it as a .deb: every file where Debian
# puts it, the man pages render, the completion completes, the udev rule carries the IDs
# the uploader looks for. Usage: install_test.sh BUILD_DIR
set -euo pipefail
build=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "install test: $*" >&2; exit 1; }

cmake --install "$build" --prefix "$work/usr" >/dev/null
expect=(
  usr/bin/h7boot-upload usr/bin/h7boot-sim
  usr/share/man/man1/h7boot-upload.1.gz usr/share/man/man1/h7boot-sim.1.gz
  usr/share/bash-completion/completions/h7boot-upload usr/share/bash-completion/completions/h7boot-sim
  usr/lib/udev/rules.d/70-h7boot.rules usr/share/doc/h7boot/copyright usr/share/doc/h7boot/changelog.gz
)
for f in "${expect[@]}"; do [ -e "$work/$f" ] || fail "$f not installed"; done
got=$(cd "$work" && find usr -type f -o -type l | sort)
want=$(printf '%s\n' "${expect[@]}" | sort)
[ "$got" = "$want" ] || fail "installed files differ:"$'\n'"$(diff <(echo "$want") <(echo "$got"))"

# The pages render, with each command of the uploader and its exit statuses.
page=$(MANWIDTH=100 man -l "$work/usr/share/man/man1/h7boot-upload.1.gz" 2>&1)
for text in "h7boot-upload - upload application images" "--port PATH" "COMMANDS" "--each" "Exit status:" "129, 130, 143"; do
  grep -qF -- "$text" <<<"$page" || fail "h7boot-upload(1) lacks '$text'"
done
MANWIDTH=100 man -l "$work/usr/share/man/man1/h7boot-sim.1.gz" 2>&1 | grep -qF -- "--cut-after-flash-ops" || fail "h7boot-sim(1) lacks its options"

# The udev rule names the IDs the uploader looks for.
ids=$("$work/usr/bin/h7boot-upload" --help | sed -n 's/.*(default \([0-9a-f]*\):\([0-9a-f]*\), this build.s).*/\1 \2/p')
read -r vid pid <<<"$ids"
grep -qF "ATTRS{idVendor}==\"$vid\", ATTRS{idProduct}==\"$pid\"" "$work/usr/lib/udev/rules.d/70-h7boot.rules" ||
  fail "the udev rule does not name $vid:$pid"
grep -qF 'SYMLINK+="h7boot-$attr{serial}"' "$work/usr/lib/udev/rules.d/70-h7boot.rules" || fail "no stable link"

# The completion, as bash-completion loads it.
if [ -f /usr/share/bash-completion/bash_completion ]; then
  complete_words() { # program, words...
    bash -c 'source /usr/share/bash-completion/bash_completion; source "$1"; shift
             COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); COMP_LINE="$*"; COMP_POINT=${#COMP_LINE}
             PATH=$0:$PATH; _${1//-/_} "$1" "${@: -1}" "${@: -2:1}"; echo "${COMPREPLY[*]}"' \
      "$work/usr/bin" "$work/usr/share/bash-completion/completions/$1" "$@"
  }
  [ "$(complete_words h7boot-upload wr)" = write ] || fail "h7boot-upload wr<TAB>: '$(complete_words h7boot-upload wr)'"
  [[ " $(complete_words h7boot-upload write --n) " == *" --no-boot "* ]] || fail "h7boot-upload write --n<TAB>"
  [[ " $(complete_words h7boot-upload --po) " == *" --port "* ]] || fail "h7boot-upload --po<TAB>"
  [[ " $(complete_words h7boot-sim --cut) " == *" --cut-after-flash-ops "* ]] || fail "h7boot-sim --cut<TAB>"
  # -p offers the ports of a simulated board while it runs.
  export XDG_RUNTIME_DIR="$work/run"
  mkdir -m 700 "$XDG_RUNTIME_DIR"
  "$work/usr/bin/h7boot-sim" --links "$work/board" --stop-after 60 >"$work/sim.out" 2>/dev/null &
  sim=$!
  for _ in $(seq 100); do grep -q '^ready' "$work/sim.out" && break; sleep 0.1; done
  [[ " $(complete_words h7boot-upload -p '') " == *" $work/board/uart7 "* ]] ||
    fail "h7boot-upload -p <TAB> does not offer the simulated board's ports: '$(complete_words h7boot-upload -p '')'"
  kill "$sim"
  wait "$sim" || true
fi

# The .deb holds the same files under /usr, with the copyright.
(cd "$build" && cpack -G DEB -B "$work/deb" >/dev/null) || fail "cpack -G DEB"
deb=$(ls "$work"/deb/*.deb)
listed=$(dpkg-deb -c "$deb" | awk '{print $6}' | sed 's|^\./||' | grep -v '/$' | sort)
[ "$listed" = "$want" ] || fail "the .deb holds other files:"$'\n'"$(diff <(echo "$want") <(echo "$listed"))"
dpkg-deb -f "$deb" Depends | grep -q libc6 || fail "the .deb names no shared-library dependencies"
echo "install test: $(wc -w <<<"$want") files installed and packaged in $(basename "$deb")"
