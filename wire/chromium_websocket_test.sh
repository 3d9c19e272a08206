#!/usr/bin/env bash
# A real browser against examples/ws_echo: headless Chromium opens a page
# (a local file) whose script connects to /echo and to /echo-deflate (where
# the browser's own permessage-deflate offer is taken), sends text and
# binary messages and checks their echoes, then closes with a code and
# reason and checks that the server's close frame answered with them. The
# script writes what it found into the DOM, which --dump-dom prints.
#
# Usage: chromium_websocket_test.sh <ws_echo program> <port> <second port>
# (the second for wire/page_hold_server.py, which holds the page's load
# event, and so the dump, until the page's checks are done)
source "$(dirname "$0")/example_lib.sh"
browser=$(command -v chromium || true)
[ -n "$browser" ] || fail "chromium is missing (scripts/setup.sh installs it)"

cat >"$work/page.html" <<HTML
<!doctype html>
<html><head><meta charset="utf-8"><title>ws_echo</title></head><body>
<div id="result">waiting</div>
<img src="http://127.0.0.1:$3/hold.png" alt="">
<script>
"use strict";
const base = "ws://127.0.0.1:$2";
const hold_url = "http://127.0.0.1:$3/done";
HTML
cat >>"$work/page.html" <<'HTML'
function session(path) {
  return new Promise((resolve) => {
    const found = [];
    const ws = new WebSocket(base + path);
    ws.binaryType = "arraybuffer";
    const text = "héllo, " + "repeat ".repeat(2000);
    const bytes = new Uint8Array(70000).map((_, i) => i % 251);
    const got = [];
    ws.onopen = () => {
      found.push("extensions=" + (ws.extensions || "none"));
      ws.send(text);
      ws.send(bytes);
    };
    ws.onmessage = (e) => {
      got.push(e.data);
      if (got.length < 2) return;
      if (got[0] !== text) found.push("FAIL text echo of " + got[0].length);
      const back = new Uint8Array(got[1]);
      if (back.length !== bytes.length || back.some((b, i) => b !== bytes[i]))
        found.push("FAIL binary echo of " + back.length);
      ws.close(4001, "bye now");
    };
    ws.onerror = () => found.push("FAIL error event");
    ws.onclose = (e) => {
      if (e.code !== 4001 || e.reason !== "bye now" || !e.wasClean)
        found.push("FAIL close " + e.code + " " + e.reason + " clean=" + e.wasClean);
      found.push("closed " + e.code);
      resolve(found);
    };
  });
}
(async () => {
  const plain = await session("/echo");
  const deflate = await session("/echo-deflate");
  if (plain[0] !== "extensions=none") plain.push("FAIL /echo agreed on an extension");
  if (!deflate[0].startsWith("extensions=permessage-deflate"))
    deflate.push("FAIL /echo-deflate without compression");
  const all = plain.concat(deflate);
  document.getElementById("result").textContent =
      (all.some((s) => s.startsWith("FAIL")) ? "FAIL " : "PASS ") +
      "/echo: " + plain.join(", ") + " | /echo-deflate: " + deflate.join(", ");
  // The image's server answers once told: the page's load event, and the dump.
  fetch(hold_url, { mode: "no-cors" }).catch(() => {});
})();
</script>
</body></html>
HTML

start_example "$1" "$2"
hold_port=$3
if accepts "$hold_port"; then fail "port $hold_port is taken by another process: stop it, or wait for it to end, and run the tests again"; fi
python3 "$(dirname "$0")/page_hold_server.py" "$hold_port" 2>"$work/hold.err" &
hold_pid=$!
trap 'kill "$hold_pid" 2>/dev/null; cleanup' EXIT
for _ in $(seq 1 50); do
  accepts "$hold_port" && break
  kill -0 "$hold_pid" 2>/dev/null || fail "the page's hold server did not start: $(cat "$work/hold.err")"
  sleep 0.1
done
options=(--headless=new --disable-gpu --no-first-run --no-default-browser-check
  --disable-background-networking --disable-component-update --disable-sync
  --disable-extensions --user-data-dir="$work/profile" --enable-logging=stderr --v=0
  --dump-dom)
# Chromium refuses to run as root with its sandbox; only then is it left out.
[ "$(id -u)" -eq 0 ] && options+=(--no-sandbox)
timeout -k 2 12 "$browser" "${options[@]}" "file://$work/page.html" \
  >"$work/dom.html" 2>"$work/chromium.err" &
browser_pid=$!
wait "$browser_pid" || fail "chromium failed, or took over 12 s: a session of the page never ended (status $?): $(tail -5 "$work/chromium.err")"

result=$(sed -n 's|.*<div id="result">\(.*\)</div>.*|\1|p' "$work/dom.html")
case $result in
  PASS*) ;;
  *) fail "the page says: ${result:-nothing} (DOM: $(head -c 2000 "$work/dom.html"))" ;;
esac
echo "chromium: $result"
echo "chromium_websocket_test: passed"
