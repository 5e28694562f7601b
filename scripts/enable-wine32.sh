#!/bin/bash
# Makes 32-bit Wine (/usr/lib/wine/wine, Debian's wine32:i386) runnable on a
# kernel that cannot run i386 code (IA-32 emulation off), as root.
#
# Where 32-bit Wine already runs this does nothing. Otherwise it takes
# qemu-i386 from the one qemu-user package of bookworm-backports (a static
# binary: Debian 12's own qemu 7.2 loops in Wine's address-space
# reservation), unpacks it under $QEMU_DIR without installing the package,
# and registers it for i386 ELF files through binfmt_misc with the F flag
# (the kernel keeps the binary open, so it works inside any mount or network
# namespace). No other package comes from backports: the source is added
# with a pin that forbids installing from it.
#
# Exits non-zero, saying why, when 32-bit Wine cannot be made to run.
set -euo pipefail

LOADER=/usr/lib/wine/wine
QEMU_DIR=/usr/local/lib/tandrel-qemu
QEMU=$QEMU_DIR/qemu-i386
BINFMT=/proc/sys/fs/binfmt_misc
ENTRY=qemu-i386
SOURCE=/etc/apt/sources.list.d/tandrel-bookworm-backports.sources
PIN=/etc/apt/preferences.d/tandrel-bookworm-backports
# i386 ELF executables and shared objects (e_machine 3), as qemu's own
# binfmt table has it.
MAGIC='\x7fELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x03\x00'
MASK='\xff\xff\xff\xff\xff\xfe\xfe\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff'

say() { echo "enable-wine32: $*"; }
fail() {
  echo "enable-wine32: 32-bit Wine cannot run here: $*" >&2
  exit 1
}

# Whether the 32-bit loader answers; its output (or error) in $answer.
wine32_runs() {
  local status=0
  # Through bash's exec: timeout's own execvp would hand a file the kernel
  # refuses to /bin/sh as a script.
  answer=$(timeout 120 bash -c 'exec "$0" --version' "$LOADER" </dev/null 2>&1) ||
    status=$?
  answer=${answer%%$'\n'*}
  [ "$status" -eq 0 ]
}

[ -e "$LOADER" ] || fail "$LOADER is missing (package wine32:i386)"
if wine32_runs; then
  exit 0
fi
first_answer=$answer
# An emulator is the answer only to a kernel that refuses i386 programs (or
# to an emulator registered before); any other failure is Wine's own.
case $first_answer in
  *"Exec format error"*) ;;
  *) [ -e "$BINFMT/$ENTRY" ] ||
       fail "'$LOADER --version' says: $first_answer" ;;
esac
[ "$(id -u)" -eq 0 ] ||
  fail "'$LOADER --version' says: $first_answer; registering an emulator needs root"

# -- the emulator ----------------------------------------------------------

# The mirror that serves bookworm here, to take bookworm-backports from.
debian_site() {
  apt-get indextargets --format '$(SITE)' 'Created-By: Packages' \
    'Release: bookworm' 2>/dev/null | head -n 1
}

has_backports() {
  apt-get indextargets --format '$(RELEASE)' 'Created-By: Packages' \
    2>/dev/null | grep -qx bookworm-backports
}

add_backports_source() {
  local site
  site=$(debian_site)
  [ -n "$site" ] || fail "apt has no source for bookworm to take bookworm-backports from"
  say "adding bookworm-backports ($site), pinned so that nothing installs from it"
  cat >"$SOURCE" <<EOF
# Added by tandrel's scripts/enable-wine32.sh: only to download qemu-user.
Types: deb
URIs: $site
Suites: bookworm-backports
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
EOF
  cat >"$PIN" <<EOF
# Added by tandrel's scripts/enable-wine32.sh: bookworm-backports is there
# only for 'apt-get download qemu-user'; nothing is installed from it.
Package: *
Pin: release n=bookworm-backports
Pin-Priority: -1
EOF
}

fetch_qemu() {
  has_backports || add_backports_source
  # Refreshes the backports list alone (the others stay as they are).
  local list=$SOURCE
  [ -e "$list" ] || list=$(apt-get indextargets --format '$(SOURCESENTRY)' \
    'Created-By: Packages' 'Release: bookworm-backports' | head -n 1 | cut -d: -f1)
  apt-get update -qq -o Dir::Etc::SourceList="$list" \
    -o Dir::Etc::SourceParts=- -o APT::Get::List-Cleanup=0 ||
    fail "apt-get update of bookworm-backports failed"
  local work
  work=$(mktemp -d)
  # apt's downloads run as _apt, which needs to write there.
  if id _apt >/dev/null 2>&1; then chown _apt "$work"; fi
  if ! (cd "$work" && apt-get download -qq qemu-user/bookworm-backports); then
    rm -rf "$work"
    fail "cannot download qemu-user from bookworm-backports"
  fi
  dpkg -x "$work"/qemu-user_*.deb "$work/root"
  if [ ! -x "$work/root/usr/bin/qemu-i386" ]; then
    rm -rf "$work"
    fail "the qemu-user package of bookworm-backports holds no usr/bin/qemu-i386"
  fi
  mkdir -p "$QEMU_DIR"
  install -m 0755 "$work/root/usr/bin/qemu-i386" "$QEMU.new"
  mv -f "$QEMU.new" "$QEMU"
  echo "qemu-user $(dpkg-deb -f "$work"/qemu-user_*.deb Version)" \
    >"$QEMU_DIR/package"
  rm -rf "$work"
}

if ! "$QEMU" --version >/dev/null 2>&1; then
  say "'$LOADER --version' says: $first_answer"
  say "fetching qemu-i386 from bookworm-backports into $QEMU_DIR"
  fetch_qemu
fi

# -- the registration ------------------------------------------------------

if ! mountpoint -q "$BINFMT"; then
  mount -t binfmt_misc binfmt_misc "$BINFMT" ||
    fail "cannot mount binfmt_misc on $BINFMT (a container without the right to?)"
fi
[ -w "$BINFMT/register" ] || fail "$BINFMT/register is not writable"
[ "$(cat "$BINFMT/status")" = enabled ] || echo 1 >"$BINFMT/status"

if [ -e "$BINFMT/$ENTRY" ]; then
  # There, yet 32-bit Wine does not run: an older or other emulator, or
  # ours from a copy since replaced. Registered anew.
  say "replacing the binfmt_misc entry $ENTRY: $(grep '^interpreter' "$BINFMT/$ENTRY")"
  echo -1 >"$BINFMT/$ENTRY"
fi
printf '%s\n' ":$ENTRY:M::$MAGIC:$MASK:$QEMU:F" >"$BINFMT/register" ||
  fail "binfmt_misc refused the registration of $QEMU"

wine32_runs ||
  fail "'$LOADER --version' through $QEMU says: $answer"
say "32-bit Wine runs through $QEMU ($(cat "$QEMU_DIR/package" 2>/dev/null || echo qemu-user)): $answer"
