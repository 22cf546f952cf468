// Browser test of local document retrieval in the real program: the user
// turns local retrieval on, picks a copy of the fixture folder through the
// scripted folder dialog, indexes it, and a question then carries the
// passage of the matching document to the model.
//
//   node run.js <program> <fake_service> <fixture folder> <artefact dir>
//
// A loopback proxy in front of the fake service records the chat requests
// and holds the embeddings answers of the indexing run until the test has
// seen the running state of the index button.
'use strict';

const { spawn } = require('node:child_process');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const http = require('node:http');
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

// Forwards everything to the fake; keeps the bodies of chat requests; while
// the gate is closed, embeddings requests wait.
function startProxy(target) {
  const t = new URL(target);
  const state = { chats: [], embeddings: 0, gateOpen: true, waiting: [] };
  const server = http.createServer((req, res) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => {
      const body = Buffer.concat(chunks);
      const forward = () => {
        const up = http.request({ host: t.hostname, port: t.port, path: req.url, method: req.method,
          headers: { ...req.headers, host: t.host } }, (r) => {
          res.writeHead(r.statusCode, r.headers);
          r.pipe(res);
        });
        up.on('error', () => { res.writeHead(502); res.end(); });
        up.end(body);
      };
      if (req.method === 'POST' && req.url.startsWith('/v1/chat/completions')) state.chats.push(body.toString('utf8'));
      if (req.method === 'POST' && req.url.startsWith('/v1/embeddings')) {
        state.embeddings++;
        if (!state.gateOpen) { state.waiting.push(forward); return; }
      }
      forward();
    });
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => {
    resolve({
      url: `http://127.0.0.1:${server.address().port}`, state,
      close: () => server.close(),
      hold: () => { state.gateOpen = false; },
      release: () => { state.gateOpen = true; for (const f of state.waiting.splice(0)) f(); },
    });
  }));
}

function startProgram(program, dir, env) {
  return new Promise((resolve, reject) => {
    const e = { ...process.env, ALBERT_API_KEY: 'cle-de-test', ...env };
    delete e.DISPLAY;
    delete e.WAYLAND_DISPLAY;
    const proc = harness.ownChild(spawn(program, [], { cwd: dir, env: e, stdio: ['ignore', 'pipe', 'pipe'] }));
    let out = '';
    let err = '';
    const timer = setTimeout(() => reject(new Error('no address printed:\n' + out + err)), 20000);
    proc.stdout.on('data', (d) => {
      out += d;
      const m = /Interface : (\S+)/.exec(out);
      if (m && timer) {
        clearTimeout(timer);
        resolve({
          url: m[1], output: () => out, errors: () => err,
          stop: () => new Promise((r) => {
            if (proc.exitCode !== null) return r(proc.exitCode);
            proc.once('exit', (code) => r(code === null ? 0 : code));
            proc.kill('SIGTERM');
          }),
        });
      }
    });
    proc.stderr.on('data', (d) => { err += d; });
    proc.on('exit', (code) => { clearTimeout(timer); if (!/Interface : /.test(out)) reject(new Error('ended with ' + code + '\n' + err)); });
  });
}

function configText(base) {
  const template = fs.readFileSync(path.join(__dirname, '..', 'screens', 'config_template.toml'), 'utf8');
  return template.replaceAll('@BASE@', base).replace('[rag]\nenabled = true', '[rag]\nenabled = false');
}

async function buttonState(page, pattern) {
  const b = page.locator('.settings-screen button', { hasText: pattern });
  if ((await b.count()) !== 1) return null;
  return { text: (await b.textContent()).trim(), disabled: await b.isDisabled() };
}

// Writes a message in a new entry and sends it (Control+Enter ends the
// edit, a second one sends).
async function ask(page, text) {
  // A main screen focuses itself a moment after it is shown: an editor
  // opened before that would lose the focus in the middle of the typing.
  await harness.waitFor(async () => page.evaluate(() => document.activeElement.classList.contains('main-screen')),
    { what: 'main screen focused' });
  await page.click('.transcription-scroll-container');
  const area = await page.waitForSelector('textarea[id^="editing-textarea-"]');
  await harness.waitFor(async () => (await page.evaluate(() => document.activeElement && document.activeElement.tagName)) === 'TEXTAREA',
    { what: 'editor focused' });
  await area.type(text);
  await page.keyboard.press('Control+Enter');
  await page.waitForSelector('.message-item');
  await harness.waitFor(async () => page.evaluate(() => document.activeElement.classList.contains('main-screen')),
    { what: 'main screen focused again' });
  await page.keyboard.press('Control+Enter');
}

