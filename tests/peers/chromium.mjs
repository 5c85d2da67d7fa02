// What the Chromium drivers share: the headless launch with the flags this
// machine needs, and the request loop (one JSON request per line on stdin,
// one JSON answer per line on stdout; errors as {"id": n, "error": "..."}).
import { chromium } from 'playwright-core';
import readline from 'node:readline';

export function launch(extraArgs = []) {
  return chromium.launch({
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    args: [
      '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync',
      '--disable-features=WebRtcHideLocalIpsWithMdns', '--allow-loopback-in-peer-connection',
      '--autoplay-policy=no-user-gesture-required', ...extraArgs,
    ],
  });
}

function reply(obj) { process.stdout.write(JSON.stringify(obj) + '\n'); }

// Answers each request with handle(req); "quit" closes the browser and ends
// the process, as does the end of stdin.
export function serve(browser, handle) {
  reply({ready: true});
  const rl = readline.createInterface({input: process.stdin});
  rl.on('line', (line) => {
    let req;
    try { req = JSON.parse(line); } catch { return; }
    if (req.op === 'quit') {
      browser.close().then(() => { reply({id: req.id, result: true}); process.exit(0); });
      return;
    }
    handle(req).then(
      (result) => reply({id: req.id, result: result === undefined ? null : result}),
      (err) => reply({id: req.id, error: String(err && err.message || err)}));
  });
  rl.on('close', async () => { await browser.close(); process.exit(0); });
}
