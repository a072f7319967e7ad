#!/usr/bin/env bash
# Draws the wizard's example pictures: one small scene of our own, blurred by
# a small, a medium and a large camera shake, a ringing example (the scene
# through a sinc-shaped filter, whose side lobes ripple along every edge) and
# a noise example. Needs ImageMagick's convert. Run from anywhere:
#   resources/tools/make_wizard_pictures.sh
set -euo pipefail
out="$(cd "$(dirname "$0")/.." && pwd)/wizard"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

side=112
scene="$tmp/scene.png"
convert -size ${side}x${side} gradient:'#9cc4e4-#e6eef4' \
  -fill '#f2c14e' -stroke '#8a6a1c' -strokewidth 2 -draw 'circle 86,24 86,36' \
  -fill '#6b8f47' -stroke none -draw 'rectangle 0,84 112,112' \
  -fill '#c8553d' -stroke '#3a1d16' -strokewidth 2 -draw 'polygon 18,56 46,32 74,56' \
  -fill '#ede0c8' -draw 'rectangle 24,56 68,92' \
  -fill '#4a6fa5' -draw 'rectangle 31,63 43,75' \
  -fill '#5b3a29' -draw 'rectangle 50,68 61,92' \
  -fill '#2f5d3a' -stroke '#1d3323' -draw 'circle 92,68 92,54' \
  -fill '#5b3a29' -stroke none -draw 'rectangle 89,80 95,94' \
  -depth 8 "$scene"

# Camera shake: a straight motion blur, longer for each preset.
convert "$scene" -motion-blur 0x3+30 -strip "$out/small.png"
convert "$scene" -motion-blur 0x7+30 -strip "$out/medium.png"
convert "$scene" -motion-blur 0x14+30 -strip "$out/large.png"

# sinc(x/3) for x = -11..11, normalised: the ripples of a hard cut-off,
# then the fine detail pushed up so that the ripples show at 70 pixels.
kernel="23x1: -0.0752 -0.0827 0 0.1034 0.1181 0 -0.1654 -0.2067 0 0.4135 0.8270 1"
kernel="$kernel 0.8270 0.4135 0 -0.2067 -0.1654 0 0.1181 0.1034 0 -0.0827 -0.0752"
convert "$scene" -define convolve:scale='!' \
  -morphology Convolve "$kernel" -morphology Convolve "${kernel/23x1/1x23}" \
  -unsharp 0x2+1.5+0 -strip "$out/ringing.png"

convert "$scene" -seed 7 -attenuate 1.6 +noise Gaussian -strip "$out/noise.png"
