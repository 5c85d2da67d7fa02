// Headless Chromium for the tests, driven by playwright-core. Reads one JSON
// request per line on stdin and answers one JSON line on stdout:
//   {"id": 1, "op": "open", "url": "..."}             -> {"id": 1, "result": <page id>}
//   {"id": 2, "op": "eval", "page": 1, "expr": "..."}  -> {"id": 2, "result": <value>}
//   {"id": 3, "op": "close", "page": 1}
//   {"id": 4, "op": "quit"}
// Errors come back as {"id": n, "error": "..."}.
import { chromium } from 'playwright-core';
import readline from 'node:readline';

const browser = await chromium.launch({
  executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
  args: [
    '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
    '--disable-background-networking', '--disable-component-update', '--disable-sync',
    '--disable-features=WebRtcHideLocalIpsWithMdns', '--allow-loopback-in-peer-connection',
    '--autoplay-policy=no-user-gesture-required', '--use-fake-ui-for-media-stream',
  ],
});

const pages = new Map();
let nextPage = 1;

function reply(obj) { process.stdout.write(JSON.stringify(obj) + '\n'); }

async function handle(req) {
  switch (req.op) {
    case 'open': {
      const context = await browser.newContext({permissions: ['camera', 'microphone']});
      const page = await context.newPage();
      await page.goto(req.url);
      const id = nextPage++;
      pages.set(id, {context, page});
      return id;
    }
    case 'eval': {
      const p = pages.get(req.page);
      if (!p) throw new Error('no such page');
      return await p.page.evaluate(req.expr);
    }
    case 'close': {
      const p = pages.get(req.page);
      if (p) {
        pages.delete(req.page);
        await p.context.close();
      }
      return true;
    }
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
