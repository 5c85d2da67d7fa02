// Headless Chromium for the tests, driven by playwright-core. Reads one JSON
// request per line on stdin and answers one JSON line on stdout:
//   {"id": 1, "op": "open", "url": "..."}             -> {"id": 1, "result": <page id>}
//   {"id": 2, "op": "eval", "page": 1, "expr": "..."}  -> {"id": 2, "result": <value>}
//   {"id": 3, "op": "close", "page": 1}
//   {"id": 4, "op": "quit"}
// Errors come back as {"id": n, "error": "..."}.
import { launch, serve } from './chromium.mjs';

const browser = await launch(['--use-fake-ui-for-media-stream']);

const pages = new Map();
let nextPage = 1;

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
    default:
      throw new Error('unknown op ' + req.op);
  }
}

serve(browser, handle);
