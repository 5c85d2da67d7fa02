// The operator of scripts/demo.sh: one headless Chromium page, driven by
// playwright-core. Reads one JSON request per line on stdin and answers one
// JSON line on stdout:
//   {"id": 1, "op": "goto", "url": "...", "until": "**/orvex"}  -> follows redirects until the URL matches
//   {"id": 2, "op": "eval", "expr": "..."}                        -> {"id": 2, "result": <value>}
//   {"id": 3, "op": "wait", "expr": "...", "timeout": 20}         -> waits until expr is truthy, gives its value
//   {"id": 4, "op": "screenshot", "path": "..."}
//   {"id": 5, "op": "quit"}
// Errors come back as {"id": n, "error": "..."}.
import { chromium } from 'playwright-core';
import readline from 'node:readline';

const browser = await chromium.launch({
  executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
  args: [
    '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
    '--disable-background-networking', '--disable-component-update', '--disable-sync',
    '--disable-features=WebRtcHideLocalIpsWithMdns', '--allow-loopback-in-peer-connection',
    '--autoplay-policy=no-user-gesture-required',
  ],
});
const context = await browser.newContext({viewport: {width: 1280, height: 720}});
const page = await context.newPage();

function reply(obj) { process.stdout.write(JSON.stringify(obj) + '\n'); }

async function handle(req) {
  switch (req.op) {
    case 'goto':
      await page.goto(req.url);
      if (req.until) await page.waitForURL(req.until, {timeout: (req.timeout || 20) * 1000});
      await page.waitForLoadState('load');
      return page.url();
    case 'eval':
      return await page.evaluate(req.expr);
    case 'wait': {
      const handle = await page.waitForFunction(req.expr, null,
        {timeout: (req.timeout || 20) * 1000, polling: 50});
      return await handle.jsonValue();
    }
    case 'screenshot':
      await page.screenshot({path: req.path});
      return req.path;
    case 'quit':
      await browser.close();
      reply({id: req.id, result: true});
      process.exit(0);
    default:
      throw new Error('unknown op ' + req.op);
  }
}

reply({ready: true});
const rl = readline.createInterface({input: process.stdin});
rl.on('line', (line) => {
  let req;
  try { req = JSON.parse(line); } catch { return; }
  handle(req).then(
    (result) => reply({id: req.id, result: result === undefined ? null : result}),
    (err) => reply({id: req.id, error: String(err && err.message || err)}));
});
rl.on('close', async () => { await browser.close(); process.exit(0); });
