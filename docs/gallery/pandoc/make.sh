#!/usr/bin/env bash
# Converts page.md to index.html through pandoc and the mathrast filter with
# its defaults (images for 20px text, 1x and 2x, and the dark colour scheme's
# images into math/, with the log of the formula that fails), then photographs the page with headless Chromium:
# screenshot.png (1x), screenshot@2x.png (two device pixels per CSS pixel)
# and screenshot-dark.png (prefers-color-scheme: dark). page.css draws a red
# rule on the baseline of each paragraph's first line and of each display
# formula.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../../.." && pwd)
cd "$top"
./scripts/install-deps.sh
for tool in pandoc chromium; do
  if ! command -v "$tool" > /dev/null; then
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
      pandoc chromium fonts-dejavu-core
    break
  fi
done
cmake -S . -B build-gallery -DCMAKE_BUILD_TYPE=Release -DMATHRAST_BUILD_TESTS=OFF > /dev/null
cmake --build build-gallery -j"$(nproc)" > /dev/null

cd "$here"
# Rendered anew, so that no image of an older page stays behind.
rm -rf math
MATHRAST="$top/build-gallery/mathrast" pandoc --filter "$top/integrations/pandoc/mathrast-filter" \
  --standalone --css page.css page.md -o index.html

size=980,410
"$here/../screenshot.sh" "$here/index.html" "$here/screenshot.png" "$size"
"$here/../screenshot.sh" "$here/index.html" "$here/screenshot@2x.png" "$size" 2
# The same as ../screenshot.sh, with the dark colour scheme.
profile=$(mktemp -d)
trap 'rm -rf "$profile"' EXIT
chromium --headless --no-sandbox --disable-gpu --disable-quic --no-first-run \
  --disable-background-networking --disable-component-update --disable-sync \
  --hide-scrollbars --user-data-dir="$profile" --window-size="$size" \
  --force-dark-mode --screenshot="$here/screenshot-dark.png" "file://$here/index.html" 2> /dev/null
echo "Wrote $here/index.html, math/, screenshot.png, screenshot@2x.png and screenshot-dark.png"
