#!/usr/bin/env bash
# A real browser against examples/files: headless Chromium loads a page
# whose style sheet, script and images are static files; the page's script
# checks that the style applied and every image decoded, then fetches each
# resource again with cache "no-cache" (the browser revalidates its copy
# with If-None-Match) and, from the Resource Timing entries, that the body
# did not travel again: the server answered 304. The script writes what it
# found into the DOM, which --dump-dom prints; console errors fail the test.
#
# Usage: chromium_files_test.sh <files program> <port>
source "$(dirname "$0")/example_lib.sh"
browser=$(command -v chromium || true)
[ -n "$browser" ] || fail "chromium is missing (scripts/setup.sh installs it)"

program=$1
port=$2
root="$work/root"
mkdir -p "$root/img"

# Every resource is larger than a 304's head, so that a revalidation shows
# as fewer bytes transferred than the body holds.
padding=$(head -c 3000 /dev/zero | tr '\0' 'p')
cat >"$root/page.html" <<HTML
<!doctype html>
<html><head><meta charset="utf-8"><title>files</title>
<link rel="icon" href="data:,">
<link rel="stylesheet" href="style.css">
<script src="app.js" defer></script>
</head><body>
<div id="probe">probe</div>
<img src="img/pixel.png" alt="pixel"> <img src="img/big.svg" alt="big">
<div id="result">waiting</div>
</body></html>
HTML
printf '#probe { width: 123px; color: rgb(1, 2, 3); }\n/* %s */\n' "$padding" >"$root/style.css"
cat >"$root/app.js" <<'JS'
"use strict";
const problems = [];
window.addEventListener("error", (e) => problems.push("error: " + e.message));
window.addEventListener("load", async () => {
  const result = document.getElementById("result");
  try {
    const probe = getComputedStyle(document.getElementById("probe"));
    if (probe.width !== "123px" || probe.color !== "rgb(1, 2, 3)")
      problems.push("style not applied: " + probe.width + " " + probe.color);
    for (const img of document.images) {
      if (!img.complete || img.naturalWidth === 0) problems.push("image not loaded: " + img.src);
    }
    const urls = ["style.css", "app.js", "img/pixel.png", "img/big.svg"];
    const seen = [];
    for (const url of urls) {
      const response = await fetch(url, { cache: "no-cache" });
      const bytes = (await response.arrayBuffer()).byteLength;
      const entries = performance.getEntriesByName(new URL(url, location.href).href);
      const last = entries[entries.length - 1];
      // A 304 brings the head alone; the browser gives the script the
      // cached body, with status 200.
      const revalidated = last && last.transferSize > 0 && last.transferSize < last.encodedBodySize;
      seen.push(url + " " + response.status + " " + bytes + "B transferred " +
                (last ? last.transferSize : "?") + (revalidated ? " revalidated" : " NOT-revalidated"));
      if (!response.ok || !revalidated) problems.push("not answered 304: " + seen[seen.length - 1]);
    }
    result.textContent = (problems.length ? "FAIL " + problems.join("; ") : "PASS") +
                         " | " + seen.join(" | ");
  } catch (e) {
    result.textContent = "FAIL thrown: " + e;
  }
});
JS
# A 1x1 PNG, and bytes after its end that decoders leave alone (the padding).
base64 -d >"$root/img/pixel.png" <<<'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg=='
printf '%s' "$padding" >>"$root/img/pixel.png"
# An image large enough to go with sendfile (64 KiB and more).
{
  echo '<svg xmlns="http://www.w3.org/2000/svg" width="40" height="30"><rect width="40" height="30" fill="#c33"/>'
  for _ in $(seq 1 30); do echo "<!-- $padding -->"; done
  echo '</svg>'
} >"$root/img/big.svg"

start_program "$program" "$port" "$root"

options=(--headless=new --disable-gpu --no-first-run --no-default-browser-check
  --disable-background-networking --disable-component-update --disable-sync
  --disable-extensions --user-data-dir="$work/profile" --enable-logging=stderr --v=0
  --virtual-time-budget=10000 --dump-dom)
# Chromium refuses to run as root with its sandbox; only then is it left out.
[ "$(id -u)" -eq 0 ] && options+=(--no-sandbox)
timeout -k 2 20 "$browser" "${options[@]}" "http://127.0.0.1:$port/files/page.html" \
  >"$work/dom.html" 2>"$work/chromium.err" &
browser_pid=$!
wait "$browser_pid" || fail "chromium failed or took over 20 s (status $?): $(tail -5 "$work/chromium.err")"

result=$(sed -n 's|.*<div id="result">\(.*\)</div>.*|\1|p' "$work/dom.html")
case $result in
  PASS*) ;;
  *) fail "the page says: ${result:-nothing} (DOM: $(head -c 2000 "$work/dom.html"))" ;;
esac
if grep -a 'CONSOLE' "$work/chromium.err" | grep -q .; then
  fail "console messages: $(grep -a 'CONSOLE' "$work/chromium.err")"
fi
echo "chromium: $result"
echo "chromium_files_test: passed"
