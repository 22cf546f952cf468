// Browser-test harness: starts a program that serves its page on 127.0.0.1
// (it prints "PAGE <url>" once ready), drives it with headless Chromium
// through playwright-core, and runs the test file's cases in order with one
// browser for the whole file.
//
//   node tests/e2e/harness.js <test-file.js> <program> [args...]
//
// A test file exports an array of cases: [{ name, fn: async (ctx) => {...} }],
// where ctx = { app, browser, page, newPage, url, assert, waitFor, restart }.
'use strict';

const { spawn, execFileSync } = require('node:child_process');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');

function requirePlaywright() {
  const candidates = [
    process.env.PV_NODE_MODULES,
    path.resolve(__dirname, '../../testing/node/node_modules'),
  ].filter(Boolean);
  for (const dir of candidates) {
    const p = path.join(dir, 'playwright-core');
    if (fs.existsSync(p)) return require(p);
  }
  return require('playwright-core');
}

function chromiumPath() {
  if (process.env.PV_CHROMIUM) return process.env.PV_CHROMIUM;
  for (const name of ['chromium', 'chromium-browser']) {
    try {
      return execFileSync('which', [name], { encoding: 'utf8' }).trim();
    } catch (e) { /* next */ }
  }
  throw new Error('chromium not found on PATH');
}

const CHROMIUM_ARGS = ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
  '--disable-component-update', '--disable-sync'];

// A start of Chromium that stalls on a loaded machine is given up after a
// bound and tried once more, instead of holding the whole file up until the
// test's own time limit.
async function launchBrowser({ timeout = 30000, attempts = 2 } = {}) {
  const { chromium } = requirePlaywright();
  for (let i = 1; ; i++) {
    try {
      return await chromium.launch({ executablePath: chromiumPath(), headless: true, args: CHROMIUM_ARGS, timeout });
    } catch (e) {
      if (i >= attempts) throw e;
      console.log(`  note: the browser did not start (${String(e && e.message || e).split('\n')[0]}); trying again`);
    }
  }
}

// The programs the tests start end with the test process, however that
// ends (a failed browser launch or a stray exception too), so none is left
// serving on the machine.
const children = new Set();
function ownChild(proc) {
  children.add(proc);
  proc.once('exit', () => children.delete(proc));
  return proc;
}
process.on('exit', () => {
  for (const p of children) {
    try { p.kill('SIGKILL'); } catch (e) { /* already gone */ }
  }
});

// Starts the program; resolves with { url, proc, output, stop } once it
// printed its address.
function startApp(program, args = [], env = {}) {
  return new Promise((resolve, reject) => {
    const proc = ownChild(spawn(program, args, { env: { ...process.env, ...env }, stdio: ['ignore', 'pipe', 'pipe'] }));
    let out = '';
    let err = '';
    const timer = setTimeout(() => reject(new Error('program did not print its address in time:\n' + out + err)), 15000);
    proc.stdout.on('data', (d) => {
      out += d;
      const m = /PAGE (\S+)/.exec(out);
      if (m && timer) {
        clearTimeout(timer);
        resolve({
          url: m[1], proc,
          output: () => out, errors: () => err,
          stop: () => new Promise((r) => {
            if (proc.exitCode !== null) return r(proc.exitCode);
            proc.once('exit', (code) => r(code));
            proc.kill('SIGTERM');
          }),
        });
      }
    });
    proc.stderr.on('data', (d) => { err += d; });
    proc.on('error', (e) => { clearTimeout(timer); reject(e); });
    proc.on('exit', (code) => {
      if (!/PAGE /.test(out)) { clearTimeout(timer); reject(new Error('program ended with ' + code + ':\n' + err)); }
    });
  });
}

async function waitFor(cond, { timeout = 5000, interval = 20, what = 'condition' } = {}) {
  const end = Date.now() + timeout;
  let last;
  while (Date.now() < end) {
    try {
      last = await cond();
      if (last) return last;
    } catch (e) { last = e; }
    await new Promise((r) => setTimeout(r, interval));
  }
  throw new Error('timed out waiting for ' + what + (last instanceof Error ? ': ' + last.message : ''));
}

// Closes a case's pages. Closing is the browser's business, and a renderer
// of a loaded machine can leave it pending: after a bound the page is left to
// the browser (it goes with it at the end) and the run goes on.
async function closePages(pages, bound = 10000) {
  for (const p of pages.splice(0)) {
    let timer;
    const closed = await Promise.race([
      p.close().then(() => true, () => true),
      new Promise((r) => { timer = setTimeout(() => r(false), bound); }),
    ]);
    clearTimeout(timer);
    if (!closed) console.log(`  note: a page did not close within ${bound} ms; left to the browser`);
  }
}

async function main() {
  const [testFile, program, ...args] = process.argv.slice(2);
  if (!testFile || !program) {
    console.error('usage: harness.js <test-file.js> <program> [args...]');
    process.exit(2);
  }
  const cases = require(path.resolve(testFile));
  const only = process.env.PV_E2E_ONLY;
  let app = await startApp(program, args);
  const browser = await launchBrowser();
  let failed = 0;
  const pages = [];
  const ctx = {
    browser, assert, waitFor,
    get app() { return app; },
    get url() { return app.url; },
    newPage: async () => {
      const page = await browser.newPage();
      pages.push(page);
      page.on('pageerror', (e) => console.error('  page error:', e.message));
      return page;
    },
    // Opens the app's page and waits until the first render arrived.
    openApp: async (selector = 'body') => {
      const page = await ctx.newPage();
      await page.goto(app.url);
      await page.waitForSelector(selector);
      return page;
    },
  };
  for (const c of cases) {
    if (only && !c.name.includes(only)) continue;
    const t0 = Date.now();
    try {
      await Promise.race([
        c.fn(ctx),
        new Promise((_, rej) => setTimeout(() => rej(new Error('test timed out')), c.timeout || 20000)),
      ]);
      console.log(`ok - ${c.name} (${Date.now() - t0} ms)`);
    } catch (e) {
      failed++;
      console.log(`not ok - ${c.name}\n  ${String(e && e.stack || e).split('\n').join('\n  ')}`);
    }
    await closePages(pages);
  }
  await browser.close();
  const code = await app.stop();
  if (code !== 0 && code !== null) {
    console.log(`not ok - program exit status ${code}\n${app.errors()}`);
    failed++;
  }
  console.log(failed ? `${failed} failed` : 'all passed');
  process.exit(failed ? 1 : 0);
}

module.exports = { launchBrowser, startApp, ownChild, closePages, waitFor, chromiumPath, CHROMIUM_ARGS, requirePlaywright };

if (require.main === module) {
  main().catch((e) => { console.error(e); process.exit(1); });
}
