// The framework's test component in headless Chromium: events with their
// data, drops, scripts, keyed moves, links, reconnection and the server's
// checks.
'use strict';

const http = require('node:http');

const text = (page, sel) => page.$eval(sel, (e) => e.textContent);

function request(url, { method = 'GET', headers = {}, body } = {}) {
  return new Promise((resolve, reject) => {
    const u = new URL(url);
    const req = http.request({ host: u.hostname, port: u.port, path: u.pathname + u.search, method, headers }, (res) => {
      let data = '';
      res.on('data', (d) => { data += d; });
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: data }));
    });
    req.on('upgrade', (res, socket) => { socket.destroy(); resolve({ status: res.statusCode, headers: res.headers }); });
    req.on('error', reject);
    if (body) req.write(body);
    req.end();
  });
}

function wsUpgrade(url, headers) {
  return request(url, {
    headers: {
      Connection: 'Upgrade', Upgrade: 'websocket', 'Sec-WebSocket-Version': '13',
      'Sec-WebSocket-Key': 'dGhlIHNhbXBsZSBub25jZQ==', ...headers,
    },
  });
}

module.exports = [
  {
    name: 'click and checkbox change reach their handlers',
    fn: async ({ openApp, assert, waitFor }) => {
      const page = await openApp('#counter');
      const before = Number((await text(page, '#counter')).split(': ')[1]);
      await page.click('#counter');
      await page.click('#counter');
      await waitFor(async () => (await text(page, '#counter')) === `clics: ${before + 2}`, { what: 'two clicks' });
      const was = await text(page, '#opt-state');
      await page.click('#opt');
      await waitFor(async () => (await text(page, '#opt-state')) !== was, { what: 'checkbox state' });
      assert.equal(await page.$eval('#opt', (e) => e.checked), (await text(page, '#opt-state')) === 'coché');
    },
  },
  {
    name: 'text input sends each value and the change on leaving the field',
    fn: async ({ openApp, assert, waitFor }) => {
      const page = await openApp('#name');
      await page.fill('#name', '');
      await page.type('#name', 'Été "ça" \\ va');
      await waitFor(async () => (await text(page, '#echo')) === 'saisi: Été "ça" \\ va', { what: 'typed text' });
      await page.press('#name', 'Tab');
      await waitFor(async () => (await text(page, '#changed')) === 'validé: Été "ça" \\ va', { what: 'change event' });
      // The value property follows the state after every render.
      assert.equal(await page.$eval('#name', (e) => e.value), 'Été "ça" \\ va');
    },
  },
  {
    name: 'a select shows the value of the state and reports the choice',
    fn: async ({ openApp, assert, waitFor }) => {
      const page = await openApp('#pick');
      assert.equal(await page.$eval('#pick', (e) => e.value), await text(page, '#pick-state'));
      await page.selectOption('#pick', 'trois');
      await waitFor(async () => (await text(page, '#pick-state')) === 'trois', { what: 'choice' });
      await page.reload();
      await page.waitForSelector('#pick');
      assert.equal(await page.$eval('#pick', (e) => e.value), 'trois', 'a new page selects the stored value');
    },
  },
  {
    name: 'key down and up carry the key and Control; the declared rule prevents the default',
    fn: async ({ openApp, assert, waitFor }) => {
      const page = await openApp('#keys');
      await page.fill('#keys-text', '');
      await page.focus('#keys-text');
      await page.keyboard.down('Control');
      await page.keyboard.press('Space');
      await page.keyboard.up('Control');
      await waitFor(async () => (await text(page, '#keylog')).includes('down:Space:ctrl|up:Space:ctrl'),
        { what: 'ctrl+space logged' });
      // Control+Space was prevented: no space typed.
      assert.equal(await page.$eval('#keys-text', (e) => e.value), '');
      await page.keyboard.press('Space');
      await waitFor(async () => (await text(page, '#keylog')).endsWith('down:Space|up:Space'), { what: 'space logged' });
      assert.equal(await page.$eval('#keys-text', (e) => e.value), ' ', 'a plain space is typed');
      await page.keyboard.press('Enter');
      await waitFor(async () => (await text(page, '#keylog')).endsWith('down:Enter|up:Enter'), { what: 'enter' });
    },
  },
  {
    name: 'mouse down, up and leave',
    fn: async ({ openApp, waitFor }) => {
      const page = await openApp('#press');
      const box = await page.locator('#press').boundingBox();
      await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
      await page.mouse.down();
      await page.mouse.up();
      await page.mouse.move(box.x + box.width / 2, box.y + box.height + 200);
      await waitFor(async () => (await text(page, '#mouselog')).endsWith('down|up|leave'), { what: 'mouse log' });
    },
  },
  {
    name: 'a dropped file reaches native code as a path it can read',
    fn: async ({ openApp, assert, waitFor }) => {
      const page = await openApp('#drop');
      await page.evaluate(() => {
        const dt = new DataTransfer();
        dt.items.add(new File(['contenu déposé\n'], 'note été.txt', { type: 'text/plain' }));
        dt.items.add(new File(['deux'], 'note été.txt', { type: 'text/plain' }));
        const el = document.getElementById('drop');
        el.dispatchEvent(new DragEvent('dragover', { dataTransfer: dt, bubbles: true, cancelable: true }));
        el.dispatchEvent(new DragEvent('drop', { dataTransfer: dt, bubbles: true, cancelable: true }));
      });
      await waitFor(async () => (await page.$$('li.dropped')).length === 2, { what: 'two dropped files' });
      const items = await page.$$eval('li.dropped', (els) => els.map((e) => e.textContent));
      const [p1, c1] = items[0].split('=');
      const [p2, c2] = items[1].split('=');
      assert.match(p1, /^\/.*\/note été\.txt$/, 'an absolute path with the same file name');
      assert.equal(c1, 'contenu déposé\n');
      assert.equal(c2, 'deux');
      assert.notEqual(p1, p2, 'two files of the same name do not overwrite each other');
    },
  },
  {
    name: 'evaluated scripts run in order and an error does not stop the next',
    fn: async ({ openApp, waitFor }) => {
      const page = await openApp('#eval');
      await page.click('#eval');
      await waitFor(async () => (await text(page, '#eval-target')) === 'évalué 42', { what: 'script result' });
      await waitFor(() => page.evaluate(() => document.documentElement.dataset.afterError === 'yes'),
        { what: 'script after the failing one' });
    },
  },
  {
    name: 'keyed rows keep their elements when they move',
    fn: async ({ openApp, assert, waitFor }) => {
      const page = await openApp('#rows .row');
      const before = await page.$$eval('#rows .row', (els) => els.map((e) => { e.__mark = e.textContent; return e.textContent; }));
      await page.click('#rotate');
      const expected = before.slice(1).concat(before.slice(0, 1));
      await waitFor(async () => JSON.stringify(await page.$$eval('#rows .row', (els) => els.map((e) => e.textContent))) ===
        JSON.stringify(expected), { what: 'rotated order' });
      const marks = await page.$$eval('#rows .row', (els) => els.map((e) => e.__mark === e.textContent));
      assert.deepEqual(marks, expected.map(() => true), 'every row is the same element as before');
    },
  },
  {
    name: 'links go to native code instead of navigating; other schemes are dropped',
    fn: async ({ openApp, assert, waitFor }) => {
      const page = await openApp('#link');
      const url = page.url();
      await page.click('#badlink');
      await page.click('#link');
      await waitFor(async () => (await text(page, '#linklog')).includes('https://exemple.fr/page;'), { what: 'link log' });
      assert.equal(page.url(), url, 'the page did not navigate');
      assert.ok(!(await text(page, '#linklog')).includes('javascript'));
    },
  },
  {
    name: 'a reloaded page reconnects and shows the native state',
    fn: async ({ openApp, assert, waitFor }) => {
      const page = await openApp('#counter');
      // The program is shared by the cases: start from the count it holds
      // now and wait for this click's own answer.
      const before = Number((await text(page, '#counter')).split(': ')[1]);
      const shown = `clics: ${before + 1}`;
      await page.click('#counter');
      await waitFor(async () => (await text(page, '#counter')) === shown, { what: 'click' });
      const mounted = Number(await text(page, '#mounted'));
      await page.reload();
      await page.waitForSelector('#counter');
      assert.equal(await text(page, '#counter'), shown);
      // The new page reported its elements mounted again.
      await waitFor(async () => Number(await text(page, '#mounted')) > mounted, { what: 'mounted again' });
      await page.click('#counter');
      await waitFor(async () => (await text(page, '#counter')) === `clics: ${before + 2}`, { what: 'click after reload' });
    },
  },
  {
    name: 'the page carries the content security policy',
    fn: async ({ url, assert }) => {
      const res = await request(url);
      assert.equal(res.status, 200);
      const csp = res.headers['content-security-policy'];
      assert.match(csp, /default-src 'none'/);
      assert.match(csp, /script-src 'self' 'unsafe-eval'/);
      assert.match(csp, /connect-src 'self' ws:\/\/127\.0\.0\.1:\d+/);
    },
  },
  {
    name: 'requests without the token, for another host or from a foreign origin are refused',
    fn: async ({ url, assert }) => {
      const u = new URL(url);
      const token = u.searchParams.get('t');
      const base = `http://127.0.0.1:${u.port}`;
      const cases = [
        { what: 'no token', url: `${base}/`, status: 403 },
        { what: 'wrong token', url: `${base}/?t=${'0'.repeat(token.length)}`, status: 403 },
        { what: 'script without token', url: `${base}/client.js`, status: 403 },
        { what: 'foreign host', url: `${base}/?t=${token}`, headers: { Host: 'evil.example' }, status: 403 },
        { what: 'foreign origin', url: `${base}/?t=${token}`, headers: { Origin: 'http://evil.example' }, status: 403 },
        { what: 'unknown path', url: `${base}/secret?t=${token}`, status: 404 },
        { what: 'script with token', url: `${base}/client.js?t=${token}`, status: 200 },
      ];
      for (const c of cases) {
        const res = await request(c.url, { headers: c.headers });
        assert.equal(res.status, c.status, c.what);
      }
      const upgrades = [
        { what: 'socket from a foreign origin', origin: 'http://evil.example', t: token, status: 403 },
        { what: 'socket without token', origin: base, t: '', status: 403 },
        { what: 'socket without origin', origin: undefined, t: token, status: 403 },
        { what: 'socket from the page origin', origin: base, t: token, status: 101 },
      ];
      for (const c of upgrades) {
        const headers = c.origin ? { Origin: c.origin } : {};
        const res = await wsUpgrade(`${base}/ws?t=${c.t}`, headers);
        assert.equal(res.status, c.status, c.what);
      }
      const uploads = [
        { what: 'upload without origin', headers: {}, name: 'a.txt', status: 403 },
        { what: 'upload escaping its folder', headers: { Origin: base }, name: '..', status: 400 },
        { what: 'upload with a path', headers: { Origin: base }, name: '../../etc/x', status: 200 },
      ];
      for (const c of uploads) {
        const res = await request(`${base}/upload?t=${token}&name=${encodeURIComponent(c.name)}`,
          { method: 'POST', headers: { ...c.headers, 'Content-Length': '2' }, body: 'hi' });
        assert.equal(res.status, c.status, c.what);
      }
    },
  },
];
