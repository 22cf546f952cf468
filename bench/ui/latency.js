// Event-to-DOM-update latency in headless Chromium on a page the size of the
// main screen with 200 conversation turns: from the click in the page to the
// moment the page has applied the edits of the render that follows it.
//
//   node bench/ui/latency.js <ui_bench_app> [iterations]
'use strict';

const path = require('node:path');
const { launchBrowser, startApp } = require(path.resolve(__dirname, '../../tests/e2e/harness.js'));

async function main() {
  const [program, iterArg] = process.argv.slice(2);
  const iterations = Number(iterArg || 200);
  const app = await startApp(program);
  const browser = await launchBrowser();
  try {
    const page = await browser.newPage({ viewport: { width: 1280, height: 900 } });
    await page.goto(app.url);
    await page.waitForSelector('.turn:nth-child(200)');
    const samples = await page.evaluate(async (n) => {
      const status = document.getElementById('status');
      const button = document.getElementById('go');
      const out = [];
      for (let i = 0; i < n; i++) {
        const before = status.textContent;
        const t = await new Promise((resolve) => {
          const obs = new MutationObserver(() => {
            if (status.textContent !== before) {
              obs.disconnect();
              resolve(performance.now() - t0);
            }
          });
          obs.observe(status, { childList: true, characterData: true, subtree: true });
          const t0 = performance.now();
          button.click();
        });
        out.push(t);
        await new Promise((r) => requestAnimationFrame(() => r()));
      }
      return out;
    }, iterations);
    samples.sort((a, b) => a - b);
    const q = (p) => samples[Math.min(samples.length - 1, Math.floor(p * samples.length))];
    const mean = samples.reduce((a, b) => a + b, 0) / samples.length;
    const nodes = await page.evaluate(() => document.getElementsByTagName('*').length);
    console.log(`ui event-to-DOM latency, ${nodes} elements, 200 turns, ${samples.length} clicks:`);
    console.log(`  median ${q(0.5).toFixed(2)} ms  p95 ${q(0.95).toFixed(2)} ms  max ${samples[samples.length - 1].toFixed(2)} ms  mean ${mean.toFixed(2)} ms  (target < 16 ms)`);
  } finally {
    await browser.close();
    await app.stop();
  }
}

main().catch((e) => { console.error(e); process.exit(1); });
