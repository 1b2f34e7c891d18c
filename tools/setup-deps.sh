#!/usr/bin/env bash
# Installs what building and testing need on a fresh Debian 12 machine, and nothing when it is
# already there: a dpkg query decides, so a second run neither downloads nor reinstalls.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  build-essential cmake ninja-build pkg-config git ca-certificates
  nodejs npm
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  nlohmann-json3-dev libcurl4-openssl-dev libsodium-dev libplist-dev libplist-utils
  libspdlog-dev libhowardhinnant-date-dev libboost-url1.81-dev libbrotli-dev
  libicu-dev libpng-dev libfaketime libpsl-dev publicsuffix
  libcpp-httplib-dev libssl-dev libarchive-dev minisign
  libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev libnotify-dev libsecret-1-dev libsecret-tools
  xvfb xauth dbus-x11 gnome-keyring webkit2gtk-driver imagemagick libx11-dev libxtst-dev
  notification-daemon fonts-noto-color-emoji
  chromium
  lame gstreamer1.0-plugins-good
  # the web view asks GStreamer for fakevideosink (the picture sink of a sound) and webvttenc
  gstreamer1.0-plugins-bad
  ffmpeg gstreamer1.0-libav
  afl++
)

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null || true)
  [ "$status" = "installed" ] || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  # nodejs/npm may come from elsewhere on a developer machine; only ask apt when the tool is absent.
  filtered=()
  for p in "${missing[@]}"; do
    case "$p" in
      nodejs) command -v node >/dev/null || filtered+=("$p") ;;
      npm) command -v npm >/dev/null || filtered+=("$p") ;;
      *) filtered+=("$p") ;;
    esac
  done
  if [ ${#filtered[@]} -gt 0 ]; then
    echo "installing: ${filtered[*]}"
    sudo_cmd=()
    [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
    "${sudo_cmd[@]}" apt-get update -q
    DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${filtered[@]}"
  fi
fi

# The page's dependencies, once per lockfile change.
if [ -f web/package-lock.json ]; then
  stamp=web/node_modules/.kelvane-lock-stamp
  if [ ! -f "$stamp" ] || ! cmp -s web/package-lock.json "$stamp"; then
    (cd web && npm ci --no-audit --no-fund)
    cp web/package-lock.json "$stamp"
  fi
fi
