// The operator of scripts/demo.sh: one headless Chromium page, driven by
// playwright-core. Reads one JSON request per line on stdin and answers one
// JSON line on stdout:
//   {"id": 1, "op": "goto", "url": "...", "until": "**/orvex"}  -> follows redirects until the URL matches
//   {"id": 2, "op": "eval", "expr": "..."}                        -> {"id": 2, "result": <value>}
//   {"id": 3, "op": "wait", "expr": "...", "timeout": 20}         -> waits until expr is truthy, gives its value
//   {"id": 4, "op": "screenshot", "path": "..."}
//   {"id": 5, "op": "quit"}
// Errors come back as {"id": n, "error": "..."}.
import { launch, serve } from './chromium.mjs';

const browser = await launch();
const context = await browser.newContext({viewport: {width: 1280, height: 720}});
const page = await context.newPage();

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
    default:
      throw new Error('unknown op ' + req.op);
  }
}

serve(browser, handle);
