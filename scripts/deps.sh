#!/usr/bin/env bash
# Installs every Debian package that the build, the app and the tests need.
# Idempotent: it asks apt only when something is missing. Uses sudo only when not root.
set -euo pipefail

PACKAGES=(
  # build
  build-essential cmake ninja-build pkg-config ccache git
  qt6-base-dev qt6-websockets-dev qt6-multimedia-dev qt6-svg-dev
  qcoro-qt6-dev qtkeychain-qt6-dev libsecret-1-0
  nlohmann-json3-dev libicu-dev libsoxr-dev libpulse-dev
  libx11-dev libxi-dev libxtst-dev libxfixes-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libcurl4-openssl-dev
  # the loopback HTTPS tests make throw-away certificates with it
  openssl
  # run time: Qt's PulseAudio backend and the X11 platform plugin; colour emoji for the
  # tray menu's warning line
  qt6-qpa-plugins libqt6multimedia6 gstreamer1.0-plugins-base fonts-noto-color-emoji
  # headless test session
  xvfb openbox x11-xkb-utils x11-utils xdotool xclip trayer
  pulseaudio pulseaudio-utils dbus-daemon dbus-x11 gnome-keyring libsecret-tools
  fonts-noto-cjk espeak-ng sox procps
  # a real StatusNotifier host (its systray hosts StatusNotifierItems and XEmbed icons)
  # for the tray menu's DBusMenu tests
  xfce4-panel
  # the windows' symbolic icons
  adwaita-icon-theme
  # real apps the desktop tests paste into
  lxterminal mousepad xterm
  # real clipboard managers the injector must coexist with
  copyq xfce4-clipman
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

SUDO=()
[ "$(id -u)" -eq 0 ] || SUDO=(sudo)
echo "Installing: ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
"${SUDO[@]}" apt-get update -qq
"${SUDO[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