async function main() {
  const [program, fakeProgram, fixtures, artefacts] = process.argv.slice(2).map((p) => path.resolve(p));
  fs.mkdirSync(artefacts, { recursive: true });
  const fake = await startFake(fakeProgram);
  const proxy = await startProxy(fake.url);
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'parlevox-rag-e2e-'));
  const docs = path.join(dir, 'Mes documents');
  fs.cpSync(fixtures, docs, { recursive: true });
  const script = path.join(dir, 'dialogs.txt');
  fs.writeFileSync(script, `folder ${docs}\n`);
  fs.writeFileSync(path.join(dir, 'parlevox_config.toml'), configText(proxy.url));

  const app = await startProgram(program, dir, { PARLEVOX_TEST_DIALOG_SCRIPT: script });
  const browser = await harness.launchBrowser();
  const pages = [];
  let failed = false;
  try {
    const page = await browser.newPage({ viewport: { width: 1280, height: 900 } });
    pages.push(page);
    page.on('pageerror', (e) => console.error('  page error:', e.message));
    await page.goto(app.url);
    await page.waitForSelector('.main-screen');

    await page.click('text=⚙ Paramètres');
    await page.waitForSelector('.settings-screen');
    await page.locator('label:has-text("Activer RAG Local :") + div input').check();
    await page.waitForSelector('text=Indexer');

    // A turn before any indexing goes through without local passages.
    await page.click('.settings-screen button:text-is("← Retour") >> nth=0');
    await page.waitForSelector('.main-screen');
    await ask(page, 'Bonjour avant indexation');
    await page.waitForSelector('.llm-response-content p', { timeout: 15000 });
    assert.match(await page.textContent('.llm-response-content'), /Bonjour avant indexation/);
    assert.match(app.errors(), /❌ RAG Local: Base de données non trouvée: /);
    assert.doesNotMatch(proxy.state.chats[0], /Document: ChunkMetadata/);

    await page.click('text=⚙ Paramètres');
    await page.waitForSelector('.settings-screen');
    await page.locator('label:has-text("Répertoire documents :") + div button').first().click();
    await page.waitForSelector('.settings-screen button:text-is("Mes documents")', { timeout: 10000 });

    proxy.hold();
    await page.click('.settings-screen button:text-is("Indexer")');
    const running = await harness.waitFor(() => buttonState(page, 'Indexation en cours...'),
      { what: 'index button running', timeout: 15000 });
    assert.deepEqual(running, { text: 'Indexation en cours...', disabled: true });
    await harness.waitFor(() => proxy.state.embeddings > 0, { what: 'embeddings requested', timeout: 15000 });
    proxy.release();
    await page.waitForSelector('.settings-screen button:text-is("Ré-indexer")', { timeout: 30000 });
    const done = await buttonState(page, 'Ré-indexer');
    assert.equal(done.disabled, false);
    const out = app.output();
    assert.match(out, /📂 5 fichiers trouvés à indexer/);
    assert.match(out, /Indexation terminée : 5 fichiers, \d+ chunks stockés/);
    // The presentation and the Word 97 file stay out.
    assert.doesNotMatch(out, /diapos\.pptx|hors_index\.doc/);
    await page.evaluate(() => { document.querySelector('.settings-screen').scrollTop = 0; });
    await page.screenshot({ path: path.join(artefacts, 'rag_indexed.png') });

    await page.click('.settings-screen button:text-is("← Retour") >> nth=0');
    await page.waitForSelector('.main-screen');
    await ask(page, 'Quels sont les horaires de la cantine ?');
    await harness.waitFor(() => proxy.state.chats.length > 1, { what: 'chat request', timeout: 20000 });
    const sent = JSON.parse(proxy.state.chats[proxy.state.chats.length - 1]);
    const user = sent.messages.filter((m) => m.role === 'user').pop();
    const content = typeof user.content === 'string' ? user.content : user.content.map((p) => p.text || '').join(' ');
    assert.match(content, /Document: ChunkMetadata \{ filename: Some\("guide\.md"\)/);
    assert.match(content, /Document: ChunkMetadata \{ filename: Some\("guide\.md"\)[^\n]*\nContenu: # Guide d'accueil\n[\s\S]*La cantine ouvre de midi à quatorze heures\.\n/);
    await harness.waitFor(async () => (await page.locator('.llm-response-container').count()) === 2,
      { what: 'second answer', timeout: 15000 });
    // The fake answers with the request's text: the passage is in the answer shown.
    const answers = await page.locator('.llm-response-content').allTextContents();
    assert.equal(answers.filter((t) => /La cantine ouvre de midi à quatorze heures/.test(t)).length, 1);
    assert.equal(answers.filter((t) => /Quels sont les horaires de la cantine/.test(t)).length, 1);
    await page.screenshot({ path: path.join(artefacts, 'rag_answer.png') });
    console.log('ok - indexing a folder and asking a question about it');
  } catch (e) {
    failed = true;
    console.log(`not ok - indexing a folder and asking a question about it\n  ${String(e && e.stack || e).split('\n').join('\n  ')}`);
    console.log('  program output:\n' + app.output() + app.errors());
  }
  await harness.closePages(pages);
  const code = await app.stop();
  if (code !== 0) { failed = true; console.log(`not ok - program exit status ${code}\n${app.errors()}`); }
  await browser.close();
  proxy.close();
  fake.proc.stdin.end();
  fs.rmSync(dir, { recursive: true, force: true });
  console.log(failed ? 'failed' : 'all passed');
  process.exit(failed ? 1 : 0);
}

main().catch((e) => { console.error(e); process.exit(1); });
