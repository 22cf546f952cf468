// Browser tests of the real program: starts the fake service, writes a
// configuration pointing every address at it into a fresh working directory,
// starts the program there in browser mode and drives its page with the
// harness's headless Chromium.
//
//   node run.js <cases.js> <program> <fake_service> <artefact dir>
'use strict';

const { spawn } = require('node:child_process');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const readline = require('node:readline');
const harness = require('../harness.js');

function startFake(program) {
  return new Promise((resolve, reject) => {
    const proc = harness.ownChild(spawn(program, [], { stdio: ['pipe', 'pipe', 'inherit'] }));
    const rl = readline.createInterface({ input: proc.stdout });
    rl.once('line', (line) => resolve({ url: line.trim(), proc }));
    proc.on('error', reject);
  });
}

// A loopback proxy in front of the fake service that holds chat answers back
// for `delayMs`, so a test can act while an answer is pending.
function startSlowProxy(target, delayMs) {
  const http = require('node:http');
  const t = new URL(target);
  const server = http.createServer((req, res) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => {
      const forward = () => {
        const up = http.request({ host: t.hostname, port: t.port, path: req.url, method: req.method,
          headers: { ...req.headers, host: t.host } }, (r) => {
          res.writeHead(r.statusCode, r.headers);
          r.pipe(res);
        });
        up.on('error', () => { res.writeHead(502); res.end(); });
        up.end(Buffer.concat(chunks));
      };
      if (req.url.startsWith('/v1/chat/completions') && req.method === 'POST') setTimeout(forward, delayMs);
      else forward();
    });
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => {
    resolve({ url: `http://127.0.0.1:${server.address().port}`, close: () => server.close() });
  }));
}

// The built-in configuration with every address on the fake service, local
// retrieval off and the service's collections on.
function configText(base) {
  const template = fs.readFileSync(path.join(__dirname, 'config_template.toml'), 'utf8');
  return template.replaceAll('@BASE@', base)
    .replace('[rag]\nenabled = true', '[rag]\nenabled = false')
    .replace(/(search_url = .*\n)/, '$1etalab_enabled = true\n');
}

// Starts the program in `dir`; resolves once it printed its page address.
function startProgram(program, dir, extraEnv = {}) {
  return new Promise((resolve, reject) => {
    const env = { ...process.env, ALBERT_API_KEY: 'cle-de-test', ...extraEnv };
    delete env.DISPLAY;
    delete env.WAYLAND_DISPLAY;
    const proc = harness.ownChild(spawn(program, [], { cwd: dir, env, stdio: ['ignore', 'pipe', 'pipe'] }));
    let out = '';
    let err = '';
    const timer = setTimeout(() => reject(new Error('no address printed:\n' + out + err)), 20000);
    proc.stdout.on('data', (d) => {
      out += d;
      const m = /Interface : (\S+)/.exec(out);
      if (m && timer) {
        clearTimeout(timer);
        resolve({
          url: m[1], proc, output: () => out, errors: () => err,
          stop: () => new Promise((r) => {
            if (proc.exitCode !== null) return r(proc.exitCode);
            proc.once('exit', (code, sig) => r(code === null ? 0 : code));
            proc.kill('SIGTERM');
          }),
        });
      }
    });
    proc.stderr.on('data', (d) => { err += d; });
    proc.on('exit', (code) => { clearTimeout(timer); if (!/Interface : /.test(out)) reject(new Error('ended with ' + code + '\n' + err)); });
  });
}

async function main() {
  const [casesFile, program, fakeProgram, artefacts] = process.argv.slice(2).map((p) => path.resolve(p));
  const cases = require(path.resolve(casesFile));
  fs.mkdirSync(artefacts, { recursive: true });
  const fake = await startFake(fakeProgram);
  const browser = await harness.launchBrowser();
  let failed = 0;
  const only = process.env.PV_E2E_ONLY;
  for (const c of cases) {
    if (only && !c.name.includes(only)) continue;
    // Each case gets its own program and working directory.
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'parlevox-e2e-'));
    let proxy;
    let base = fake.url;
    if (c.slowAnswersMs) {
      proxy = await startSlowProxy(fake.url, c.slowAnswersMs);
      base = proxy.url;
    }
    let config = configText(base);
    const env = {};
    if (c.setup) Object.assign(env, (await c.setup({ dir })) || {});
    if (c.editConfig) config = c.editConfig(config, { dir });
    fs.writeFileSync(path.join(dir, 'parlevox_config.toml'), config);
    let app;
    const pages = [];
    const t0 = Date.now();
    try {
      app = await startProgram(program, dir, env);
      const ctx = {
        app, browser, assert, waitFor: harness.waitFor, dir, fake, artefacts,
        config: () => fs.readFileSync(path.join(dir, 'parlevox_config.toml'), 'utf8'),
        openApp: async () => {
          const page = await browser.newPage({ viewport: { width: 1280, height: 900 } });
          pages.push(page);
          page.on('pageerror', (e) => console.error('  page error:', e.message));
          await page.goto(app.url);
          await page.waitForSelector('.main-screen');
          return page;
        },
      };
      await Promise.race([
        c.fn(ctx),
        new Promise((_, rej) => setTimeout(() => rej(new Error('test timed out')), c.timeout || 30000)),
      ]);
      console.log(`ok - ${c.name} (${Date.now() - t0} ms)`);
    } catch (e) {
      failed++;
      console.log(`not ok - ${c.name}\n  ${String(e && e.stack || e).split('\n').join('\n  ')}`);
      if (app) console.log('  program output:\n' + app.output() + app.errors());
    }
    await harness.closePages(pages);
    if (app) {
      const code = await app.stop();
      if (code !== 0) { failed++; console.log(`not ok - ${c.name}: program exit status ${code}\n${app.errors()}`); }
    }
    if (proxy) proxy.close();
    fs.rmSync(dir, { recursive: true, force: true });
  }
  await browser.close();
  fake.proc.stdin.end();
  console.log(failed ? `${failed} failed` : 'all passed');
  process.exit(failed ? 1 : 0);
}

main().catch((e) => { console.error(e); process.exit(1); });
