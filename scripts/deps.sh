#!/usr/bin/env bash
# Installs the Debian packages that are missing, in one query and one apt call.
#   scripts/deps.sh app    what building and running Tovrin needs
#   scripts/deps.sh test   that, plus the test stack (GoogleTest, the headless session
#                          and the real programs the tests work against)
# A user who only runs the app gets none of the test stack: it brings a second sound
# server, clipboard managers that autostart in an Xfce session, editors and terminals.
# Uses sudo only when not root.
set -euo pipefail

APP_PACKAGES=(
  # build
  build-essential cmake ninja-build pkg-config
  qt6-base-dev qt6-websockets-dev qt6-svg-dev
  qcoro-qt6-dev qtkeychain-qt6-dev libsecret-1-0
  nlohmann-json3-dev libicu-dev libsoxr-dev libpulse-dev
  libx11-dev libxi-dev libxtst-dev libxfixes-dev
  libcurl4-openssl-dev
  # run time: Qt's X11 platform plugin, the windows' symbolic icons, a face for the
  # Chinese interface and colour emoji for the menu's warning line
  qt6-qpa-plugins
  adwaita-icon-theme fonts-noto-cjk fonts-noto-color-emoji
)

TEST_PACKAGES=(
  # test and benchmark libraries; a compiler cache and git for repeated CI builds
  libgtest-dev libgmock-dev libbenchmark-dev ccache git
  # the loopback HTTPS tests make throw-away certificates with it
  openssl
  # headless test session
  xvfb openbox x11-xkb-utils x11-utils xdotool xclip trayer
  pulseaudio pulseaudio-utils dbus-daemon dbus-x11 gnome-keyring libsecret-tools
  espeak-ng sox procps
  # a real StatusNotifier host (its systray hosts StatusNotifierItems and XEmbed icons)
  # for the tray menu's DBusMenu tests
  xfce4-panel
  # real apps the desktop tests paste into
  lxterminal mousepad xterm
  # real clipboard managers the injector must coexist with
  copyq xfce4-clipman
  # the accessibility bus and registry a screen reader reads the menu through
  at-spi2-core
  # the document portal a desktop starts on demand: its FUSE mount in the session's
  # runtime folder must not outlive the headless session
  xdg-desktop-portal
)

case "${1:-test}" in
  app) wanted=("${APP_PACKAGES[@]}") ;;
  test) wanted=("${APP_PACKAGES[@]}" "${TEST_PACKAGES[@]}") ;;
  *) echo "usage: $0 [app|test]" >&2; exit 2 ;;
esac

# One dpkg-query for the whole list; a package dpkg has never heard of prints nothing.
declare -A installed=()
while read -r name status; do
  [ "$status" = installed ] && installed[$name]=1
done < <(dpkg-query -W -f='${Package} ${db:Status-Status}\n' "${wanted[@]}" 2>/dev/null || true)
missing=()
for p in "${wanted[@]}"; do
  [ -n "${installed[$p]:-}" ] || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

SUDO=()
[ "$(id -u)" -eq 0 ] || SUDO=(sudo)
echo "Installing: ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
"${SUDO[@]}" apt-get update -qq
"${SUDO[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
