#!/usr/bin/env bash
# Builds the small Sphinx project in project/ with mathrast_sphinx (its
# defaults: Sphinx's default theme, maths at its text size, 2x images in
# srcset) and photographs the page with headless Chromium: screenshot.png at
# one device pixel per CSS pixel, screenshot@2x.png at two, where the browser
# takes the 2x images. The red rules are the text baselines.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../../.." && pwd)
cd "$top"
./scripts/install-deps.sh
for tool in sphinx-build chromium; do
  if ! command -v "$tool" > /dev/null; then
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
      python3-sphinx chromium fonts-dejavu-core
    break
  fi
done
cmake -S . -B build-gallery -DCMAKE_BUILD_TYPE=Release -DMATHRAST_BUILD_TESTS=OFF > /dev/null
cmake --build build-gallery -j2 > /dev/null

out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
PYTHONPATH="$top/integrations/sphinx" sphinx-build -q -N -b html \
  -D mathrast_command="$top/build-gallery/mathrast" "$here/project" "$out/html"
"$here/../screenshot.sh" "$out/html/index.html" "$here/screenshot.png" 1000,620 1
"$here/../screenshot.sh" "$out/html/index.html" "$here/screenshot@2x.png" 1000,620 2
echo "Wrote $here/screenshot.png and screenshot@2x.png"
